#!/bin/sh
# Configure's musl check follows the specs file it is given: a failed check
# is tried again once the path changes or the file is mended, and the
# message names the path it tried and why it failed, recommending
# musl-tools only when no specs file was found at all; and musl's own
# start files replace gcc's only where the specs name them as expected.
#   musl_check.sh SOURCE_DIR CMAKE SPECS
set -eu
src=$1 cmake=$2 specs=$3
[ -f "$specs" ] || { echo "no $specs (apt-get install musl-tools); skipped"; exit 77; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
printf '%%bogus\n' > "$tmp/broken.specs"
fail=0

# configure SPECS WANT [UNWANTED]: configures the one build folder with
# EAGERREAD_MUSL_SPECS=SPECS; its line about eagerread must hold WANT, and
# must not hold UNWANTED.
configure() {
  line=$("$cmake" -S "$src" -B "$tmp/build" -DBUILD_TESTING=OFF \
    -DEAGERREAD_MUSL_SPECS="$1" 2>&1 | grep -- '-- eagerread: linked') || true
  case $line in
    *"$2"*) ;;
    *) echo "with EAGERREAD_MUSL_SPECS='$1': '$line' does not say '$2'"; fail=1 ;;
  esac
  if [ -n "${3:-}" ]; then
    case $line in
      *"$3"*) echo "with EAGERREAD_MUSL_SPECS='$1': '$line' says '$3'"; fail=1 ;;
    esac
  fi
}

configure /nonexistent "glibc; not musl, which starts faster, since EAGERREAD_MUSL_SPECS=/nonexistent is not a file" musl-tools
configure "$specs" "linked statically against musl"
configure "$tmp/broken.specs" "cannot link a program with -specs=$tmp/broken.specs: " musl-tools
configure "$specs" "linked statically against musl"
configure "$tmp/broken.specs" "cannot link a program with -specs=$tmp/broken.specs: " musl-tools
# Mended in place, a minute later: tried again.
cp "$specs" "$tmp/broken.specs"
touch -d "@$(($(date +%s) + 60))" "$tmp/broken.specs"
configure "$tmp/broken.specs" "linked statically against musl"
configure "" "no musl-gcc.specs was found: install musl-tools"

# musl's own start files take the place of gcc's only where the specs name
# them as musl-tools' do; a specs file that names them otherwise keeps
# gcc's, and still builds.
# startfiles SPECS WANT: the link line of eagerread, configured with SPECS,
# has -nostartfiles (yes) or not (no).
startfiles() {
  "$cmake" -S "$src" -B "$tmp/build" -DBUILD_TESTING=OFF \
    -DEAGERREAD_MUSL_SPECS="$1" >/dev/null 2>&1
  got=no
  grep -q -- -nostartfiles "$tmp/build/CMakeFiles/eagerread.dir/link.txt" && got=yes
  [ "$got" = "$2" ] ||
    { echo "with EAGERREAD_MUSL_SPECS='$1', -nostartfiles: $got, not $2"; fail=1; }
}
startfiles "$specs" yes
sed 's/crtbeginS\.o%s/crtbeginS.o%s -lc/' "$specs" > "$tmp/other.specs"
startfiles "$tmp/other.specs" no
"$cmake" --build "$tmp/build" --target eagerread >/dev/null 2>&1 ||
  { echo "with a specs file of other start files, eagerread does not build"; fail=1; }
exit $fail
