# The hardening that Debian builds its packages with, as dpkg-buildflags
# gives it with hardening=+all: a stack protector, format checks, read-only
# relocations bound at start, glibc's fortified functions (at level 3, one
# above Debian's) and a position-independent executable.
#
# Reads: eagerread_libc and eagerread_linkage (cmake/CLibrary.cmake).
# Hands on:
#   eagerread_harden(TARGET [LIBC]), which builds TARGET with what its C
#     library (by default the build's) and linkage take
#
# A dynamic build takes all of it. A static one takes what its C library
# supports: musl has no fortified functions, and neither takes PIE, which a
# static binary would pay for with a relocation pass at every start.
include(CheckPIESupported)
check_pie_supported(LANGUAGES CXX)
function(eagerread_harden target)
  target_compile_options(${target} PRIVATE
    -fstack-protector-strong -Wformat -Werror=format-security)
  target_link_options(${target} PRIVATE -Wl,-z,relro -Wl,-z,now)
  # Fortified functions check only what the optimiser can see: at level 2,
  # Debian's, it bounds none of eagerread's calls, and level 3 checks the
  # copies into the output buffer at run time.
  set(libc ${eagerread_libc})
  if(ARGC GREATER 1)
    set(libc ${ARGV1})
  endif()
  if(libc STREQUAL glibc)
    target_compile_options(${target} PRIVATE
      "$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=3>")
  endif()
  if(eagerread_linkage STREQUAL dynamic)
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  endif()
endfunction()
