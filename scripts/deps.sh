#!/usr/bin/env bash
# Installs, with apt-get, whatever the build and the tests need and this machine lacks.
set -euo pipefail

# Installed? A name without an architecture means the machine's own: once a package is installed
# for a second architecture (libssl-dev:arm64), dpkg finds the bare name ambiguous.
installed() {
  if [[ "$1" == *:* ]]; then
    dpkg -s "$1" >/dev/null 2>&1
  else
    dpkg -s "$1:$(dpkg --print-architecture)" >/dev/null 2>&1 || dpkg -s "$1" >/dev/null 2>&1
  fi
}

need=()
for pkg in cmake g++ make libgtest-dev libgmock-dev libbenchmark-dev python3 python3-psutil \
    python3-pylsp-jsonrpc iproute2 nftables procps util-linux clang-14 libclang-rt-14-dev libfuzzer-14-dev \
    libssl-dev openssl libhttp-parser-dev libsqlite3-dev; do
  installed "$pkg" || need+=("$pkg")
done
# The fleet page's browser tests: Debian's chromium driven through chromedriver by selenium.
# The fleet tests of several hubs: Debian's NATS server.
for pkg in chromium chromium-driver python3-selenium nats-server; do
  installed "$pkg" || need+=("$pkg")
done
# The release: the aarch64 cross toolchain with OpenSSL and SQLite for arm64, the .rpm and .deb
# tools, lintian and rpmlint; bash-completion for the completion script's test.
for pkg in g++-aarch64-linux-gnu binutils-aarch64-linux-gnu libssl-dev:arm64 libsqlite3-dev:arm64 \
    rpm rpm2cpio lintian rpmlint bash-completion; do
  installed "$pkg" || need+=("$pkg")
done
for pkg in "$@"; do
  installed "$pkg" || need+=("$pkg")
done
if ((${#need[@]})); then
  echo "installing: ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # A package of another architecture (libssl-dev:arm64 for the aarch64 build) needs that
  # architecture enabled in dpkg (Debian multiarch) before apt-get update lists its packages.
  for pkg in "${need[@]}"; do
    [[ "$pkg" == *:* ]] || continue
    arch=${pkg##*:}
    if [[ "$arch" != "$(dpkg --print-architecture)" ]] &&
      ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
      dpkg --add-architecture "$arch"
    fi
  done
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${need[@]}"
fi
