tw_add_test(mixed_stage_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_mixed_stage.cpp
  LIBS tw_mixed_stage tw_score_stage tw_candidates tw_kernels tw_input tw_device)
