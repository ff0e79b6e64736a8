# Run by cpack once it has made its packages: the members of a .deb, an
# ar archive, carry the mode 0644 that dpkg-deb gives them, whatever the
# umask of whoever packages. cpack records the modes of the files it made
# for them, which the umask trims, so that the same sources would
# otherwise give other bytes under umask 077. Each member's header is 60
# bytes, after the archive's 8: a name of 16, a time of 12, an owner and
# a group of 6 each, then the mode in 8 and the size in 10; a member of
# odd size is padded to an even one.
set(eagerread_ar_magic_size 8)
set(eagerread_ar_header_size 60)
set(eagerread_ar_mode_at 40)
set(eagerread_ar_mode_size 8)
set(eagerread_ar_size_at 48)
set(eagerread_ar_size_size 10)
set(eagerread_deb_mode "100644  ")

foreach(eagerread_package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT eagerread_package MATCHES "\\.deb$")
    continue()
  endif()
  file(SIZE "${eagerread_package}" eagerread_size)
  file(WRITE "${CPACK_TOPLEVEL_DIRECTORY}/eagerread-deb-mode" "${eagerread_deb_mode}")
  set(eagerread_at ${eagerread_ar_magic_size})
  while(eagerread_at LESS eagerread_size)
    file(READ "${eagerread_package}" eagerread_header
      OFFSET ${eagerread_at} LIMIT ${eagerread_ar_header_size})
    string(SUBSTRING "${eagerread_header}" ${eagerread_ar_mode_at}
      ${eagerread_ar_mode_size} eagerread_mode)
    string(SUBSTRING "${eagerread_header}" ${eagerread_ar_size_at}
      ${eagerread_ar_size_size} eagerread_member_size)
    string(STRIP "${eagerread_member_size}" eagerread_member_size)
    if(NOT eagerread_member_size MATCHES "^[0-9]+$")
      message(FATAL_ERROR "eagerread: ${eagerread_package} is not an ar archive cpack made as expected")
    endif()
    if(NOT eagerread_mode STREQUAL eagerread_deb_mode)
      math(EXPR eagerread_mode_offset "${eagerread_at} + ${eagerread_ar_mode_at}")
      execute_process(COMMAND dd "of=${eagerread_package}" bs=1
          seek=${eagerread_mode_offset} count=${eagerread_ar_mode_size} conv=notrunc
        INPUT_FILE "${CPACK_TOPLEVEL_DIRECTORY}/eagerread-deb-mode"
        OUTPUT_QUIET ERROR_VARIABLE eagerread_dd_error
        RESULT_VARIABLE eagerread_dd_status)
      # A package that could not be mended is not left for anyone to ship.
      if(NOT eagerread_dd_status EQUAL 0)
        file(REMOVE "${eagerread_package}")
        message(FATAL_ERROR "eagerread: could not set the mode of a member of ${eagerread_package}, removed: dd: ${eagerread_dd_status} ${eagerread_dd_error}")
      endif()
    endif()
    math(EXPR eagerread_at
      "${eagerread_at} + ${eagerread_ar_header_size} + ${eagerread_member_size} + ${eagerread_member_size} % 2")
  endwhile()
  file(REMOVE "${CPACK_TOPLEVEL_DIRECTORY}/eagerread-deb-mode")
endforeach()
