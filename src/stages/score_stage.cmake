add_library(tw_score_stage ${CMAKE_CURRENT_LIST_DIR}/score_stage.cpp)
target_include_directories(tw_score_stage PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(tw_score_stage PUBLIC tw_candidates tw_kernels tw_device tw_input tw_config)
