# Where a build folder records what an install from it put in place: one
# record for a real install and one for each DESTDIR, so that uninstalling
# a staged install leaves a real one in the same prefix alone, and the
# other way round. Included by the install rules and by uninstall.cmake.
#   eagerread_record_for(BUILD_DIR VAR): VAR is the record for $ENV{DESTDIR}
function(eagerread_record_for build_dir var)
  if("$ENV{DESTDIR}" STREQUAL "")
    set(${var} "${build_dir}/eagerread_installed.txt" PARENT_SCOPE)
  else()
    string(MD5 stage "$ENV{DESTDIR}")
    set(${var} "${build_dir}/eagerread_installed.staged.${stage}.txt"
      PARENT_SCOPE)
  endif()
endfunction()
