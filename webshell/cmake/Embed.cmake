# webshell_embed_assets(OUT_VAR SYMBOL ROOT [EXCLUDE regex...]):
# packs every file under ROOT (minus those whose path relative to ROOT matches an EXCLUDE
# regex) into a generated source defining `const webshell::AssetTable SYMBOL`; OUT_VAR names it.
function(webshell_embed_assets out_var symbol root)
  cmake_parse_arguments(ARG "" "" "EXCLUDE" ${ARGN})
  set(files)
  set(deps)
  if(EXISTS ${root})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS RELATIVE ${root} ${root}/*)
    foreach(rel ${found})
      set(skip FALSE)
      foreach(re ${ARG_EXCLUDE})
        if(rel MATCHES "${re}")
          set(skip TRUE)
        endif()
      endforeach()
      if(NOT skip)
        list(APPEND files ${rel})
        list(APPEND deps ${root}/${rel})
      endif()
    endforeach()
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${symbol}.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND webshell-embed ${out} ${symbol} ${root} ${files}
    DEPENDS webshell-embed ${deps}
    COMMENT "Packing the page files for ${symbol}"
    VERBATIM)
  set(${out_var} ${out} PARENT_SCOPE)
endfunction()
