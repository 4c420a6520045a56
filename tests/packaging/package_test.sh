#!/usr/bin/env bash
# Builds the Debian package from the build tree with CPack, unpacks it into
# a scratch root (dpkg -x) and runs the installed program: what a user gets
# from `sudo apt install ./lodestow_<version>_amd64.deb`.
# Usage: package_test.sh BUILD_DIR VERSION
set -euo pipefail
build=$1 version=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

if ! (cd "$scratch" && cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/out") >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log"
  exit 1
fi
package="$scratch/out/lodestow_${version}_$(dpkg --print-architecture).deb"
[ -f "$package" ] || { echo "no $package:"; ls "$scratch/out"; exit 1; }

depends=$(dpkg-deb --field "$package" Depends)
for library in libcurl libssl libfmt; do
  grep -q "$library" <<<"$depends" || { echo "Depends lacks $library: $depends"; exit 1; }
done

root="$scratch/root"
dpkg -x "$package" "$root"
for file in usr/bin/lodestow usr/share/man/man1/lodestow.1.gz usr/share/bash-completion/completions/lodestow \
  usr/share/zsh/vendor-completions/_lodestow usr/share/doc/lodestow/README.md \
  usr/share/doc/lodestow/examples/cron/lodestow.crontab \
  usr/share/doc/lodestow/examples/systemd/lodestow-nightly.service \
  usr/share/doc/lodestow/examples/systemd/lodestow-nightly.timer; do
  [ -f "$root/$file" ] || { echo "the package lacks /$file"; exit 1; }
done
unexpected=$(cd "$root" && find . -type f | grep -E 'sandbox|test|bench' || true)
[ -z "$unexpected" ] || { echo "the package holds what it should not: $unexpected"; exit 1; }

first_line=$("$root/usr/bin/lodestow" --version | head -n 1)
[ "$first_line" = "Lodestow v$version" ] || { echo "--version says: $first_line"; exit 1; }
"$root/usr/bin/lodestow" --version | sed -n 2p | grep -qE '^libcurl/[0-9.]+.* OpenSSL/[0-9]' ||
  { echo "--version lacks the libraries:"; "$root/usr/bin/lodestow" --version; exit 1; }
"$root/usr/bin/lodestow" --help | grep -q -- '--csv' || { echo "--help lacks --csv"; exit 1; }
gzip -dc "$root/usr/share/man/man1/lodestow.1.gz" | grep -q '^\.TH LODESTOW 1' || { echo "the man page is not one"; exit 1; }
echo "$(basename "$package") installs a working lodestow (Depends: $depends)."
