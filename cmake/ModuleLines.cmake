# The module lines as CMake holds them: for every library and program of the source tree, its
# kind, its folder, its sources, its own include folders (all, and those it gives its users) and
# what it links (all, and what it hands on to its users); for every imported library one of them
# links, the include folders it gives and what it hands on; and the compiler's own include
# folders.
# cmake/check_module_lines.py reads the file and refuses an include that reaches a library by
# path instead of by link.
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

# Appends to `text` a "KEY<tab>value" line for each of the target's properties named.
macro(orlix_write_properties t)
  foreach(prop ${ARGN})
    get_target_property(value ${t} ${prop})
    if(NOT value)
      set(value "")
    endif()
    string(REPLACE "\n" " " value "${value}")
    string(APPEND text "${prop}\t${value}\n")
  endforeach()
endmacro()

# The imported libraries named in the link entries given, and those they hand on, into `out`
# (added to what it holds). An entry is a target's name, bare or as "$<LINK_ONLY:name>".
function(orlix_imported_libraries out)
  set(found ${${out}})
  set(queue ${ARGN})
  while(queue)
    list(POP_FRONT queue entry)
    if(entry MATCHES "^\\$<LINK_ONLY:([^$<>]+)>$")
      set(entry ${CMAKE_MATCH_1})
    endif()
    if(NOT TARGET "${entry}")
      continue()
    endif()
    get_target_property(aliased ${entry} ALIASED_TARGET)
    if(aliased)
      set(entry ${aliased})
    endif()
    get_target_property(imported ${entry} IMPORTED)
    if(NOT imported OR entry IN_LIST found)
      continue()
    endif()
    list(APPEND found ${entry})
    get_target_property(more ${entry} INTERFACE_LINK_LIBRARIES)
    if(more)
      list(APPEND queue ${more})
    endif()
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(orlix_write_module_lines)
  orlix_collect_libraries(${PROJECT_SOURCE_DIR} targets)
  set(text "")
  set(imported "")
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^((STATIC|SHARED|OBJECT|INTERFACE)_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    string(APPEND text "target\t${t}\n")
    string(APPEND text "TYPE\t${type}\n")
    orlix_write_properties(${t} SOURCE_DIR SOURCES INCLUDE_DIRECTORIES
                           INTERFACE_INCLUDE_DIRECTORIES LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
    foreach(prop LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      get_target_property(links ${t} ${prop})
      if(links)
        orlix_imported_libraries(imported ${links})
      endif()
    endforeach()
  endforeach()
  foreach(t ${imported})
    string(APPEND text "imported\t${t}\n")
    orlix_write_properties(${t} INTERFACE_INCLUDE_DIRECTORIES INTERFACE_LINK_LIBRARIES)
  endforeach()
  # Where the compiler looks without being told: a library whose headers sit here has no
  # folder of its own, and the check places its headers by name.
  string(APPEND text "system\t${CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES}\n")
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
  # The check against a tree of its own with one planted fault per refusal, so that it cannot
  # quietly stop refusing.
  add_test(NAME orlix_module_lines_refusals
           COMMAND Python3::Interpreter
                   ${CMAKE_CURRENT_LIST_DIR}/tests/module_lines/check_module_lines_test.py)
  set_tests_properties(orlix_module_lines orlix_module_lines_refusals PROPERTIES LABELS unit)
endif()
