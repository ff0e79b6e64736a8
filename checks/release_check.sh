#!/bin/sh
# cpack -G TGZ makes eagerread-VERSION-PLATFORM.tar.gz from a musl build:
# one top folder holding the stripped binary, the gzipped man page, README,
# LICENSE, the copyright file with musl's notices, which the binary
# carries, and the changelog. Its binary copies a file and reports a read
# that would wait in an empty root, with no C library, loader or /dev. A
# static glibc build and a dynamic one make no tarball, and say why, also
# when plain cpack makes only the .deb.
#   release_check.sh CPACK BUILD_DIR VERSION PLATFORM LINKAGE LIBC
set -eu
cpack=$1 build=$2 version=$3 platform=$4 linkage=$5 libc=$6
tmp=$(mktemp -d)
trap 'exec 3>&-; rm -rf "$tmp"' EXIT
config=$build/CPackConfig.cmake

if [ "$libc" != musl ]; then
  linkage="$linkage $libc"
  if "$cpack" -G TGZ -B "$tmp/out" --config "$config" > "$tmp/log" 2>&1; then
    echo "a $linkage build made a release tarball"; exit 1
  fi
  grep -q 'no release tarball: ' "$tmp/log" || { echo "cpack did not say why:"; cat "$tmp/log"; exit 1; }
  # Plain cpack makes the .deb alone, and says so.
  "$cpack" -B "$tmp/plain" --config "$config" > "$tmp/plain.log" 2>&1 ||
    { cat "$tmp/plain.log"; echo "plain cpack failed in a $linkage build"; exit 1; }
  grep -q 'no release tarball: ' "$tmp/plain.log" ||
    { echo "plain cpack made no tarball without saying why:"; cat "$tmp/plain.log"; exit 1; }
  echo "a $linkage build has no release tarball, and says why"; exit 0
fi

"$cpack" -G TGZ -B "$tmp/out" --config "$config" >/dev/null
top=eagerread-$version-$platform
tarball=$tmp/out/$top.tar.gz
[ -f "$tarball" ] || { echo "no $tarball"; ls "$tmp/out"; exit 1; }

fail=0
got=$(tar -tzf "$tarball" | sort)
want=$(printf "$top/%s\n" "" LICENSE README.md changelog copyright eagerread \
  eagerread.1.gz eagerdrain eagerdrain.1.gz guide.md | sort)
[ "$got" = "$want" ] || { echo "the tarball holds:"; echo "$got"; fail=1; }
# The top folder has an entry of its own, 0755, so that root, unpacking
# under any umask, makes it open to every user.
tar -tvzf "$tarball" | grep -q "^drwxr-xr-x .* $top/\$" ||
  { echo "the tarball has no 0755 entry for $top/"; tar -tvzf "$tarball"; fail=1; }
mkdir "$tmp/unpacked"
(umask 077 && tar -xzf "$tarball" -C "$tmp/unpacked")
dir=$tmp/unpacked/$top
if [ "$(id -u)" = 0 ] && [ "$(stat -c %a "$dir")" != 755 ]; then
  echo "unpacked by root under umask 077, $top is $(stat -c %a "$dir")"; fail=1
fi
for binary in eagerread eagerdrain; do
  if readelf -SW "$dir/$binary" | grep -qE ' \.(symtab|comment) '; then
    echo "$binary is not stripped"; fail=1
  fi
  gzip -t "$dir/$binary.1.gz" || fail=1
done
# musl asks that its copyright and permission notices go with every copy.
grep -q '^Files: musl/\*$' "$dir/copyright" && grep -q '^License: MIT$' "$dir/copyright" &&
  grep -q 'Permission is hereby granted' "$dir/copyright" ||
  { echo "the tarball's copyright carries no notice of musl"; fail=1; }

[ $fail = 0 ] || exit 1

# An empty root: the binary, a file and a FIFO that a writer holds open.
if unshare --user --map-root-user true 2>/dev/null; then
  enter="unshare --user --map-root-user chroot"
elif [ "$(id -u)" = 0 ]; then
  enter=chroot
else
  echo "skipped the empty root: no user namespaces here, and chroot needs root"
  exit 77
fi
root=$tmp/root
mkdir "$root"
cp "$dir/eagerread" "$dir/eagerdrain" "$root/"
printf 'released\n' > "$root/data"
mkfifo "$root/fifo"
exec 3<>"$root/fifo"
printf 'pending' >&3
status=0
out=$(timeout 10 $enter "$root" /eagerread /data) || status=$?
[ "$status" = 0 ] && [ "$out" = released ] ||
  { echo "in an empty root: status $status, printed: $out"; fail=1; }
status=0
out=$(timeout 10 $enter "$root" /eagerread /fifo) || status=$?
[ "$status" = 255 ] && [ "$out" = "pendingNormally I'd block, but you told me not to" ] ||
  { echo "on a FIFO in an empty root: status $status, printed: $out"; fail=1; }
printf 'more' >&3
status=0
out=$(timeout 10 $enter "$root" /eagerdrain /fifo /data) || status=$?
[ "$status" = 0 ] && [ "$out" = "morereleased" ] ||
  { echo "eagerdrain in an empty root: status $status, printed: $out"; fail=1; }
# A file on standard input is read where it is, with no /dev or /proc;
# a device, which must be opened anew through /dev/stdin, fails, saying
# why, and the other FILE is still copied.
status=0
out=$(timeout 10 $enter "$root" /eagerdrain - /data 2>&1 < "$root/data") || status=$?
[ "$status" = 0 ] && [ "$out" = "$(printf 'released\nreleased')" ] ||
  { echo "eagerdrain - < file in an empty root: status $status, printed: $out"; fail=1; }
status=0
out=$(timeout 10 $enter "$root" /eagerdrain - /data 2>&1 < /dev/null) || status=$?
[ "$status" = 1 ] && [ "$out" = "$(printf 'eagerdrain: -: %s\nreleased' "$(
  timeout 10 $enter "$root" /eagerdrain /missing 2>&1 | sed 's/.*: //')")" ] ||
  { echo "eagerdrain - < /dev/null in an empty root: status $status, printed: $out"; fail=1; }
exit $fail
