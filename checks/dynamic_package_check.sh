#!/bin/sh
# The Debian package of a dynamically linked eagerread depends on the C
# library it needs, as dpkg-shlibdeps names it, and lintian finds nothing
# in it, its hardening included; where dpkg-shlibdeps is
# missing, cpack fails and names dpkg-dev rather than make a package that
# depends on nothing.
#   dynamic_package_check.sh SOURCE_DIR CMAKE CPACK
set -eu
src=$1 cmake=$2 cpack=$3
command -v dpkg-deb >/dev/null || { echo "no dpkg-deb here"; exit 77; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
build=$tmp/build
fail=0

"$cmake" -S "$src" -B "$build" -DBUILD_TESTING=OFF -DEAGERREAD_STATIC=OFF >/dev/null
"$cmake" --build "$build" >/dev/null

# Every program on PATH but dpkg-shlibdeps.
mkdir "$tmp/bin"
old_ifs=$IFS IFS=:
for dir in $PATH; do
  for program in "$dir"/*; do
    name=${program##*/}
    [ "$name" = dpkg-shlibdeps ] || [ -e "$tmp/bin/$name" ] || ln -s "$program" "$tmp/bin/$name"
  done
done
IFS=$old_ifs
status=0
(cd "$build" && PATH=$tmp/bin "$cpack" -G DEB -B "$tmp/without") > "$tmp/without.log" 2>&1 || status=$?
if [ $status = 0 ] || ! grep -q 'apt-get install dpkg-dev' "$tmp/without.log"; then
  echo "cpack without dpkg-shlibdeps ended with $status:"; cat "$tmp/without.log"; fail=1
fi
ls "$tmp/without"/*.deb >/dev/null 2>&1 && { echo "cpack without dpkg-shlibdeps made a package"; fail=1; }

if command -v dpkg-shlibdeps >/dev/null; then
  (cd "$build" && "$cpack" -G DEB -B "$tmp/with") >/dev/null
  depends=$(dpkg-deb -f "$tmp/with"/eagerread_*_amd64.deb Depends)
  case $depends in
    *libc6*) ;;
    *) echo "the dynamic package depends on '$depends', not libc6"; fail=1 ;;
  esac
  # Built with Debian's hardening, it leaves lintian nothing to say either.
  if command -v lintian >/dev/null; then
    lintian --allow-root --fail-on error,warning,info,pedantic --pedantic \
      --display-info --info "$tmp/with"/eagerread_*_amd64.deb || fail=1
  fi
fi
exit $fail
