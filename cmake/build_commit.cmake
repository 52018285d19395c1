# Run at build time (cmake -P): writes OUTPUT, a header defining TW_BUILD_COMMIT as the commit the
# program is built from (`git describe --tags --always --dirty` of SOURCE_DIR). A source tree that is
# not a git checkout of its own (an unpacked release archive) says "unknown"; a packager may name the
# commit with -DTW_BUILD_COMMIT=... at configure time. The file is rewritten only when the text
# changes, so an unchanged commit recompiles nothing.
set(commit "${COMMIT_OVERRIDE}")
if(commit STREQUAL "")
  execute_process(COMMAND git -C "${SOURCE_DIR}" rev-parse --show-toplevel
                  OUTPUT_VARIABLE top RESULT_VARIABLE top_status
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(top_status EQUAL 0)
    file(REAL_PATH "${top}" top)
    file(REAL_PATH "${SOURCE_DIR}" source)
    # Only the source tree's own repository counts, not one it happens to be unpacked inside.
    if(top STREQUAL source)
      execute_process(COMMAND git -C "${SOURCE_DIR}" describe --tags --always --dirty
                      OUTPUT_VARIABLE commit RESULT_VARIABLE describe_status
                      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      if(NOT describe_status EQUAL 0)
        set(commit "")
      endif()
    endif()
  endif()
endif()
if(commit STREQUAL "")
  set(commit "unknown")
endif()
file(WRITE "${OUTPUT}.new" "#define TW_BUILD_COMMIT \"${commit}\"\n")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
