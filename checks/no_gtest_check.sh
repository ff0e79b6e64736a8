#!/bin/sh
# Where GoogleTest is missing, the tool still configures, builds and runs;
# configure says once that the tests need libgtest-dev, and the test
# command fails, naming it, rather than passing with the end-to-end tests
# left out.
#   no_gtest_check.sh SOURCE_DIR CMAKE CTEST
set -eu
src=$1 cmake=$2 ctest=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
build=$tmp/build
fail=0

"$cmake" -S "$src" -B "$build" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON > "$tmp/configure.log" 2>&1 ||
  { cat "$tmp/configure.log"; echo "configure failed without GoogleTest"; exit 1; }
said=$(grep -c 'libgtest-dev' "$tmp/configure.log" || true)
[ "$said" = 1 ] || { cat "$tmp/configure.log"; echo "configure named libgtest-dev $said times"; fail=1; }
"$cmake" --build "$build" > "$tmp/build.log" 2>&1 ||
  { cat "$tmp/build.log"; echo "the tool did not build without GoogleTest"; exit 1; }
printf 'built\n' > "$tmp/input"
out=$(timeout 10 "$build/eagerread" "$tmp/input")
[ "$out" = built ] || { echo "the tool built without GoogleTest printed: $out"; fail=1; }

if "$ctest" --test-dir "$build" --output-on-failure --no-tests=error -R '^Tests\.' \
     > "$tmp/test.log" 2>&1; then
  cat "$tmp/test.log"; echo "the tests passed without GoogleTest"; fail=1
elif ! grep -q 'libgtest-dev' "$tmp/test.log"; then
  cat "$tmp/test.log"; echo "the failed test command did not name libgtest-dev"; fail=1
fi
exit $fail
