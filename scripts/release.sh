#!/usr/bin/env bash
# Makes the release artifacts of both architectures in dist/:
#
#   hostagent-VERSION-linux-x86_64.tar.gz   hostagent_VERSION_amd64.deb   hostagent-VERSION-1.x86_64.rpm
#   hostagent-VERSION-linux-aarch64.tar.gz  hostagent_VERSION_arm64.deb   hostagent-VERSION-1.aarch64.rpm
#   hostctl-VERSION-linux-x86_64.tar.gz     hostctl_VERSION_amd64.deb     hostctl-VERSION-1.x86_64.rpm
#   hostctl-VERSION-linux-aarch64.tar.gz    hostctl_VERSION_arm64.deb     hostctl-VERSION-1.aarch64.rpm
#   SHA256SUMS
#
#   bash scripts/release.sh            builds both static agents and consoles, then packs them
#   bash scripts/release.sh --x86_64 FILE --aarch64 FILE \
#       [--x86_64-console FILE --aarch64-console FILE]   packs these prebuilt programs instead
#   bash scripts/release.sh ... --no-lint    leaves lintian and rpmlint to the caller (CI runs
#                                            tests/packaging/test_artifacts.py, which runs both)
#
# VERSION is the one in CMakeLists.txt's project(). The programs not given are built as the
# tests build them (RelWithDebInfo, stripped when packed) in build-release-x86_64/ (natively)
# and build-release-aarch64/ (with cmake/toolchains/aarch64-linux-gnu.cmake), linked statically;
# lintian then checks the .debs and rpmlint the .rpms (with packaging/rpmlint.toml: each message
# it filters is explained in packaging/README.md). A release comes from a committed tree:
# uncommitted changes stop it.
set -euo pipefail

me=release.sh
cd "$(dirname "$0")/.."
root=$(pwd)
started=$(date +%s)

die() {
  echo "$me: $*" >&2
  exit 1
}

