#!/bin/sh
# Two builds of the same tree, in two different folders, give the same
# binary and, with no SOURCE_DATE_EPOCH set, the same packages (the .deb,
# and the release tarball of a static build), byte for byte: their time
# is the last commit's; so does a third, made under umask 077, and where
# its .deb cannot be mended there, or its tarball packed again with its top
# folder, cpack fails and leaves none. A tree that is not a git checkout
# still builds and packages.
#   reproducible_check.sh SOURCE_DIR CMAKE CPACK
set -eu
src=$1 cmake=$2 cpack=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
unset SOURCE_DATE_EPOCH

# Copies the tree as it stands, with its history when it has one.
copy_tree() {
  mkdir -p "$2"
  if git -C "$1" rev-parse --git-dir >/dev/null 2>&1; then
    (cd "$1" && { git ls-files -z --cached --others --exclude-standard; printf '.git\0'; } |
      xargs -0 tar -cf - --) | tar -xf - -C "$2"
  else
    (cd "$1" && tar -cf - --exclude='./build*' .) | tar -xf - -C "$2"
  fi
}

package() {
  "$cmake" -S "$1" -B "$1/build" -DBUILD_TESTING=OFF >/dev/null
  "$cmake" --build "$1/build" >/dev/null
  (cd "$1/build" && "$cpack" >/dev/null)
}

for where in one/eagerread "second folder/deeper/eagerread"; do
  copy_tree "$src" "$tmp/$where"
  package "$tmp/$where"
done

a=$tmp/one/eagerread/build b="$tmp/second folder/deeper/eagerread/build"
fail=0
cmp "$a/eagerread" "$b/eagerread" || fail=1
for package in "$a"/*.deb "$a"/*.tar.gz; do
  [ -f "$package" ] || { echo "not made: $package"; fail=1; continue; }
  cmp "$package" "$b/$(basename "$package")" || fail=1
done

# Packaged under umask 077, as a packager may: the same bytes, every
# folder 0755 and the .deb's members 0644.
(umask 077 && copy_tree "$src" "$tmp/masked/eagerread" && package "$tmp/masked/eagerread")
for package in "$a"/*.deb "$a"/*.tar.gz; do
  [ -f "$package" ] || continue
  cmp "$package" "$tmp/masked/eagerread/build/$(basename "$package")" || fail=1
done

# Where the .deb's members cannot be mended, as when dd fails, cpack fails
# and leaves no package.
mkdir "$tmp/shim"
printf '#!/bin/sh\necho "dd: failed" >&2\nexit 1\n' > "$tmp/shim/dd"
chmod 755 "$tmp/shim/dd"
rm -f "$tmp/masked/eagerread/build"/*.deb
if (umask 077 && cd "$tmp/masked/eagerread/build" && PATH=$tmp/shim:$PATH "$cpack" -G DEB >/dev/null 2>&1); then
  echo "cpack under umask 077 succeeded where dd failed"; fail=1
fi
for package in "$tmp/masked/eagerread/build"/*.deb; do
  [ ! -e "$package" ] || { echo "cpack left $package, unmended"; fail=1; }
done

# Where the tarball cannot be packed again with its top folder, as when
# tar fails, cpack fails and leaves no tarball.
if [ -f "$tmp/masked/eagerread/build/$(basename "$a"/*.tar.gz)" ]; then
  printf '#!/bin/sh\necho "tar: failed" >&2\nexit 1\n' > "$tmp/shim/tar"
  chmod 755 "$tmp/shim/tar"
  rm -f "$tmp/masked/eagerread/build"/*.tar.gz
  if (cd "$tmp/masked/eagerread/build" && PATH=$tmp/shim:$PATH "$cpack" -G TGZ >/dev/null 2>&1); then
    echo "cpack -G TGZ succeeded where tar failed"; fail=1
  fi
  for package in "$tmp/masked/eagerread/build"/*.tar.gz; do
    [ ! -e "$package" ] || { echo "cpack left $package, unmended"; fail=1; }
  done
fi

rm -rf "$tmp/one/eagerread/.git" "$a"
package "$tmp/one/eagerread" || { echo "a tree without git history does not package"; fail=1; }
exit $fail
