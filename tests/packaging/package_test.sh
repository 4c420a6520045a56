#!/usr/bin/env bash
# Builds the Debian package from the build tree with CPack, unpacks it into
# a scratch root (dpkg -x) and runs the installed program: what a user gets
# from `sudo apt install ./lodestow_<version>-1_amd64.deb`.
# It holds what Debian's checks (lintian) ask of a package: the copyright
# file, the package's changelog, and a description of lines that fit 80
# columns.
# Usage: package_test.sh BUILD_DIR VERSION DEBIAN_RELEASE
set -euo pipefail
build=$1 version=$2 debian_version=$2-$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

if ! (cd "$scratch" && cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/out") >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log"
  exit 1
fi
package="$scratch/out/lodestow_${debian_version}_$(dpkg --print-architecture).deb"
[ -f "$package" ] || { echo "no $package:"; ls "$scratch/out"; exit 1; }

depends=$(dpkg-deb --field "$package" Depends)
for library in libcurl libssl libfmt; do
  grep -q "$library" <<<"$depends" || { echo "Depends lacks $library: $depends"; exit 1; }
done

root="$scratch/root"
dpkg -x "$package" "$root"
for file in usr/bin/lodestow usr/share/man/man1/lodestow.1.gz usr/share/bash-completion/completions/lodestow \
  usr/share/zsh/vendor-completions/_lodestow usr/share/doc/lodestow/README.md usr/share/doc/lodestow/doc/user-guide.md \
  usr/share/doc/lodestow/copyright usr/share/doc/lodestow/changelog.Debian.gz usr/share/lintian/overrides/lodestow \
  usr/share/doc/lodestow/examples/cron/lodestow.crontab \
  usr/share/doc/lodestow/examples/systemd/lodestow-nightly.service \
  usr/share/doc/lodestow/examples/systemd/lodestow-nightly.timer; do
  [ -f "$root/$file" ] || { echo "the package lacks /$file"; exit 1; }
done
unexpected=$(cd "$root" && find . -type f | grep -E 'sandbox|test|bench' || true)
[ -z "$unexpected" ] || { echo "the package holds what it should not: $unexpected"; exit 1; }
[ "$(dpkg-deb --field "$package" Version)" = "$debian_version" ] ||
  { echo "Version: $(dpkg-deb --field "$package" Version), not $debian_version"; exit 1; }

# The description: a synopsis, then lines of at most 80 columns, and no
# stray ";" where two strings were joined as a list.
description=$(dpkg-deb --field "$package" Description)
long_lines=$(awk 'length > 80' <<<"$description")
[ -z "$long_lines" ] || { echo "description lines over 80 columns: $long_lines"; exit 1; }
! grep -q ';' <<<"$description" || { echo "a stray ';' in the description: $description"; exit 1; }
[ "$(wc -l <<<"$description")" -gt 2 ] || { echo "no extended description: $description"; exit 1; }

# The copyright file in the machine-readable format; the changelog under
# Debian's name for a package's changelog, compressed without a time stamp,
# its latest entry the package's version.
doc="$root/usr/share/doc/lodestow"
head -n 1 "$doc/copyright" | grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/$' ||
  { echo "the copyright file is not machine-readable:"; head -n 3 "$doc/copyright"; exit 1; }
grep -q '^Copyright: ' "$doc/copyright" || { echo "the copyright file names no copyright"; exit 1; }
changelog_head=$(gzip -dc "$doc/changelog.Debian.gz" | head -n 1)
[[ "$changelog_head" == "lodestow ($debian_version) "* ]] ||
  { echo "the changelog's latest entry is not $debian_version: $changelog_head"; exit 1; }
[ "$(od -An -tu4 -j4 -N4 "$doc/changelog.Debian.gz" | tr -d ' ')" = 0 ] ||
  { echo "changelog.Debian.gz holds a time stamp"; exit 1; }

first_line=$("$root/usr/bin/lodestow" --version | head -n 1)
[ "$first_line" = "Lodestow v$version" ] || { echo "--version says: $first_line"; exit 1; }
"$root/usr/bin/lodestow" --version | sed -n 2p | grep -qE '^libcurl/[0-9.]+.* OpenSSL/[0-9]' ||
  { echo "--version lacks the libraries:"; "$root/usr/bin/lodestow" --version; exit 1; }
"$root/usr/bin/lodestow" --help | grep -q -- '--csv' || { echo "--help lacks --csv"; exit 1; }
gzip -dc "$root/usr/share/man/man1/lodestow.1.gz" | grep -q '^\.TH LODESTOW 1' || { echo "the man page is not one"; exit 1; }
echo "$(basename "$package") installs a working lodestow (Depends: $depends)."
