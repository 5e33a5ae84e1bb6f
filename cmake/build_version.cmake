# Run at build time (cmake -P): writes OUT with the project version and git's description
# of the source tree, and touches it only when that changed, so nothing relinks needlessly.
execute_process(COMMAND git describe --tags --always --dirty WORKING_DIRECTORY "${SOURCE_DIR}"
                OUTPUT_VARIABLE description OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR description STREQUAL "")
  set(description "not from git")
endif()
set(content "// Generated at build time by cmake/build_version.cmake\n#include \"boot/build_version.h\"\n\n"
            "const char kBuildVersion[] = \"${VERSION} (${description})\";\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUT}" "${content}")
endif()
