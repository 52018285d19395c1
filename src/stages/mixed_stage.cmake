add_library(tw_mixed_stage ${CMAKE_CURRENT_LIST_DIR}/mixed_stage.cpp)
target_include_directories(tw_mixed_stage PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(tw_mixed_stage PUBLIC tw_score_stage tw_candidates tw_kernels tw_device tw_hits
                      tw_input tw_config)
