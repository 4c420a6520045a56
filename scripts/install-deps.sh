#!/usr/bin/env bash
# Installs every package the project builds, tests and fuzzes with, from
# Debian's archive. Safe to run again: packages already present are kept.
set -euo pipefail

packages=(
  cmake g++ make pkg-config
  libcli11-dev
  libcurl4-openssl-dev
  nlohmann-json3-dev
  libfmt-dev
  libcpp-httplib-dev
  libssl-dev
  libgtest-dev
  clang-14 libfuzzer-14-dev libclang-rt-14-dev
  curl time
  dpkg-dev gzip bash-completion
  nginx-light
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "All dependencies are installed."
  exit 0
fi

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
