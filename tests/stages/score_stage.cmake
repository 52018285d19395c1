tw_add_test(score_stage_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_score_stage.cpp
  LIBS tw_score_stage tw_candidates tw_kernels tw_input tw_device)
