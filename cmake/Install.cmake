# What `cmake --install` puts in place, the record of it, and the
# uninstall target that removes exactly what the record lists.
#
# Reads: eagerread_man, eagerdrain_man, eagerread_changelog,
# eagerread_readme, eagerread_guide and eagerread_copyright
# (cmake/Docs.cmake).
# Decides: the default component's files (bin/eagerread, bin/eagerdrain,
# their manual pages, share/doc/eagerread/), the folders' permissions,
# the `record` component, and the `uninstall` target.
# Hands on:
#   eagerread_drop_comment(DIR [install() options]), which strips the
#     installed binaries in DIR of their .comment sections
include(GNUInstallDirs)

# The record of every file that `cmake --install` put in place from this
# build folder, and of every folder it made for them, which the uninstall
# target removes. It holds the paths actually written, DESTDIR included;
# each DESTDIR and prefix has a record of its own (packaging/record.cmake),
# so that uninstalling one never touches another. The record is opened
# before anything is put in place, so that an install that could not
# record what it did does nothing, and it is brought up to date after
# each install rule, so that an install that fails part-way still records
# what it left. cpack installs only the components it packs
# (cmake/Packages.cmake), so it never writes here, and cmake's own
# install_manifest.txt, which cpack rewrites, is not used.
set(eagerread_install_dirs ${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_MANDIR}/man1
  ${CMAKE_INSTALL_DOCDIR})
install(CODE "
  include(\"${CMAKE_SOURCE_DIR}/packaging/record.cmake\")
  eagerread_record_for(\"${CMAKE_BINARY_DIR}\" \"\${CMAKE_INSTALL_PREFIX}\"
    eagerread_record)
  file(APPEND \"\${eagerread_record}\" \"\")
  set(eagerread_install_dirs \"${eagerread_install_dirs}\")
" COMPONENT record)
# cmake writes a manifest of its own into the build folder once the install
# is done, and one that another user's install left there would fail this
# one at its end, with everything in place. It is made anew first, as the
# record is opened, so that an install that could not write either fails
# before it puts anything in place.
install(CODE "
  set(eagerread_manifest \"${CMAKE_BINARY_DIR}/install_manifest.txt\")
  if(CMAKE_INSTALL_COMPONENT)
    set(eagerread_manifest
      \"${CMAKE_BINARY_DIR}/install_manifest_\${CMAKE_INSTALL_COMPONENT}.txt\")
  endif()
  file(REMOVE \"\${eagerread_manifest}\")
  file(TOUCH \"\${eagerread_manifest}\")
" COMPONENT record)
# The folders that are not there yet, the prefix's own among them, and
# so will be made by this install.
install(CODE [[
  set(eagerread_new_folders "")
  foreach(eagerread_dir IN LISTS eagerread_install_dirs)
    if(NOT IS_ABSOLUTE "${eagerread_dir}")
      set(eagerread_dir "${CMAKE_INSTALL_PREFIX}/${eagerread_dir}")
    endif()
    set(eagerread_dir "$ENV{DESTDIR}${eagerread_dir}")
    while(NOT EXISTS "${eagerread_dir}" AND NOT IS_SYMLINK "${eagerread_dir}")
      list(APPEND eagerread_new_folders "${eagerread_dir}")
      get_filename_component(eagerread_dir "${eagerread_dir}" DIRECTORY)
    endwhile()
  endforeach()
]] COMPONENT record)
# After each rule, the record is brought up to date, and the folders the
# install has made so far are 0755, as Debian Policy asks, whatever the
# umask of whoever installs: cmake makes them with mkdir(), which the umask
# trims, so that under 077 they would be drwx------, where no one but their
# owner could run the tool. Folders that were there before are left as
# they are; cpack opens the folders of a package itself
# (packaging/open-folders.cmake).
function(eagerread_record_so_far)
  install(CODE [[
    set(eagerread_files "")
    if(EXISTS "${eagerread_record}")
      file(STRINGS "${eagerread_record}" eagerread_files)
    endif()
    foreach(eagerread_file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
      list(APPEND eagerread_files "$ENV{DESTDIR}${eagerread_file}")
    endforeach()
    foreach(eagerread_dir IN LISTS eagerread_new_folders)
      if(IS_DIRECTORY "${eagerread_dir}")
        list(APPEND eagerread_files "${eagerread_dir}")
        file(CHMOD "${eagerread_dir}" PERMISSIONS OWNER_READ OWNER_WRITE
          OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
      endif()
    endforeach()
    list(REMOVE_DUPLICATES eagerread_files)
    list(JOIN eagerread_files "\n" eagerread_files)
    file(WRITE "${eagerread_record}" "${eagerread_files}\n")
  ]] COMPONENT record)
endfunction()

install(TARGETS eagerread eagerdrain RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
eagerread_record_so_far()
# The compiler's and the C library's version strings: nothing reads them.
function(eagerread_drop_comment dir)
  if(CMAKE_OBJCOPY)
    foreach(command eagerread eagerdrain)
      install(CODE "execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${dir}/${command}\"
        COMMAND_ERROR_IS_FATAL ANY)" ${ARGN})
    endforeach()
  endif()
endfunction()
eagerread_drop_comment(${CMAKE_INSTALL_BINDIR})
install(FILES ${eagerread_man} ${eagerdrain_man}
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
eagerread_record_so_far()
install(FILES ${eagerread_readme} ${eagerread_guide} ${eagerread_copyright}
  ${eagerread_changelog}
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
eagerread_record_so_far()

# DESTDIR, as the uninstall's environment sets it, picks the records, and
# PREFIX, where it is set, the one of an install into that prefix.
add_custom_target(uninstall
  COMMAND ${CMAKE_COMMAND} -D BUILD_DIR=${CMAKE_BINARY_DIR}
    -P ${CMAKE_SOURCE_DIR}/packaging/uninstall.cmake
  VERBATIM)
