# orlix_page_stage(<dir>): lays out the page's files in <dir> as the program packs them, at
# configure time: the shipped files copied, main.js bundled from the modules of main/ and
# shell/titlebar.js from those of titlebar/ (see orlix_page_bundle), and the test tools left out.
# Editing, adding or removing a page file re-runs the configure step, so the packed page never
# goes stale.
set(ORLIX_PAGE_DIR ${CMAKE_CURRENT_LIST_DIR})
find_program(ORLIX_ESBUILD esbuild REQUIRED
  DOC "esbuild (Debian package esbuild, scripts/deps run) bundles the page's modules")

# The bundler's options, the same for the build and the tests (test/support/page-files.mjs): one
# classic script with the modules' names in its private scope, nothing minified or left out, so
# the shipped script reads as the sources do, and non-ASCII text kept as written.
set(ORLIX_ESBUILD_OPTIONS --bundle --format=iife --charset=utf8 --tree-shaking=false --log-level=warning)

# orlix_page_bundle(<out> ENTRY <module> | GLOBAL <name> MODULES <module>...): writes to <out> the
# classic script bundled from the page's entry module (a path in the page, "main/start.js"), or
# from the MODULES named, whose exports the script publishes as globalThis.<name> (the tests and
# benchmarks reach the page's private functions so). esbuild runs in the page's folder, since
# the comments it writes name the modules by their path from there: the same sources give the
# same bytes from any build folder. <out> is rewritten only when its content changes; modules
# that do not bundle (an import of a name its module does not export) stop the configure step
# with esbuild's sentence.
function(orlix_page_bundle out)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "ENTRY;GLOBAL" "MODULES")
  set(options ${ORLIX_ESBUILD_OPTIONS})
  set(input "")
  if(arg_GLOBAL)
    set(what ${arg_GLOBAL})
    set(text "\"use strict\";\n")
    foreach(m ${arg_MODULES})
      string(APPEND text "export * from \"./${m}\";\n")
    endforeach()
    set(input_file ${out}.entry.js)
    file(WRITE ${input_file} "${text}")
    set(input INPUT_FILE ${input_file})
    list(APPEND options --global-name=${arg_GLOBAL} --sourcefile=${arg_GLOBAL}.js)
  else()
    set(what ${arg_ENTRY})
    list(APPEND options ${arg_ENTRY})
  endif()
  execute_process(COMMAND ${ORLIX_ESBUILD} ${options}
    WORKING_DIRECTORY ${ORLIX_PAGE_DIR} ${input}
    OUTPUT_VARIABLE bundled ERROR_VARIABLE said RESULT_VARIABLE status)
  if(arg_GLOBAL)
    file(REMOVE ${input_file})
  endif()
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "Could not bundle the page's ${what}:\n${said}")
  elseif(NOT said STREQUAL "")
    message(WARNING "esbuild, bundling the page's ${what}:\n${said}")
  endif()
  if(EXISTS ${out})
    file(READ ${out} old)
    if(old STREQUAL bundled)
      return()
    endif()
  endif()
  file(WRITE ${out} "${bundled}")
endfunction()

function(orlix_page_stage out_dir)
  set(d ${ORLIX_PAGE_DIR})
  file(GLOB wanted RELATIVE ${d} CONFIGURE_DEPENDS
    ${d}/*.html ${d}/*.css ${d}/*.js ${d}/NOTICES.md ${d}/shell/* ${d}/fonts/*)
  file(GLOB modules CONFIGURE_DEPENDS ${d}/main/*.js ${d}/titlebar/*.js)
  # The scripts bundled from a folder: <entry module>|<staged path>.
  set(bundles "main/start.js|main.js" "titlebar/caption.js|shell/titlebar.js")
  set(bundled_files main.js shell/titlebar.js)
  set(watched ${modules})
  foreach(rel ${wanted})
    list(APPEND watched ${d}/${rel})
  endforeach()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${watched})

  # Drop what is no longer in the page.
  if(EXISTS ${out_dir})
    file(GLOB_RECURSE staged RELATIVE ${out_dir} ${out_dir}/*)
    foreach(rel ${staged})
      if(NOT rel IN_LIST wanted AND NOT rel IN_LIST bundled_files)
        file(REMOVE ${out_dir}/${rel})
      endif()
    endforeach()
  endif()
  foreach(rel ${wanted})
    get_filename_component(sub ${rel} DIRECTORY)
    file(COPY ${d}/${rel} DESTINATION ${out_dir}/${sub})
  endforeach()
  foreach(entry ${bundles})
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 from)
    list(GET parts 1 rel)
    orlix_page_bundle(${out_dir}/${rel} ENTRY ${from})
  endforeach()
endfunction()
