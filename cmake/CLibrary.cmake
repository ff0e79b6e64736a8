# The C library eagerread is linked against, and how: static musl where
# it is installed, else static glibc, else dynamic glibc.
#
# Decides: the cache variables EAGERREAD_STATIC, EAGERREAD_LIBC and
# EAGERREAD_MUSL_SPECS, and the configure message that names the choice.
# Hands on:
#   eagerread_libc          musl or glibc
#   eagerread_linkage       static or dynamic
#   eagerread_glibc_static  ON where glibc links statically (the bench floors)
#   eagerread_use_c_library(TARGET), which links TARGET as chosen, with
#     musl's start files alone and its output buffer in large data where
#     it links musl

# A static build starts as fast as a process with a C library can; the
# tool needs no name-service or locale modules, so a static C library is
# safe for it.
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_LINK_OPTIONS -static)
check_cxx_source_compiles("int main() { return 0; }" EAGERREAD_CAN_LINK_STATIC)
unset(CMAKE_REQUIRED_LINK_OPTIONS)
option(EAGERREAD_STATIC "Link eagerread statically where the C library allows" ON)

# musl starts a static process in half the time glibc takes here: before
# main, static glibc probes the CPU with CPUID to choose its string
# functions, and on a virtual machine every probe traps to the hypervisor.
# The tool's sources include C headers only, so that they compile against
# musl's, and the link takes nothing from libstdc++.
set(EAGERREAD_LIBC auto CACHE STRING
  "C library of the eagerread executable: auto (musl where installed), musl or glibc")
set_property(CACHE EAGERREAD_LIBC PROPERTY STRINGS auto musl glibc)
if(NOT EAGERREAD_LIBC MATCHES "^(auto|musl|glibc)$")
  message(FATAL_ERROR "EAGERREAD_LIBC is '${EAGERREAD_LIBC}'; use auto, musl or glibc")
endif()
if(EAGERREAD_LIBC STREQUAL musl AND NOT EAGERREAD_STATIC)
  message(FATAL_ERROR "EAGERREAD_LIBC=musl links statically; it cannot be combined with EAGERREAD_STATIC=OFF")
endif()

# Static glibc is what the bench floors use, and eagerread where musl is
# not to be had.
set(eagerread_glibc_static OFF)
if(EAGERREAD_STATIC AND EAGERREAD_CAN_LINK_STATIC)
  set(eagerread_glibc_static ON)
endif()

set(eagerread_libc glibc)
set(eagerread_no_musl "")
if(EAGERREAD_STATIC AND NOT EAGERREAD_LIBC STREQUAL glibc)
  find_file(EAGERREAD_MUSL_SPECS musl-gcc.specs
    PATHS /usr/lib/x86_64-linux-musl /usr/local/musl/lib /usr/lib/musl/lib
    NO_DEFAULT_PATH
    DOC "The gcc specs file of musl's musl-gcc wrapper")
  set(eagerread_musl_options -specs=${EAGERREAD_MUSL_SPECS})
  if(NOT EAGERREAD_MUSL_SPECS)
    string(CONCAT eagerread_no_musl "no musl-gcc.specs was found: "
      "install musl-tools, or point EAGERREAD_MUSL_SPECS at it")
  elseif(NOT CMAKE_CXX_COMPILER_ID STREQUAL GNU)
    set(eagerread_no_musl "${CMAKE_CXX_COMPILER_ID} takes no gcc specs file")
  elseif(NOT EXISTS "${EAGERREAD_MUSL_SPECS}" OR IS_DIRECTORY "${EAGERREAD_MUSL_SPECS}")
    set(eagerread_no_musl "EAGERREAD_MUSL_SPECS=${EAGERREAD_MUSL_SPECS} is not a file")
  else()
    # The answer is kept for the specs file it was given for, as it was
    # then, so that naming another one, or mending it, tries again.
    file(TIMESTAMP "${EAGERREAD_MUSL_SPECS}" eagerread_specs_time "%s")
    set(eagerread_specs_key "${EAGERREAD_MUSL_SPECS}@${eagerread_specs_time}")
    if(NOT "${EAGERREAD_MUSL_CHECKED}" STREQUAL "${eagerread_specs_key}")
      try_compile(eagerread_links_musl
        SOURCE_FROM_CONTENT musl_check.cc
          "#include <unistd.h>\nint main() { return (int)write(1, \"\", 0); }"
        COMPILE_DEFINITIONS ${eagerread_musl_options}
        LINK_OPTIONS ${eagerread_musl_options} -static -nodefaultlibs
        LINK_LIBRARIES c gcc
        OUTPUT_VARIABLE eagerread_musl_output)
      set(eagerread_musl_error "")
      if(NOT eagerread_links_musl)
        string(REGEX MATCH "[^\n]*(error|Error|cannot|No such)[^\n]*"
          eagerread_musl_error "${eagerread_musl_output}")
        string(STRIP "${eagerread_musl_error}" eagerread_musl_error)
      endif()
      set(EAGERREAD_MUSL_CHECKED "${eagerread_specs_key}" CACHE INTERNAL "")
      set(EAGERREAD_MUSL_LINKS ${eagerread_links_musl} CACHE INTERNAL "")
      set(EAGERREAD_MUSL_ERROR "${eagerread_musl_error}" CACHE INTERNAL "")
    endif()
    if(NOT EAGERREAD_MUSL_LINKS)
      string(CONCAT eagerread_no_musl "g++ cannot link a program with "
        "-specs=${EAGERREAD_MUSL_SPECS}: ${EAGERREAD_MUSL_ERROR}")
    endif()
  endif()
  if(eagerread_no_musl STREQUAL "")
    set(eagerread_libc musl)
  elseif(EAGERREAD_LIBC STREQUAL musl)
    message(FATAL_ERROR "EAGERREAD_LIBC=musl, but ${eagerread_no_musl}")
  endif()
