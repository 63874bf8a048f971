# docs/ARCHITECTURE.md maps the members of the engine's Mail and Remote classes to the files that
# define them; cmake/check_member_map.py keeps that table true, and its own fixture tree (one
# planted fault per refusal) keeps the check from quietly passing everything.
if(ORLIX_TESTS AND NOT ORLIX_FUZZ)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_test(NAME orlix_member_map
           COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/check_member_map.py
                   ${PROJECT_SOURCE_DIR})
  add_test(NAME orlix_member_map_refusals
           COMMAND Python3::Interpreter
                   ${CMAKE_CURRENT_LIST_DIR}/tests/member_map/check_member_map_test.py)
  set_tests_properties(orlix_member_map orlix_member_map_refusals PROPERTIES LABELS unit)
endif()
