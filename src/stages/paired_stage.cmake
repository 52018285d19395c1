add_library(tw_paired_stage ${CMAKE_CURRENT_LIST_DIR}/paired_stage.cpp)
target_include_directories(tw_paired_stage PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(tw_paired_stage PUBLIC tw_score_stage tw_candidates tw_kernels tw_device tw_input tw_config)
