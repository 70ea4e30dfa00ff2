# Checks of the source tree that run with the tests.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

# The includes between component directories form no cycle.
add_test(NAME include_cycles
  COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/scripts/check_include_cycles.py
          --root ${CMAKE_SOURCE_DIR})
add_test(NAME include_cycles_script
  COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/scripts/check_include_cycles_test.py)
set_tests_properties(include_cycles include_cycles_script PROPERTIES LABELS "unit;check")
set_tests_properties(include_cycles PROPERTIES SKIP_RETURN_CODE 77)
