# tolvane_install_man(FILE SECTION COMPONENT): installs a man page as Debian wants
# it, compressed with gzip -9n (no name or time stamp inside, so builds are
# reproducible), under share/man/manSECTION, in the install component (the
# package, packaging/CMakeLists.txt) COMPONENT. FILE is relative to the calling
# folder.
function(tolvane_install_man file section component)
  get_filename_component(name ${file} NAME)
  set(source ${CMAKE_CURRENT_SOURCE_DIR}/${file})
  set(compressed ${CMAKE_CURRENT_BINARY_DIR}/man/${name}.gz)
  add_custom_command(
    OUTPUT ${compressed}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/man
    COMMAND gzip -9n -c ${source} > ${compressed}
    DEPENDS ${source}
    COMMENT "Compressing the man page ${name}"
    VERBATIM)
  string(MAKE_C_IDENTIFIER "man_${name}" target)
  add_custom_target(${target} ALL DEPENDS ${compressed})
  install(FILES ${compressed} DESTINATION share/man/man${section} COMPONENT ${component})
endfunction()
