#!/bin/sh
# Two builds of the same tree, in two different folders, give the same
# binary and the same package, byte for byte.
#   reproducible_check.sh SOURCE_DIR CMAKE CPACK
set -eu
src=$1 cmake=$2 cpack=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$src" log -1 --format=%ct 2>/dev/null || echo 1798156800)
fi
export SOURCE_DATE_EPOCH

copy_tree() {
  mkdir -p "$2"
  if git -C "$1" rev-parse --git-dir >/dev/null 2>&1; then
    (cd "$1" && git ls-files -z --cached --others --exclude-standard |
      xargs -0 tar -cf - --) | tar -xf - -C "$2"
  else
    (cd "$1" && tar -cf - --exclude='./build*' .) | tar -xf - -C "$2"
  fi
}

for where in one/eagerread "second folder/deeper/eagerread"; do
  dir=$tmp/$where
  copy_tree "$src" "$dir"
  "$cmake" -S "$dir" -B "$dir/build" -DBUILD_TESTING=OFF >/dev/null
  "$cmake" --build "$dir/build" >/dev/null
  (cd "$dir/build" && "$cpack" -G DEB >/dev/null)
done

a=$tmp/one/eagerread/build b="$tmp/second folder/deeper/eagerread/build"
fail=0
cmp "$a/eagerread" "$b/eagerread" || fail=1
for deb in "$a"/*.deb; do
  cmp "$deb" "$b/$(basename "$deb")" || fail=1
done
exit $fail
