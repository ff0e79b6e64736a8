#!/bin/sh
# cpack makes eagerread_VERSION_amd64.deb, with the right fields and
# files, the notices of the C library a static binary carries, and the
# binary taken out of it works. Nothing is installed into the machine.
#   package_check.sh CPACK BUILD_DIR VERSION LINKAGE LIBC
set -eu
cpack=$1 build=$2 version=$3 linkage=$4 libc=$5
command -v dpkg-deb >/dev/null || { echo "no dpkg-deb here"; exit 77; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

"$cpack" -G DEB -B "$tmp/out" --config "$build/CPackConfig.cmake" >/dev/null
deb=$tmp/out/eagerread_${version}_amd64.deb
[ -f "$deb" ] || { echo "no $deb"; ls "$tmp/out"; exit 1; }

fail=0
for field in Package:eagerread Version:$version Architecture:amd64 Section:utils; do
  name=${field%%:*} want=${field#*:}
  got=$(dpkg-deb -f "$deb" "$name")
  [ "$got" = "$want" ] || { echo "$name is '$got', not '$want'"; fail=1; }
done
[ -n "$(dpkg-deb -f "$deb" Maintainer)" ] || { echo "no Maintainer"; fail=1; }
[ "$(dpkg-deb -f "$deb" Description | wc -l)" -gt 1 ] ||
  { echo "no long description"; fail=1; }

dpkg-deb -c "$deb" > "$tmp/list"
for f in ./usr/bin/eagerread ./usr/share/man/man1/eagerread.1.gz \
         ./usr/bin/eagerdrain ./usr/share/man/man1/eagerdrain.1.gz \
         ./usr/share/doc/eagerread/README.md.gz ./usr/share/doc/eagerread/guide.md.gz \
         ./usr/share/doc/eagerread/copyright \
         ./usr/share/doc/eagerread/changelog.gz; do
  grep -q " $f\$" "$tmp/list" || { echo "not in the package: $f"; fail=1; }
done

dpkg-deb -x "$deb" "$tmp/root"
doc=$tmp/root/usr/share/doc/eagerread
head -n 1 "$doc/copyright" | grep -q '^Format: ' ||
  { echo "copyright is not in Debian's machine-readable format"; fail=1; }
grep -q '^License: Expat$' "$doc/copyright" || { echo "copyright names no Expat"; fail=1; }
built_using=$(dpkg-deb -f "$deb" Built-Using)
case $linkage-$libc in
  static-musl)
    # musl asks that its copyright and permission notices go with every copy.
    grep -q '^Files: musl/\*$' "$doc/copyright" && grep -q '^License: MIT$' "$doc/copyright" &&
      grep -q 'Permission is hereby granted' "$doc/copyright" ||
      { echo "copyright carries no notice of musl"; fail=1; } ;;
  static-glibc)
    grep -q '^License: LGPL-2.1+$' "$doc/copyright" ||
      { echo "copyright carries no notice of glibc"; fail=1; }
    case $built_using in
      "glibc (= "*) ;;
      *) echo "Built-Using is '$built_using', not glibc's source"; fail=1 ;;
    esac ;;
esac
[ "$linkage-$libc" = static-glibc ] || [ -z "$built_using" ] ||
  { echo "Built-Using is '$built_using' in a $linkage $libc build"; fail=1; }
# Debian Policy 12.3: documents larger than 4 KiB are compressed.
for f in "$doc"/*; do
  case $f in *.gz | */copyright) continue ;; esac
  [ "$(wc -c < "$f")" -le 4096 ] || { echo "not compressed, and over 4 KiB: $f"; fail=1; }
done
gzip -dc "$doc/changelog.gz" | head -n 1 | grep -qF "eagerread ($version)" ||
  { echo "the changelog's newest entry is not $version"; fail=1; }
printf 'packaged\n' > "$tmp/input"
out=$(timeout 10 "$tmp/root/usr/bin/eagerread" "$tmp/input")
[ "$out" = packaged ] || { echo "packaged binary printed: $out"; fail=1; }
out=$(timeout 10 "$tmp/root/usr/bin/eagerdrain" "$tmp/input")
[ "$out" = packaged ] || { echo "packaged eagerdrain printed: $out"; fail=1; }
exit $fail
