#!/bin/sh
# From a build folder of its own: cmake --install puts exactly the tool, its
# man page and its docs into a prefix, and the installed tool works; the
# README names each of them. cpack, run in that folder afterwards, rewrites
# cmake's own install manifest; the uninstall target still removes just
# what the install put there, and nothing else in the prefix. A staged
# install (DESTDIR) and a real one are uninstalled apart, the folders an
# install made go with it and no others, an install that fails part-way
# still records what it left, the folders it makes are 0755 under any
# umask, and root's install from a user's build folder does not stand in
# the way of the user's own.
#   install_check.sh SOURCE_DIR CMAKE CPACK
set -eu
src=$1 cmake=$2 cpack=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
build=$tmp/build prefix=$tmp/prefix
fail=0

"$cmake" -S "$src" -B "$build" -DBUILD_TESTING=OFF >/dev/null
"$cmake" --build "$build" >/dev/null
mkdir -p "$prefix/bin" "$prefix/share/doc/other"
: > "$prefix/bin/other"
: > "$prefix/share/doc/other/README"
"$cmake" --install "$build" --prefix "$prefix" >/dev/null

want="bin/eagerread
bin/eagerdrain
share/doc/eagerread/README.md.gz
share/doc/eagerread/guide.md.gz
share/doc/eagerread/changelog.gz
share/doc/eagerread/copyright
share/doc/other/README
bin/other
share/man/man1/eagerread.1.gz
share/man/man1/eagerdrain.1.gz"
got=$(cd "$prefix" && find . -type f | sed 's|^\./||' | sort)
if [ "$got" != "$(printf '%s\n' "$want" | sort)" ]; then
  echo "installed files:"; echo "$got"; fail=1
fi
for f in bin/eagerread bin/eagerdrain share/man/man1/eagerread.1.gz \
         share/man/man1/eagerdrain.1.gz share/doc/eagerread/ \
         README.md.gz guide.md.gz copyright changelog.gz; do
  grep -qF -- "$f" "$src/README.md" || { echo "README.md does not name $f"; fail=1; }
done
for f in share/man/man1/eagerread.1.gz share/man/man1/eagerdrain.1.gz \
         share/doc/eagerread/README.md.gz share/doc/eagerread/guide.md.gz; do
  gzip -t "$prefix/$f" || fail=1
done
printf 'installed\n' > "$tmp/input"
out=$(timeout 10 "$prefix/bin/eagerread" "$tmp/input")
[ "$out" = installed ] || { echo "installed binary printed: $out"; fail=1; }
out=$(timeout 10 "$prefix/bin/eagerdrain" "$tmp/input")
[ "$out" = installed ] || { echo "installed eagerdrain printed: $out"; fail=1; }

(cd "$build" && "$cpack" >/dev/null)
"$cmake" --build "$build" --target uninstall > "$tmp/uninstall.log"
left=$(cd "$prefix" && find . -path '*eager*' | sed 's|^\./||')
[ -z "$left" ] || { echo "left after uninstall:"; echo "$left"; fail=1; }
for f in bin/other share/doc/other/README; do
  [ -f "$prefix/$f" ] || { echo "uninstall removed $f, which is not eagerread's"; fail=1; }
done
for f in bin/eagerread bin/eagerdrain share/man/man1/eagerread.1.gz \
         share/man/man1/eagerdrain.1.gz; do
  grep -qF "Removed $prefix/$f" "$tmp/uninstall.log" ||
    { echo "uninstall did not say it removed $f:"; cat "$tmp/uninstall.log"; fail=1; }
done
# A second uninstall finds nothing left to remove, and says so.
"$cmake" --build "$build" --target uninstall > "$tmp/again.log"
grep -q 'Nothing to uninstall' "$tmp/again.log" ||
  { echo "a second uninstall did not say there was nothing to remove"; fail=1; }
# Named by its prefix, the one it names, in words.
PREFIX=$tmp/none "$cmake" --build "$build" --target uninstall > "$tmp/none.log"
grep -qF "Nothing to uninstall: no install into $tmp/none from this build folder is recorded" \
  "$tmp/none.log" ||
  { echo "an uninstall of a prefix never installed to said:"; cat "$tmp/none.log"; fail=1; }

# A staged install and a real one, made from one build folder into the
# same prefix, are uninstalled apart, in either order: DESTDIR on the
# uninstall picks the staged one, and a plain uninstall the real one.
stage=$tmp/stage
# uninstall real|staged: that install's uninstall; root is where it went.
uninstall() {
  if [ "$1" = real ]; then
    "$cmake" --build "$build" --target uninstall > "$tmp/$1.log"
    root=$prefix
  else
    DESTDIR=$stage "$cmake" --build "$build" --target uninstall > "$tmp/$1.log"
    root=$stage$prefix
  fi
}
for first in real staged; do
  second=$([ $first = real ] && echo staged || echo real)
  other=$([ $first = real ] && echo "$stage$prefix" || echo "$prefix")
  "$cmake" --install "$build" --prefix "$prefix" >/dev/null
  DESTDIR=$stage "$cmake" --install "$build" --prefix "$prefix" >/dev/null
  [ -f "$stage$prefix/bin/eagerread" ] || { echo "DESTDIR did not stage the install"; fail=1; }
  uninstall $first
  [ ! -e "$root/bin/eagerread" ] ||
    { echo "$first first: its uninstall left $root/bin/eagerread"; cat "$tmp/$first.log"; fail=1; }
  [ -f "$other/bin/eagerread" ] ||
    { echo "$first first: its uninstall removed $other/bin/eagerread"; cat "$tmp/$first.log"; fail=1; }
  uninstall $second
  [ ! -e "$root/bin/eagerread" ] ||
    { echo "$first first: the $second uninstall left $root/bin/eagerread"; fail=1; }
  # The stage was made by the install, folders and all: nothing is left.
  [ ! -e "$stage" ] || { echo "$first first: left of the stage:"; find "$stage"; fail=1; }
