#!/bin/sh
# lintian finds nothing to say, down to its pedantic and informational
# tags, in the package that cpack makes; overrides that give their reason
# are allowed.
#   lintian_check.sh CPACK BUILD_DIR VERSION
set -eu
cpack=$1 build=$2 version=$3
command -v lintian >/dev/null || {
  echo "lintian is not installed (apt-get install lintian); skipped"; exit 77; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

"$cpack" -G DEB -B "$tmp" --config "$build/CPackConfig.cmake" >/dev/null
# lintian warns about running as root, which is all that CI has.
lintian --allow-root --fail-on error,warning,info,pedantic --pedantic \
  --display-info --info \
  "$tmp/eagerread_${version}_amd64.deb"
