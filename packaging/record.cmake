# Where a build folder records what an install from it put in place: one
# record for each DESTDIR and prefix. Uninstalling a staged install leaves
# a real one in the same prefix alone, and the other way round; and an
# install into one prefix, by root into /usr/local say, never stands in the
# way of another's, by a user into ~/.local, whose record root's would not
# let it write. Included by the install rules and by uninstall.cmake.
#   eagerread_record_for(BUILD_DIR PREFIX VAR): VAR is the record of an
#     install into PREFIX with $ENV{DESTDIR}
#   eagerread_records_for(BUILD_DIR VAR): VAR lists the records of every
#     install with $ENV{DESTDIR}, into any prefix
function(eagerread_record_stem build_dir var)
  string(MD5 stage "$ENV{DESTDIR}")
  set(${var} "${build_dir}/eagerread_installed.${stage}" PARENT_SCOPE)
endfunction()

function(eagerread_record_for build_dir prefix var)
  eagerread_record_stem("${build_dir}" stem)
  # /usr/local/ and /usr//local are /usr/local.
  cmake_path(NORMAL_PATH prefix)
  string(REGEX REPLACE "(.)/+$" "\\1" prefix "${prefix}")
  string(MD5 place "${prefix}")
  set(${var} "${stem}.${place}.txt" PARENT_SCOPE)
endfunction()

function(eagerread_records_for build_dir var)
  eagerread_record_stem("${build_dir}" stem)
  file(GLOB records "${stem}.*.txt")
  set(${var} "${records}" PARENT_SCOPE)
endfunction()
