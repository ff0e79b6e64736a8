#!/bin/sh
# A read larger than the room that the output stream gives would run off
# the end of its buffer: such a read size fails the build, with a message
# that says why, and the size the tool has builds.
#   read_size_check.sh SOURCE_DIR CXX
set -eu
src=$1 cxx=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0
cp "$src"/src/*.h "$src"/src/copy.cc "$tmp"/
"$cxx" -std=c++20 -fsyntax-only "$tmp/copy.cc" 2> "$tmp/built.log" ||
  { cat "$tmp/built.log"; echo "copy.cc does not build as it is"; exit 1; }
sed 's/kReadSize = 4096;/kReadSize = 8192;/' "$src/src/copy.cc" > "$tmp/copy.cc"
grep -q 'kReadSize = 8192;' "$tmp/copy.cc" ||
  { echo "no kReadSize = 4096 in copy.cc to change"; exit 1; }
if "$cxx" -std=c++20 -fsyntax-only "$tmp/copy.cc" 2> "$tmp/larger.log"; then
  echo "a read size of 8192 builds"; fail=1
elif ! grep -q 'a read must fit the room that OutputRoom gives' "$tmp/larger.log"; then
  cat "$tmp/larger.log"; echo "a read size of 8192 fails for another reason"; fail=1
fi
exit $fail
