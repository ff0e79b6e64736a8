#!/bin/sh
# cmake --install puts the tool, its man page and its README in place, and
# the installed tool works.
#   install_check.sh CMAKE BUILD_DIR
set -eu
cmake=$1 build=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

"$cmake" --install "$build" --prefix "$tmp/prefix" >/dev/null
fail=0
for f in bin/eagerread share/man/man1/eagerread.1.gz share/doc/eagerread/README.md; do
  [ -f "$tmp/prefix/$f" ] || { echo "not installed: $f"; fail=1; }
done
gzip -t "$tmp/prefix/share/man/man1/eagerread.1.gz" || fail=1

printf 'installed\n' > "$tmp/input"
out=$(timeout 10 "$tmp/prefix/bin/eagerread" "$tmp/input")
[ "$out" = installed ] || { echo "installed binary printed: $out"; fail=1; }
exit $fail
