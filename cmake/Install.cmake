# What `cmake --install` puts in place, the record of it, and the
# uninstall target that removes exactly what the record lists.
#
# Reads: eagerread_man, eagerread_changelog and eagerread_copyright
# (cmake/Docs.cmake).
# Decides: the default component's files (bin/eagerread, the manual page,
# share/doc/eagerread/), the `record` component, and the `uninstall`
# target.
# Hands on:
#   eagerread_drop_comment(DIR [install() options]), which strips the
#     installed binary in DIR of its .comment section
#   eagerread_record  the record file, BUILD/eagerread_installed.txt
include(GNUInstallDirs)

# The record of every file that `cmake --install` put in place from this
# build folder, which the uninstall target removes. It holds the paths
# actually written, DESTDIR included, so that uninstalling a staged
# install never touches a real one in the same prefix. It is brought up to
# date after each install rule, so that an install that fails part-way
# still records what it left. cpack installs only the components it packs
# (cmake/Packages.cmake), so it never writes here, and cmake's own
# install_manifest.txt, which cpack rewrites, is not used.
set(eagerread_record ${CMAKE_BINARY_DIR}/eagerread_installed.txt)
install(CODE "set(eagerread_record \"${eagerread_record}\")" COMPONENT record)
function(eagerread_record_so_far)
  install(CODE [[
    set(eagerread_files "")
    if(EXISTS "${eagerread_record}")
      file(STRINGS "${eagerread_record}" eagerread_files)
    endif()
    foreach(eagerread_file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
      list(APPEND eagerread_files "$ENV{DESTDIR}${eagerread_file}")
    endforeach()
    list(REMOVE_DUPLICATES eagerread_files)
    list(JOIN eagerread_files "\n" eagerread_files)
    file(WRITE "${eagerread_record}" "${eagerread_files}\n")
  ]] COMPONENT record)
endfunction()

install(TARGETS eagerread RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
eagerread_record_so_far()
# The compiler's and the C library's version strings: nothing reads them.
function(eagerread_drop_comment dir)
  if(CMAKE_OBJCOPY)
    install(CODE "execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${dir}/eagerread\"
      COMMAND_ERROR_IS_FATAL ANY)" ${ARGN})
  endif()
endfunction()
eagerread_drop_comment(${CMAKE_INSTALL_BINDIR})
install(FILES ${eagerread_man} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
eagerread_record_so_far()
install(FILES README.md ${eagerread_copyright} ${eagerread_changelog}
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
eagerread_record_so_far()

add_custom_target(uninstall
  COMMAND ${CMAKE_COMMAND} -D RECORD=${eagerread_record}
    -P ${CMAKE_SOURCE_DIR}/packaging/uninstall.cmake
  VERBATIM)
