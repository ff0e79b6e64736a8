# Run by cpack once it has made its packages: the release tarball gets an
# entry of its own for its top folder, 0755, so that root, unpacking it
# under any umask, makes that folder open to every user. cpack lists the
# files alone, and tar makes a folder that has no entry with the umask's
# mode, drwx------ under 077. The tarball is packed again with GNU tar,
# by name, owned by root, at SOURCE_DATE_EPOCH where it is set, and
# compressed without a name or time, so that its bytes stay reproducible.
foreach(eagerread_package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT eagerread_package MATCHES "\\.tar\\.gz$")
    continue()
  endif()
  set(eagerread_work "${CPACK_TOPLEVEL_DIRECTORY}/eagerread-tarball")
  set(eagerread_top "${CPACK_PACKAGE_FILE_NAME}")
  file(REMOVE_RECURSE "${eagerread_work}")
  file(MAKE_DIRECTORY "${eagerread_work}")
  set(eagerread_when "")
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(eagerread_when "--mtime=@$ENV{SOURCE_DATE_EPOCH}")
  endif()
  execute_process(COMMAND tar -xpzf "${eagerread_package}" -C "${eagerread_work}"
    RESULT_VARIABLE eagerread_status ERROR_VARIABLE eagerread_error)
  if(eagerread_status EQUAL 0)
    file(CHMOD "${eagerread_work}/${eagerread_top}" PERMISSIONS OWNER_READ
      OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
      WORLD_EXECUTE)
    execute_process(COMMAND tar --sort=name --format=gnu --owner=0 --group=0
        --numeric-owner ${eagerread_when} -cf -
        -C "${eagerread_work}" "${eagerread_top}"
      COMMAND gzip -9n
      OUTPUT_FILE "${eagerread_work}/packed.tar.gz"
      RESULTS_VARIABLE eagerread_status ERROR_VARIABLE eagerread_error)
  endif()
  if(NOT eagerread_status MATCHES "^0(;0)?$")
    # A tarball that could not be mended is not left for anyone to ship.
    file(REMOVE "${eagerread_package}")
    file(REMOVE_RECURSE "${eagerread_work}")
    message(FATAL_ERROR "eagerread: could not give ${eagerread_package} an entry for its top folder, removed: tar: ${eagerread_status} ${eagerread_error}")
  endif()
  file(RENAME "${eagerread_work}/packed.tar.gz" "${eagerread_package}")
  file(REMOVE_RECURSE "${eagerread_work}")
endforeach()
