# The test kit: the fakes and helpers that the tests of several packages
# share, each in the testing/ folder of the library it stands in for:
#   libs/base/testing/wait_until.h         WaitUntil (the one polling wait)
#   libs/base/testing/free_port.h          FreePort, FreePortRange
#   libs/base/testing/temp_dir.h           TempDir (a test's own directory)
#   libs/base/testing/time_scale.h         TimeScale (real-time bounds under load)
#   libs/logging/testing/log_capture.h     LogCapture
#   libs/kxamqp/testing/fake_connection.h  FakeConnection
#   libs/async/testing/raw_http_client.h   RawClient (an HTTP client byte by byte)
#   libs/metrics/testing/counting_recorder.h  CountingRecorder (recordings summed by label)
# Every tmx_test links it; tests/support (the broker and binary helpers of
# the integration tests) builds on it.
add_library(tmx_testing INTERFACE)
target_include_directories(tmx_testing INTERFACE ${CMAKE_SOURCE_DIR})
target_link_libraries(tmx_testing INTERFACE
  tmx_base tmx_logging tmx_kxamqp nlohmann_json::nlohmann_json proton::cpp)
