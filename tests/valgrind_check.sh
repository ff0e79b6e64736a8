#!/bin/bash
# Runs eagerread under valgrind's memcheck on a regular file, on a FIFO
# with and without a writer, and on a usage error: no memory errors, no
# leaks, and the tool's own status unchanged.
#   valgrind_check.sh EAGERREAD
set -euo pipefail
tool=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

memcheck() {
  local want=$1; shift
  local status=0
  timeout 60 valgrind -q --error-exitcode=1 --leak-check=full \
    --errors-for-leak-kinds=definite,indirect "$tool" "$@" \
    > "$tmp/out" 2> "$tmp/err" || status=$?
  if [ "$status" != "$want" ]; then
    echo "eagerread $* under valgrind: status $status, wanted $want"
    cat "$tmp/err"
    return 1
  fi
  echo "valgrind: eagerread $*: status $status, clean"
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
