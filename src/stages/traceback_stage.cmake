add_library(tw_traceback_stage ${CMAKE_CURRENT_LIST_DIR}/traceback_stage.cpp)
target_link_libraries(tw_traceback_stage PUBLIC tw_input tw_hits tw_kernels tw_device tw_config)
