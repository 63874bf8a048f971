# orlix_page_stage(<dir>): lays out the page's files in <dir> as the program packs them, at
# configure time: the shipped files copied, main.js joined from main/ and shell/titlebar.js
# from titlebar/ (see join-main.cmake), and the test tools left out. Editing, adding or removing a page file re-runs the configure
# step, so the packed page never goes stale.
set(ORLIX_PAGE_DIR ${CMAKE_CURRENT_LIST_DIR})

function(orlix_page_stage out_dir)
  set(d ${ORLIX_PAGE_DIR})
  file(GLOB wanted RELATIVE ${d} CONFIGURE_DEPENDS
    ${d}/*.html ${d}/*.css ${d}/*.js ${d}/NOTICES.md ${d}/shell/* ${d}/fonts/*)
  file(GLOB fragments CONFIGURE_DEPENDS ${d}/main/*.js ${d}/titlebar/*.js)
  # The scripts joined from a folder: <folder>|<staged path>.
  set(joins "main|main.js" "titlebar|shell/titlebar.js")
  set(joined_files main.js shell/titlebar.js)
  set(watched ${fragments} ${d}/join-main.cmake)
  foreach(rel ${wanted})
    list(APPEND watched ${d}/${rel})
  endforeach()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${watched})

  # Drop what is no longer in the page.
  if(EXISTS ${out_dir})
    file(GLOB_RECURSE staged RELATIVE ${out_dir} ${out_dir}/*)
    foreach(rel ${staged})
      if(NOT rel IN_LIST wanted AND NOT rel IN_LIST joined_files)
        file(REMOVE ${out_dir}/${rel})
      endif()
    endforeach()
  endif()
  foreach(rel ${wanted})
    get_filename_component(sub ${rel} DIRECTORY)
    file(COPY ${d}/${rel} DESTINATION ${out_dir}/${sub})
  endforeach()
  foreach(entry ${joins})
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 from)
    list(GET parts 1 rel)
    execute_process(COMMAND ${CMAKE_COMMAND} -DOUT=${out_dir}/${rel} -DFROM=${from} -P ${d}/join-main.cmake
      RESULT_VARIABLE joined)
    if(NOT joined EQUAL 0)
      message(FATAL_ERROR "Could not join the page's ${rel}")
    endif()
  endforeach()
endfunction()
