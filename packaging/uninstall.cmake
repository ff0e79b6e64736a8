# Removes what `cmake --install` put in place from one build folder, as the
# record that the install kept there lists, and nothing else.
#   cmake -D RECORD=BUILD/eagerread_installed.txt -P uninstall.cmake
if(NOT EXISTS "${RECORD}")
  message(STATUS "Nothing to uninstall: no install from this build folder is recorded")
  return()
endif()

file(STRINGS "${RECORD}" files)
foreach(file IN LISTS files)
  if(NOT EXISTS "${file}" AND NOT IS_SYMLINK "${file}")
    message(STATUS "Already gone: ${file}")
    continue()
  endif()
  file(REMOVE "${file}")
  if(EXISTS "${file}" OR IS_SYMLINK "${file}")
    message(FATAL_ERROR "Cannot remove ${file}")
  endif()
  message(STATUS "Removed ${file}")
  # A folder of eagerread's own, such as share/doc/eagerread, goes with
  # its last file; shared folders such as bin stay.
  get_filename_component(folder "${file}" DIRECTORY)
  get_filename_component(name "${folder}" NAME)
  file(GLOB left "${folder}/*" "${folder}/.*")
  if(name STREQUAL "eagerread" AND NOT left)
    file(REMOVE_RECURSE "${folder}")
    message(STATUS "Removed ${folder}")
  endif()
endforeach()
file(REMOVE "${RECORD}")