done
for f in bin/other share/doc/other/README; do
  [ -f "$prefix/$f" ] || { echo "uninstall removed $f, which is not eagerread's"; fail=1; }
done

# Into a prefix that is not there yet, the install makes every folder, and
# uninstall takes them all away again.
fresh=$tmp/fresh/usr
"$cmake" --install "$build" --prefix "$fresh" >/dev/null
"$cmake" --build "$build" --target uninstall > "$tmp/fresh.log"
[ ! -e "$tmp/fresh" ] || { echo "left after uninstalling from a new prefix:"; find "$tmp/fresh"; fail=1; }

# An install that fails part-way: a file stands where the docs' folder
# must go, after the binary and the manual are in place.
partial=$tmp/partial
mkdir -p "$partial/share"
: > "$partial/share/doc"
if "$cmake" --install "$build" --prefix "$partial" > "$tmp/partial.log" 2>&1; then
  echo "an install onto a file where share/doc must be did not fail"; fail=1
fi
"$cmake" --build "$build" --target uninstall > "$tmp/partial-uninstall.log"
for f in bin/eagerread share/man/man1/eagerread.1.gz; do
  [ ! -e "$partial/$f" ] ||
    { echo "a failed install left $f unrecorded:"; cat "$tmp/partial-uninstall.log"; fail=1; }
done
[ -f "$partial/share/doc" ] || { echo "uninstall removed a file it did not install"; fail=1; }

# A folder that was there before the install, even an empty one of
# eagerread's name, is there after the uninstall.
kept=$tmp/kept
mkdir -p "$kept/share/doc/eagerread"
"$cmake" --install "$build" --prefix "$kept" >/dev/null
"$cmake" --build "$build" --target uninstall > "$tmp/kept.log"
[ ! -e "$kept/bin/eagerread" ] || { echo "uninstall left $kept/bin/eagerread"; fail=1; }
[ -d "$kept/share/doc/eagerread" ] ||
  { echo "uninstall removed share/doc/eagerread, which was there before the install"; fail=1; }

# Under umask 077, the folders the install makes are 0755, as Debian
# Policy asks, so that anyone may run the tool; a folder that was there
# before keeps its mode.
masked=$tmp/masked/usr
mkdir -p "$masked/share"
chmod 750 "$masked/share"
(umask 077 && "$cmake" --install "$build" --prefix "$masked" >/dev/null)
closed=$(find "$masked" -mindepth 1 -type d ! -path "$masked/share" ! -perm 0755)
[ -z "$closed" ] || { echo "folders made under umask 077 that are not 0755:"; echo "$closed"; fail=1; }
[ "$(stat -c %a "$masked/share")" = 750 ] ||
  { echo "the install changed the mode of $masked/share, which was there before"; fail=1; }
"$cmake" --build "$build" --target uninstall > "$tmp/masked.log"

# The README's two install lines, from a user's build folder: root into
# one prefix, then the user into another. Each install records what it
# put in place, and each uninstall, PREFIX naming it, removes its own.
if [ "$(id -u)" = 0 ]; then
  # The user builds from a copy of the source: the checkout may be in a
  # folder that only root can enter.
  chmod 755 "$tmp"
  user=$tmp/user
  mkdir -p "$user/src"
  for f in CMakeLists.txt LICENSE README.md cmake docs packaging src; do
    cp -R "$src/$f" "$user/src/"
  done
  chown -R 65534:65534 "$user"
  as_user() { setpriv --reuid=65534 --regid=65534 --clear-groups -- "$@"; }
  as_user "$cmake" -S "$user/src" -B "$user/build" -DBUILD_TESTING=OFF >/dev/null
  as_user "$cmake" --build "$user/build" >/dev/null
  "$cmake" --install "$user/build" --prefix "$tmp/system" >/dev/null
  as_user "$cmake" --install "$user/build" --prefix "$user/local" > "$tmp/user.log" 2>&1 ||
    { echo "the user's install failed after root's:"; cat "$tmp/user.log"; fail=1; }
  as_user env PREFIX="$user/local" "$cmake" --build "$user/build" --target uninstall \
    > "$tmp/user-uninstall.log" 2>&1 ||
    { echo "the user's uninstall failed:"; cat "$tmp/user-uninstall.log"; fail=1; }
  [ ! -e "$user/local" ] ||
    { echo "left of the user's install:"; find "$user/local"; fail=1; }
  [ -f "$tmp/system/bin/eagerread" ] ||
    { echo "the user's uninstall removed root's install"; fail=1; }
  env PREFIX="$tmp/system" "$cmake" --build "$user/build" --target uninstall > "$tmp/root.log"
  [ ! -e "$tmp/system" ] || { echo "left of root's install:"; find "$tmp/system"; fail=1; }
else
  echo "skipped: root's install beside a user's needs root"
fi
exit $fail
