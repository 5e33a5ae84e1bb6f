# cmake -P: a Release configuration for the switch refuses the repository's test keys unless
# BOOTMGR_ALLOW_TEST_KEYS is on; with it, or in any other build, they come with a warning.
# Takes SOURCE_DIR and WORK_DIR.
function(configure_switch_build RESULT OUTPUT)
  file(REMOVE_RECURSE "${WORK_DIR}")
  execute_process(COMMAND ${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${WORK_DIR}" -G Ninja
                          -DCMAKE_TOOLCHAIN_FILE=${SOURCE_DIR}/cmake/powerpc-linux-gnu.cmake
                          -DCMAKE_BUILD_TYPE=Release ${ARGN}
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(${RESULT} ${result} PARENT_SCOPE)
  set(${OUTPUT} "${out}${err}" PARENT_SCOPE)
endfunction()

configure_switch_build(result output)
if(result EQUAL 0 OR NOT output MATCHES "TEST KEYS in a Release build for the switch")
  message(FATAL_ERROR "a Release build for the switch took the test keys:\n${output}")
endif()
configure_switch_build(result output -DBOOTMGR_ALLOW_TEST_KEYS=ON)
if(NOT result EQUAL 0 OR NOT output MATCHES "CMake Warning.*TEST KEYS built in")
  message(FATAL_ERROR "BOOTMGR_ALLOW_TEST_KEYS=ON did not configure with the warning:\n${output}")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
