# cmake -P: cmake --install puts the programs, the manual pages and the bash completion in place,
# and each page renders without a warning. Takes BUILD_DIR and PREFIX.
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${PREFIX}" RESULT_VARIABLE result
                OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed")
endif()
foreach(file bin/imgtool bin/bootmgr-sim share/man/man1/imgtool.1 share/man/man1/bootmgr-sim.1
             share/man/man8/bootmgr.8 share/bash-completion/completions/imgtool
             share/bash-completion/completions/bootmgr-sim)
  if(NOT EXISTS "${PREFIX}/${file}")
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
foreach(page man1/imgtool.1 man1/bootmgr-sim.1 man8/bootmgr.8)
  execute_process(COMMAND groff -man -Tutf8 -ww -z "${PREFIX}/share/man/${page}" ERROR_VARIABLE warnings
                  RESULT_VARIABLE result)
  if(NOT result EQUAL 0 OR NOT warnings STREQUAL "")
    message(FATAL_ERROR "${page} does not render cleanly:\n${warnings}")
  endif()
endforeach()
execute_process(COMMAND bash -c "source '${PREFIX}/share/bash-completion/completions/imgtool' && complete -p imgtool bootmgr-sim"
                RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the bash completion does not load")
endif()
file(REMOVE_RECURSE "${PREFIX}")
