#!/usr/bin/env bash
# Unpacks Debian's HTTP parser for arm64 (header and static archive) under DIR, for a cross
# build of the console, unless it is there already. Its -dev package cannot be installed beside
# the host's (both own /usr/include/http_parser.h), so the package is fetched from the archive as
# it is and unpacked; only the header and the static archive are used.
#
#   bash scripts/http_parser_arm64.sh DIR
#
# Prints the two CMake settings that point a build at it.
set -euo pipefail
dir=${1:?usage: http_parser_arm64.sh DIR}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
if [[ ! -f $dir/usr/lib/aarch64-linux-gnu/libhttp_parser.a ]]; then
  fetch=$(mktemp -d /tmp/hostagent-http-parser.XXXXXX)
  if ! (cd "$fetch" && apt-get download libhttp-parser-dev:arm64 >/dev/null 2>&1); then
    echo "http_parser_arm64.sh: apt-get could not download libhttp-parser-dev:arm64" >&2
    rm -rf "$fetch"
    exit 1
  fi
  find "$dir" -mindepth 1 -delete
  dpkg-deb -x "$fetch"/libhttp-parser-dev_*_arm64.deb "$dir"
  rm -rf "$fetch"
fi
echo "-DHTTP_PARSER_INCLUDE_DIR=$dir/usr/include"
echo "-DHTTP_PARSER_LIBRARY=$dir/usr/lib/aarch64-linux-gnu/libhttp_parser.a"
