#!/usr/bin/env bash
# Packs one prebuilt agent, and with --console the prebuilt console, as the three release
# artifacts of their architecture each:
#
#   scripts/package.sh --version 0.1.0 --arch x86_64 --agent build-release-x86_64/bin/hostagent \
#                      [--console build-release-x86_64/bin/hostctl] --out dist
#
# writes dist/hostagent-0.1.0-linux-x86_64.tar.gz, dist/hostagent_0.1.0_amd64.deb and
# dist/hostagent-0.1.0-1.x86_64.rpm, and the same three of hostctl (--arch aarch64:
# ...-linux-aarch64.tar.gz, _arm64.deb, .aarch64.rpm). Each program must be a static executable
# for that architecture, since the packages declare no library dependencies. SOURCE_DATE_EPOCH,
# when set, stamps every file.
set -euo pipefail

me=package.sh
root=$(cd "$(dirname "$0")/.." && pwd)
pkgdir=$root/packaging

die() {
  echo "$me: $*" >&2
  exit 1
}

version='' arch='' agent='' console='' out=''
while (($#)); do
  case "$1" in
    --version | --arch | --agent | --console | --out)
      (($# >= 2)) || die "$1 needs a value"
      declare "${1#--}=$2"
      shift 2
      ;;
    *) die "unknown argument: $1 (see the comment at the top of scripts/package.sh)" ;;
  esac
done
[[ -n "$version" && -n "$arch" && -n "$agent" && -n "$out" ]] ||
  die "usage: scripts/package.sh --version X.Y.Z --arch x86_64|aarch64 --agent FILE [--console FILE] --out DIR"
[[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || die "version '$version' is not X.Y.Z"

case "$arch" in
  x86_64 | amd64)
    arch=x86_64 debarch=amd64 triplet=x86_64-linux-gnu machine='Advanced Micro Devices X86-64'
    ;;
  aarch64 | arm64)
    arch=aarch64 debarch=arm64 triplet=aarch64-linux-gnu machine=AArch64
    ;;
  *) die "architecture '$arch' is neither x86_64 nor aarch64" ;;
esac

# Every tool first, so a machine that lacks several hears of all of them on one line.
missing=()
need() {
  command -v "$1" >/dev/null 2>&1 || missing+=("$1 (Debian package $2)")
}
need dpkg-deb dpkg
need rpmbuild rpm
need readelf binutils
need "$triplet-strip" "binutils-${triplet//_/-}"
need gzip gzip
need tar tar
need md5sum coreutils
if ((${#missing[@]})); then
  die "missing $(printf '%s, ' "${missing[@]}" | sed 's/, $//'); bash scripts/deps.sh installs them"
fi

# $1: what the program is, $2: its path. Stops unless it is a static executable of $arch.
check_static() {
  local what=$1 file=$2 header
  [[ -f "$file" ]] || die "no $what at $file"
  header=$(readelf -hW "$file" 2>/dev/null) || die "$file is not an ELF file"
  grep -Eq "^ *Machine: +$machine\$" <<<"$header" ||
    die "$file is not a $arch executable ($(sed -nE 's/^ *Machine: +//p' <<<"$header"))"
  if readelf -lW "$file" | grep -q INTERP || readelf -dW "$file" | grep -q '(NEEDED)'; then
    die "$file is linked dynamically; the packages need a static $what (-DHOSTAGENT_STATIC=ON)"
  fi
}
check_static agent "$agent"
[[ -z "$console" ]] || check_static console "$console"

if [[ -z "${SOURCE_DATE_EPOCH:-}" ]]; then
  SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct 2>/dev/null || date +%s)
fi
export SOURCE_DATE_EPOCH
stamp="@$SOURCE_DATE_EPOCH"

# The project's home, named in the packages' metadata.
homepage=https://hostagent.c-seed-6e2bac2a.example/

umask 022
mkdir -p "$out"
out=$(cd "$out" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Sets every mode and time stamp below $1 the same on every machine.
normalise() {
  find "$1" -type d -exec chmod 0755 {} +
  find "$1" -type f -exec chmod 0644 {} +
  find "$1" -exec touch -h -d "$stamp" {} +
}

# A laid-out .deb tree made ready for its control file: modes and times set, the program
# executable, DEBIAN/ with the md5sums, the conffiles and the maintainer scripts.
# $1: the tree, $2: the program's name, $3: the folder of its conffiles and scripts.
deb_metadata() {
  normalise "$1"
  chmod 0755 "$1/usr/bin/$2"
  mkdir "$1/DEBIAN"
  (cd "$1" && find . -path ./DEBIAN -prune -o -path ./etc -prune -o -type f -printf '%P\0' |
    sort -z | xargs -0 md5sum) >"$1/DEBIAN/md5sums"
  cp "$3/conffiles" "$1/DEBIAN/"
  for script in postinst prerm postrm; do
    install -m 0755 "$3/$script" "$1/DEBIAN/$script"
  done
}

# Builds the .rpm of package $1 from the installed tree $2 with the rpmbuild file $3; the file
# reads its version, tree, changelog and home from the macros $1_version, $1_stage, ...
rpm_build() {
  rpmbuild -bb --quiet --target "$arch-linux" \
    --define "_topdir $work/rpmbuild-$1" \
    --define "_rpmdir $out" \
    --define "_rpmfilename %%{NAME}-%%{VERSION}-%%{RELEASE}.%%{ARCH}.rpm" \
    --define "$1_version $version" \
    --define "$1_stage $2" \
    --define "$1_changelog $work/rpm-changelog" \
    --define "$1_url $homepage" \
    --define "use_source_date_epoch_as_buildtime 1" \
    --define "clamp_mtime_to_source_date_epoch 1" \
    "$3" >"$work/rpmbuild-$1.log" 2>&1 || {
    cat "$work/rpmbuild-$1.log" >&2
    die "rpmbuild failed for $1"
  }
}

# Builds the .deb $2 from the tree $1, whose DEBIAN/control is written.
deb_build() {
  chmod 0644 "$1/DEBIAN/control" "$1/DEBIAN/md5sums" "$1/DEBIAN/conffiles"
  dpkg-deb --root-owner-group -Zxz --build "$1" "$2" >/dev/null
}

binary=$work/hostagent
"$triplet-strip" --strip-all --remove-section=.comment --remove-section=.note -o "$binary" "$agent"

# --- tar.gz: the files side by side in one top directory -------------------------------------
name=hostagent-$version-linux-$arch
flat=$work/tar/$name
mkdir -p "$flat"
cp "$binary" "$flat/hostagent"
cp "$pkgdir/hostagent.service" "$pkgdir/hostagent.default" "$pkgdir/hostagent.1" \
  "$root/LICENSE" "$flat/"
# The agent's manual is shipped as its README.
cp "$root/docs/agent.md" "$flat/README.md"
normalise "$work/tar"
chmod 0755 "$flat/hostagent"
tar -C "$work/tar" --sort=name --owner=0 --group=0 --numeric-owner --mtime="$stamp" -cf - "$name" |
  gzip -9n >"$out/$name.tar.gz"

# --- the installed tree, shared by the two packages ------------------------------------------
# $1: the tree, $2: where the unit goes ( /lib on Debian's merged layout, /usr/lib on RPM's).
lay_out() {
  local tree=$1 unitdir=$2
  install -D -m 0755 "$binary" "$tree/usr/bin/hostagent"
  install -D -m 0644 "$pkgdir/hostagent.service" "$tree$unitdir/hostagent.service"
  install -D -m 0644 "$pkgdir/hostagent.default" "$tree/etc/default/hostagent"
  install -D -m 0644 "$pkgdir/hostagent.1" "$tree/usr/share/man/man1/hostagent.1"
  gzip -9n "$tree/usr/share/man/man1/hostagent.1"
  install -D -m 0644 "$root/docs/agent.md" "$tree/usr/share/doc/hostagent/README.md"
}

# --- .deb -------------------------------------------------------------------------------------
deb=$work/deb
lay_out "$deb" /lib/systemd/system
install -D -m 0644 "$pkgdir/copyright" "$deb/usr/share/doc/hostagent/copyright"
gzip -9nc "$pkgdir/changelog" >"$deb/usr/share/doc/hostagent/changelog.gz"
install -D -m 0644 "$pkgdir/deb/lintian-overrides" "$deb/usr/share/lintian/overrides/hostagent"
deb_metadata "$deb" hostagent "$pkgdir/deb"
size=$(du -sk --exclude=DEBIAN "$deb" | cut -f1)
{
  echo "Package: hostagent"
  echo "Version: $version"
  echo "Architecture: $debarch"
  echo "Maintainer: hostagent maintainers <maintainers@users.noreply.c-seed-6e2bac2a.example>"
  echo "Installed-Size: $size"
  echo "Section: admin"
  echo "Priority: optional"
  echo "Description: Linux host agent reporting processes and sockets over JSON-RPC"
  sed -e 's/^/ /' "$pkgdir/deb/description"
} >"$deb/DEBIAN/control"
deb_build "$deb" "$out/hostagent_${version}_$debarch.deb"

# --- .rpm -------------------------------------------------------------------------------------
stage=$work/rpm-root
lay_out "$stage" /usr/lib/systemd/system
install -D -m 0644 "$root/LICENSE" "$stage/usr/share/licenses/hostagent/LICENSE"
normalise "$stage"
chmod 0755 "$stage/usr/bin/hostagent"
# The Debian changelog's entries, newest first, as RPM's "* date author - version" blocks.
awk '
  /^[a-z]/ { split($2, v, /[()]/); ver = v[2]; n = 0; next }
  /^  \* / { items[++n] = "- " substr($0, 5); next }
  /^    / { items[n] = items[n] " " substr($0, 5); next }
  /^ -- / {
    sub(/^ -- /, ""); split($0, who, /  /)
    cmd = "date -u -d \"" who[2] "\" \"+%a %b %d %Y\""; cmd | getline day; close(cmd)
    print "* " day " " who[1] " - " ver "-1"
    for (i = 1; i <= n; i++) print items[i]
    print ""
  }
' "$pkgdir/changelog" >"$work/rpm-changelog"
rpm_build hostagent "$stage" "$pkgdir/rpm/hostagent.rpmbuild"

for f in "$name.tar.gz" "hostagent_${version}_$debarch.deb" "hostagent-$version-1.$arch.rpm"; do
  [[ -s "$out/$f" ]] || die "$f was not made"
  echo "$out/$f"
done

[[ -n "$console" ]] || exit 0

# --- the console: hostctl, with its hub as a service ---------------------------------------
ctldir=$pkgdir/hostctl
ctl=$work/hostctl
"$triplet-strip" --strip-all --remove-section=.comment --remove-section=.note -o "$ctl" "$console"

ctlname=hostctl-$version-linux-$arch
flat=$work/ctl-tar/$ctlname
mkdir -p "$flat"
cp "$ctl" "$flat/hostctl"
cp "$ctldir/hostctl-serve.service" "$ctldir/hostctl.default" "$ctldir/hostctl.1" \
  "$ctldir/hostctl.bash-completion" "$root/tools/hostctl/README.md" "$root/LICENSE" "$flat/"
normalise "$work/ctl-tar"
chmod 0755 "$flat/hostctl"
tar -C "$work/ctl-tar" --sort=name --owner=0 --group=0 --numeric-owner --mtime="$stamp" \
  -cf - "$ctlname" | gzip -9n >"$out/$ctlname.tar.gz"

# $1: the tree, $2: where the unit goes.
lay_out_console() {
  local tree=$1 unitdir=$2
  install -D -m 0755 "$ctl" "$tree/usr/bin/hostctl"
  install -D -m 0644 "$ctldir/hostctl-serve.service" "$tree$unitdir/hostctl-serve.service"
  install -D -m 0644 "$ctldir/hostctl.default" "$tree/etc/default/hostctl"
  install -D -m 0644 "$ctldir/hostctl.1" "$tree/usr/share/man/man1/hostctl.1"
  gzip -9n "$tree/usr/share/man/man1/hostctl.1"
  install -D -m 0644 "$ctldir/hostctl.bash-completion" \
    "$tree/usr/share/bash-completion/completions/hostctl"
  install -D -m 0644 "$root/tools/hostctl/README.md" "$tree/usr/share/doc/hostctl/README.md"
}

deb=$work/ctl-deb
lay_out_console "$deb" /lib/systemd/system
install -D -m 0644 "$pkgdir/copyright" "$deb/usr/share/doc/hostctl/copyright"
sed -E 's/^hostagent \(/hostctl (/' "$pkgdir/changelog" | gzip -9n >"$deb/usr/share/doc/hostctl/changelog.gz"
install -D -m 0644 "$ctldir/deb/lintian-overrides" "$deb/usr/share/lintian/overrides/hostctl"
deb_metadata "$deb" hostctl "$ctldir/deb"
size=$(du -sk --exclude=DEBIAN "$deb" | cut -f1)
{
  echo "Package: hostctl"
  echo "Version: $version"
  echo "Architecture: $debarch"
  echo "Maintainer: hostagent maintainers <maintainers@users.noreply.c-seed-6e2bac2a.example>"
  echo "Installed-Size: $size"
  # useradd and groupadd, for the hub's account.
  echo "Depends: passwd"
  echo "Section: admin"
  echo "Priority: optional"
  echo "Homepage: $homepage"
  echo "Description: operator console and hub for hostagent agents"
  sed -e 's/^/ /' "$ctldir/deb/description"
} >"$deb/DEBIAN/control"
deb_build "$deb" "$out/hostctl_${version}_$debarch.deb"

stage=$work/ctl-rpm-root
lay_out_console "$stage" /usr/lib/systemd/system
install -D -m 0644 "$root/LICENSE" "$stage/usr/share/licenses/hostctl/LICENSE"
normalise "$stage"
chmod 0755 "$stage/usr/bin/hostctl"
rpm_build hostctl "$stage" "$ctldir/rpm/hostctl.rpmbuild"

for f in "$ctlname.tar.gz" "hostctl_${version}_$debarch.deb" "hostctl-$version-1.$arch.rpm"; do
  [[ -s "$out/$f" ]] || die "$f was not made"
  echo "$out/$f"
done
