#!/usr/bin/env bash
# Builds the Debian package lodestow_<version>_<architecture>.deb in the
# repository's top folder: the program in /usr/bin, its man page, bash and
# zsh completion, and the README with the cron and systemd examples under
# /usr/share/doc/lodestow/. Install it with
#   sudo apt install ./lodestow_<version>_amd64.deb
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh >/dev/null
cmake -S . -B build-package -DCMAKE_BUILD_TYPE=Release -DLODESTOW_TESTS=OFF -DLODESTOW_BENCH=OFF >/dev/null
cmake --build build-package -j"$(nproc)" --target lodestow lodestow_man >/dev/null
rm -f build-package/lodestow_*.deb
(cd build-package && cpack -G DEB >cpack.log 2>&1) || { cat build-package/cpack.log; exit 1; }
package=$(ls build-package/lodestow_*.deb)
cp "$package" .
echo "Built $(basename "$package"):"
dpkg-deb --field "$(basename "$package")" Package Version Architecture Depends
