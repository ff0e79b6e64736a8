#!/bin/sh
# eagerread is linked as configure said: static or dynamic, and when with
# musl, with nothing of glibc or libstdc++ in it.
#   linkage_check.sh EAGERREAD LIBC LINKAGE
set -eu
tool=$1 libc=$2 linkage=$3
fail=0

if readelf -lW "$tool" | grep -q ' INTERP '; then got=dynamic; else got=static; fi
[ "$got" = "$linkage" ] || { echo "$tool is linked $got, not $linkage"; fail=1; }

if [ "$libc" = musl ]; then
  if strings -a "$tool" | grep -iE 'glibc|libstdc'; then
    echo "$tool holds glibc's or libstdc++'s strings"; fail=1
  fi
  if nm "$tool" | grep -E ' (_ZN?K?St|__gxx_|__cxa_(throw|begin_catch|guard))'; then
    echo "$tool holds libstdc++'s symbols"; fail=1
  fi
fi
exit $fail
