tw_add_test(traceback_stage_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_traceback_stage.cpp
            LIBS tw_traceback_stage)