endif()

# The start files that musl's specs name, without gcc's crtbeginS.o and
# crtendS.o. In this binary their work is none: there are no transactional
# clones, no constructors or destructors of static objects, and no
# unwinder that would read the frames they register. Yet each start paid
# for it in page faults: .init_array read on a page of its own, and at the
# exit a one-byte flag, alone on another, read and then written. They also
# end .eh_frame with its terminator, which only such an unwinder reads.
# Where the specs say something else, gcc's start files stay. The files
# named are there: the musl check above linked with them.
set(eagerread_musl_startfiles "")
set(eagerread_musl_endfiles "")
if(eagerread_libc STREQUAL musl)
  file(STRINGS "${EAGERREAD_MUSL_SPECS}" eagerread_specs_lines)
  list(FIND eagerread_specs_lines "*startfile:" eagerread_at)
  list(FIND eagerread_specs_lines "*endfile:" eagerread_end_at)
  if(eagerread_at GREATER_EQUAL 0 AND eagerread_end_at GREATER_EQUAL 0)
    math(EXPR eagerread_at "${eagerread_at} + 1")
    math(EXPR eagerread_end_at "${eagerread_end_at} + 1")
    list(GET eagerread_specs_lines ${eagerread_at} eagerread_start_line)
    list(GET eagerread_specs_lines ${eagerread_end_at} eagerread_end_line)
    if(eagerread_start_line MATCHES
         "^%{!shared: (/[^ ]+/Scrt1\\.o)} (/[^ ]+/crti\\.o) crtbeginS\\.o%s$")
      set(eagerread_starts "${CMAKE_MATCH_1};${CMAKE_MATCH_2}")
      if(eagerread_end_line MATCHES "^crtendS\\.o%s (/[^ ]+/crtn\\.o)$")
        set(eagerread_musl_startfiles ${eagerread_starts})
        set(eagerread_musl_endfiles ${CMAKE_MATCH_1})
      endif()
    endif()
  endif()
endif()

set(eagerread_linkage dynamic)
if(eagerread_libc STREQUAL musl OR eagerread_glibc_static)
  set(eagerread_linkage static)
endif()
set(eagerread_why "")
if(EAGERREAD_STATIC AND eagerread_linkage STREQUAL dynamic)
  set(eagerread_why ", which cannot be linked statically here")
elseif(NOT eagerread_no_musl STREQUAL "")
  set(eagerread_why "; not musl, which starts faster, since ${eagerread_no_musl}")
endif()
message(STATUS "eagerread: linked ${eagerread_linkage}ally against ${eagerread_libc}${eagerread_why}")

# The size from which an object goes in the large-data section: 64 KiB.
set(eagerread_large_data 65536)

function(eagerread_use_c_library target)
  if(eagerread_libc STREQUAL musl)
    target_compile_options(${target} PRIVATE ${eagerread_musl_options})
    # Only musl's C library and gcc's helpers: without libstdc++ on the
    # link line, a use of it fails the build instead of mixing code built
    # for glibc into a musl binary.
    target_link_options(${target} PRIVATE ${eagerread_musl_options} -static -nodefaultlibs)
    target_link_libraries(${target} PRIVATE c gcc)
    # Code and read-only data in one segment: two mappings fewer to set up
    # and fault in, about 3% of a start.
    target_link_options(${target} PRIVATE -Wl,-z,noseparate-code)
    # Objects of eagerread_large_data bytes or more, the output buffer alone, go in a
    # large-data section linked after all the small ones: the small data
    # of musl and of every source file then share the one page that the
    # tool writes, and the buffer's alignment puts none on a page of its
    # own. Two page faults fewer at every start.
    target_compile_options(${target} PRIVATE -mcmodel=medium
      -mlarge-data-threshold=${eagerread_large_data})
    if(eagerread_musl_startfiles)
      target_link_options(${target} PRIVATE -nostartfiles
        ${eagerread_musl_startfiles})
      target_link_libraries(${target} PRIVATE ${eagerread_musl_endfiles})
    endif()
  elseif(eagerread_glibc_static)
    target_link_options(${target} PRIVATE -static)
  endif()
endfunction()
