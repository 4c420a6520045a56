#!/usr/bin/env bash
# Builds the Debian package lodestow_<version>-1_<architecture>.deb in the
# repository's top folder: the program in /usr/bin, its man page, bash and
# zsh completion, and the README with the cron and systemd examples, the
# copyright file and the package's changelog under /usr/share/doc/lodestow/.
# Install it with
#   sudo apt install ./lodestow_<version>-1_amd64.deb
set -euo pipefail
cd "$(dirname "$0")/.."

echo "Checking the build dependencies (Debian packages)..."
bash scripts/install-deps.sh
echo "Configuring a release build in build-package/..."
cmake -S . -B build-package -DCMAKE_BUILD_TYPE=Release -DLODESTOW_TESTS=OFF -DLODESTOW_BENCH=OFF >/dev/null
echo "Building lodestow and its man page..."
cmake --build build-package -j"$(nproc)" --target lodestow lodestow_man
rm -f build-package/lodestow_*.deb
echo "Packaging with CPack..."
(cd build-package && cpack -G DEB >cpack.log 2>&1) || { cat build-package/cpack.log; exit 1; }
package=$(ls build-package/lodestow_*.deb)
cp "$package" .
echo "Built $(basename "$package"):"
dpkg-deb --field "$(basename "$package")" Package Version Architecture Depends
