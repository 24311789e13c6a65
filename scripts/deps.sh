#!/usr/bin/env bash
# Installs, with apt-get, whatever the build and the tests need and this machine lacks.
set -euo pipefail

need=()
for pkg in cmake g++ make libgtest-dev libgmock-dev libbenchmark-dev python3 python3-psutil \
    python3-pylsp-jsonrpc iproute2 nftables procps util-linux clang-14 libclang-rt-14-dev libfuzzer-14-dev \
    libssl-dev openssl; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
# The release: the aarch64 cross toolchain, the .rpm and .deb tools and lintian.
for pkg in g++-aarch64-linux-gnu binutils-aarch64-linux-gnu rpm rpm2cpio lintian; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
for pkg in "$@"; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
if ((${#need[@]})); then
  echo "installing: ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${need[@]}"
fi
