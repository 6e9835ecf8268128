# setup_start_bench: start of zelvoaibridge to the page's first load_config answer, and its peak
# RSS (not a test). `cmake --build <dir> --target bench_setup_start` runs it under Xvfb.
if(TARGET zelvoaibridge)
  add_executable(setup_start_bench ${CMAKE_CURRENT_LIST_DIR}/setup_start_bench.cpp)
  target_link_libraries(setup_start_bench PRIVATE project_warnings)
  find_program(BENCH_XVFB_RUN xvfb-run)
  if(BENCH_XVFB_RUN)
    # In a network namespace of its own where allowed, so that a running zelvoaibridge of the
    # developer (its single-instance socket lives in the network namespace) does not take over.
    set(bench_namespace)
    find_program(BENCH_UNSHARE unshare)
    if(BENCH_UNSHARE)
      foreach(flags "-n" "-rn")
        execute_process(COMMAND ${BENCH_UNSHARE} ${flags} true RESULT_VARIABLE unshare_result
                        OUTPUT_QUIET ERROR_QUIET)
        if(unshare_result EQUAL 0)
          set(bench_namespace ${BENCH_UNSHARE} ${flags})
          break()
        endif()
      endforeach()
    endif()
    add_custom_target(bench_setup_start
      COMMAND ${bench_namespace} ${BENCH_XVFB_RUN} -a -s "-screen 0 1280x1024x24"
              $<TARGET_FILE:setup_start_bench> $<TARGET_FILE:zelvoaibridge>
      DEPENDS setup_start_bench zelvoaibridge
      USES_TERMINAL
      VERBATIM)
  endif()
endif()
