#!/bin/sh
# Each command is linked as configure said: static or dynamic, and when
# with musl, with nothing of glibc or libstdc++ in it, nor gcc's
# crtbeginS.o, and with its output buffer in large data.
#   linkage_check.sh LIBC LINKAGE COMMAND...
set -eu
libc=$1 linkage=$2
shift 2
fail=0
for tool; do
  if readelf -lW "$tool" | grep -q ' INTERP '; then got=dynamic; else got=static; fi
  [ "$got" = "$linkage" ] || { echo "$tool is linked $got, not $linkage"; fail=1; }

  if [ "$libc" = musl ]; then
    if strings -a "$tool" | grep -iE 'glibc|libstdc'; then
      echo "$tool holds glibc's or libstdc++'s strings"; fail=1
    fi
    if nm "$tool" | grep -E ' (_ZN?K?St|__gxx_|__cxa_(throw|begin_catch|guard))'; then
      echo "$tool holds libstdc++'s symbols"; fail=1
    fi
    # What keeps a start to four page faults: musl's start files without
    # gcc's crtbeginS.o, and the output buffer in large data, after all the
    # small.
    if nm "$tool" | grep -E ' (__do_global_dtors_aux|frame_dummy|completed\.0)$'; then
      echo "$tool holds gcc's crtbeginS.o"; fail=1
    fi
    if ! readelf -SW "$tool" | grep -q ' \.lbss '; then
      echo "$tool has no large-data section for its output buffer"; fail=1
    fi
  fi
done
exit $fail
