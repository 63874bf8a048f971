# The module lines as CMake holds them: for every library of the source tree, its folder, its
# sources, its own include folders (all, and those it gives its users) and what it links
# (all, and what it hands on to its users). cmake/check_module_lines.py reads the file and
# refuses an include that reaches a library by path instead of by link.
#
# The file is written once every CMakeLists.txt has been read, so that a library defined after
# the one that links it is known too. Values are written as CMake holds them, unevaluated:
# "$<LINK_ONLY:x>" (a private link of a static library) stays told apart from a public one.

function(orlix_collect_libraries dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    orlix_collect_libraries(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(orlix_write_module_lines)
  orlix_collect_libraries(${PROJECT_SOURCE_DIR} targets)
  set(text "")
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(STATIC|SHARED|OBJECT|INTERFACE)_LIBRARY$")
      continue()
    endif()
    string(APPEND text "target\t${t}\n")
    foreach(prop SOURCE_DIR SOURCES INCLUDE_DIRECTORIES INTERFACE_INCLUDE_DIRECTORIES
                 LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      get_target_property(value ${t} ${prop})
      if(NOT value)
        set(value "")
      endif()
      string(REPLACE "\n" " " value "${value}")
      string(APPEND text "${prop}\t${value}\n")
    endforeach()
  endforeach()
  get_property(modules GLOBAL PROPERTY ORLIX_MAIL_MODULES)
  string(APPEND text "modules\t${modules}\n")
  file(WRITE ${PROJECT_BINARY_DIR}/module_lines.txt "${text}")
endfunction()

cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL orlix_write_module_lines)

if(ORLIX_TESTS AND NOT ORLIX_FUZZ)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_test(NAME orlix_module_lines
           COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/check_module_lines.py
                   ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/module_lines.txt)
  set_tests_properties(orlix_module_lines PROPERTIES LABELS unit)
endif()
