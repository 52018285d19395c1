tw_add_test(paired_stage_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_paired_stage.cpp
            LIBS tw_paired_stage)