declare -A prebuilt=() consoles=()
lint=1
while (($#)); do
  case "$1" in
    --no-lint)
      lint=0
      shift
      ;;
    --x86_64 | --aarch64)
      (($# >= 2)) || die "$1 needs the path of a built agent"
      [[ -f "$2" ]] || die "no agent at $2"
      prebuilt[${1#--}]=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
      shift 2
      ;;
    --x86_64-console | --aarch64-console)
      (($# >= 2)) || die "$1 needs the path of a built console"
      [[ -f "$2" ]] || die "no console at $2"
      arch=${1#--}
      consoles[${arch%-console}]=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
      shift 2
      ;;
    *) die "unknown argument: $1 (see the comment at the top of scripts/release.sh)" ;;
  esac
done

# --- what is released ---------------------------------------------------------------------------
version=$(sed -nE 's/^[[:space:]]*project[[:space:]]*\([[:space:]]*hostagent[[:space:]].*VERSION[[:space:]]+([^[:space:])]+).*/\1/p' \
  CMakeLists.txt | head -1)
[[ -n "$version" ]] ||
  die "CMakeLists.txt gives no version: write it as project(hostagent VERSION X.Y.Z LANGUAGES C CXX)"
[[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] ||
  die "the version in CMakeLists.txt, '$version', is not X.Y.Z"

git rev-parse --is-inside-work-tree >/dev/null 2>&1 ||
  die "$root is not a git checkout; a release is made from committed sources"
changes=$(git status --porcelain --untracked-files=normal)
if [[ -n "$changes" ]]; then
  count=$(wc -l <<<"$changes")
  first=$(head -1 <<<"$changes" | cut -c4-)
  die "the work tree is not clean ($count uncommitted or untracked paths, first $first): commit or stash them, then run again"
fi

logged=$(sed -nE '1s/^hostagent \(([^)]*)\).*/\1/p' packaging/changelog)
[[ "$logged" == "$version" ]] ||
  die "packaging/changelog's latest entry is '${logged}', not $version: add an entry for $version"

# --- tools --------------------------------------------------------------------------------------
missing=()
need() {
  command -v "$1" >/dev/null 2>&1 || missing+=("$1 (Debian package $2)")
}
# $1: a file the build links, $2: the Debian package that holds it.
need_file() {
  [[ -f "$1" ]] || missing+=("$1 (Debian package $2)")
}
need lintian lintian
need rpmlint rpmlint
need sha256sum coreutils
if [[ -z "${prebuilt[x86_64]:-}" || -z "${prebuilt[aarch64]:-}" ||
  -z "${consoles[x86_64]:-}" || -z "${consoles[aarch64]:-}" ]]; then
  need cmake cmake
  if [[ -z "${prebuilt[x86_64]:-}" || -z "${consoles[x86_64]:-}" ]]; then
    need g++ g++
    need_file /usr/lib/x86_64-linux-gnu/libssl.a libssl-dev
  fi
  if [[ -z "${prebuilt[aarch64]:-}" || -z "${consoles[aarch64]:-}" ]]; then
    need aarch64-linux-gnu-g++ g++-aarch64-linux-gnu
    need_file /usr/lib/aarch64-linux-gnu/libssl.a libssl-dev:arm64
  fi
fi
if ((${#missing[@]})); then
  die "missing $(printf '%s, ' "${missing[@]}" | sed 's/, $//'); bash scripts/deps.sh installs them"
fi

export SOURCE_DATE_EPOCH
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)

# --- the programs -------------------------------------------------------------------------------
# $1: architecture, $2: the target (hostagent or hostctl), then the extra configure arguments.
# Prints the program's path.
build() {
  local arch=$1 target=$2 dir=build-release-$1
  shift 2
  local launcher=()
  if command -v ccache >/dev/null 2>&1; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
  local log=$dir/release-build.log
  echo "$me: building the $arch $target in $dir/" >&2
  mkdir -p "$dir"
  cmake -S . -B "$dir" --no-warn-unused-cli -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DHOSTAGENT_TESTS=OFF -DHOSTAGENT_STATIC=ON "${launcher[@]}" "$@" >>"$log" 2>&1 ||
    die "configuring $dir failed; see $log"
  nice -n 10 cmake --build "$dir" -j"$(nproc)" --target "$target" >>"$log" 2>&1 ||
    die "building the $arch $target failed; see $log"
  echo "$root/$dir/bin/$target"
}

toolchain=cmake/toolchains/aarch64-linux-gnu.cmake
for arch in x86_64 aarch64; do
  extra=()
  if [[ $arch == aarch64 ]]; then
    [[ -f "$toolchain" ]] || die "$toolchain is missing"
    extra=(--toolchain "$toolchain")
    # The console's HTTP parser for arm64, from Debian's archive.
    mapfile -t parser < <(bash scripts/http_parser_arm64.sh build-release-aarch64/_deps/http-parser)
    ((${#parser[@]} == 2)) || die "cannot unpack the arm64 HTTP parser"
    extra+=("${parser[@]}")
  fi
  if [[ -z "${prebuilt[$arch]:-}" ]]; then
    prebuilt[$arch]=$(build "$arch" hostagent "${extra[@]}")
  fi
  if [[ -z "${consoles[$arch]:-}" ]]; then
    consoles[$arch]=$(build "$arch" hostctl "${extra[@]}")
  fi
done

# --- the artifacts ------------------------------------------------------------------------------
mkdir -p dist
rm -f dist/hostagent-*.tar.gz dist/hostagent_*.deb dist/hostagent-*.rpm dist/SHA256SUMS \
  dist/hostctl-*.tar.gz dist/hostctl_*.deb dist/hostctl-*.rpm
made=()
for arch in x86_64 aarch64; do
  while IFS= read -r file; do
    made+=("$file")
  done < <(bash scripts/package.sh --version "$version" --arch "$arch" \
    --agent "${prebuilt[$arch]}" --console "${consoles[$arch]}" --out dist)
done

for deb in dist/hostagent_"$version"_*.deb dist/hostctl_"$version"_*.deb; do
  ((lint)) || break
  if ! said=$(lintian --fail-on error,warning "$deb" 2>&1); then
    grep -v '^running with root privileges' <<<"$said" >&2 || true
    die "lintian rejects $deb"
  fi
done
for rpm in dist/hostagent-"$version"-1.*.rpm dist/hostctl-"$version"-1.*.rpm; do
  ((lint)) || break
  if ! said=$(rpmlint --config packaging/rpmlint.toml "$rpm" 2>&1) ||
    grep -Eq '^[^ ]+: [EW]: ' <<<"$said"; then
    echo "$said" >&2
    die "rpmlint rejects $rpm"
  fi
done

(cd dist && sha256sum "${made[@]##*/}" >SHA256SUMS)
printf '%s\n' "${made[@]}" "$root/dist/SHA256SUMS"
echo "$me: hostagent and hostctl $version released in $(($(date +%s) - started)) s" >&2
