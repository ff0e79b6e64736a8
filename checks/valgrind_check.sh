#!/bin/bash
# Runs eagerread, and eagerdrain where it is given, under valgrind's
# memcheck on a regular file, on a FIFO with and without a writer, and on
# a usage error: no memory errors, no leaks, and the tool's own status
# unchanged.
#   valgrind_check.sh EAGERREAD [EAGERDRAIN]
set -euo pipefail
tool=$1 drain=${2-}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

memcheck() {
  local want=$1; shift
  local status=0
  timeout 60 valgrind -q --error-exitcode=1 --leak-check=full \
    --errors-for-leak-kinds=definite,indirect "$tool" "$@" \
    > "$tmp/out" 2> "$tmp/err" || status=$?
  if [ "$status" != "$want" ]; then
    echo "$(basename "$tool") $* under valgrind: status $status, wanted $want"
    cat "$tmp/err"
    return 1
  fi
  echo "valgrind: $(basename "$tool") $*: status $status, clean"
}

head -c 20000 /dev/urandom > "$tmp/file"
memcheck 0 "$tmp/file"
cmp "$tmp/file" "$tmp/out"

mkfifo "$tmp/fifo"
memcheck 0 "$tmp/fifo"            # no writer ever
exec 3<>"$tmp/fifo"               # the test holds both ends
printf 'waiting' >&3
memcheck 255 "$tmp/fifo"          # writer still open
exec 3>&-

memcheck 255                      # usage error
memcheck 255 "$tmp/missing"       # open fails

[ -n "$drain" ] || exit 0
tool=$drain
memcheck 0 "$tmp/file"
cmp "$tmp/file" "$tmp/out"
exec 3<>"$tmp/fifo"
printf 'waiting' >&3
memcheck 1 "$tmp/fifo" "$tmp/missing" "$tmp/file"  # would wait, fails, copied
exec 3>&-
memcheck 2                        # usage error
