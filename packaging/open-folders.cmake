# Run by cpack once a package's files are staged, before it packs them:
# every folder in the package is 0755, as Debian Policy asks, whatever the
# umask of whoever packages. cpack makes the top of the tree, such as
# usr/, itself, with mkdir(), which the umask trims.
file(GLOB_RECURSE eagerread_entries LIST_DIRECTORIES true
  "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(eagerread_entry IN LISTS eagerread_entries)
  if(IS_DIRECTORY "${eagerread_entry}" AND NOT IS_SYMLINK "${eagerread_entry}")
    file(CHMOD "${eagerread_entry}" PERMISSIONS OWNER_READ OWNER_WRITE
      OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()
