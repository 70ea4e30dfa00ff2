# The version text and the build date are fixed when the build is configured.
execute_process(
  COMMAND git describe --tags --always --dirty
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  OUTPUT_VARIABLE TMX_VERSION
  OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET)
if(NOT TMX_VERSION)
  set(TMX_VERSION "dev")
endif()
string(TIMESTAMP TMX_BUILD_DATE "%Y-%m-%dT%H:%M:%SZ" UTC)
