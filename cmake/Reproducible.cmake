# Builds of the same commit in different folders give the same bytes.
#
# Decides: compile options, for every target after this point, that keep
# the source and build folders' paths out of what is compiled.
# Hands on: nothing. Packages take their timestamps in
# packaging/cpack_project_config.cmake.in.
add_compile_options(
  -ffile-prefix-map=${CMAKE_SOURCE_DIR}/=
  -ffile-prefix-map=${CMAKE_BINARY_DIR}/=)
