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
# The demo (scripts/demo.sh) leaves a release build in build/: packaging
# reuses it, so only what changed since is compiled. Without one, a build of
# the program alone is made in build-package/.
if grep -qs '^CMAKE_BUILD_TYPE:STRING=Release$' build/CMakeCache.txt; then
  tree=build
  echo "Reusing the release build in build/..."
  cmake -S . -B build -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >/dev/null
else
  tree=build-package
  echo "Configuring a release build in build-package/..."
  cmake -S . -B build-package -DCMAKE_BUILD_TYPE=Release -DLODESTOW_TESTS=OFF -DLODESTOW_BENCH=OFF \
    -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >/dev/null
fi
echo "Building lodestow and its man page..."
cmake --build "$tree" -j"$(nproc)" --target lodestow lodestow_man
# CPack installs from the tree; the package holds the program, its man page
# and files of the source tree only (cmake/packaging.cmake), so the tests and
# benchmarks of a full tree are not built for it (the install step skips
# building everything: CMAKE_SKIP_INSTALL_ALL_DEPENDENCY).
out="$tree/package"
rm -rf "$out"
mkdir -p "$out"
echo "Packaging with CPack..."
(cd "$out" && cpack --config ../CPackConfig.cmake -G DEB -B . >cpack.log 2>&1) ||
  { cat "$out/cpack.log"; exit 1; }
package=$(ls "$out"/lodestow_*.deb)
cp "$package" .
echo "Built $(basename "$package"):"
dpkg-deb --field "$(basename "$package")" Package Version Architecture Depends
