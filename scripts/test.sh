#!/usr/bin/env bash
# Runs every test: the unit and end-to-end suites (and the crash test) in a
# normal build, the same suites again in a build with AddressSanitizer and
# UndefinedBehaviorSanitizer, then each fuzz target for a bounded time.
# Fails when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

bash scripts/install-deps.sh

echo "== Build and test (release)"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

echo "== Build and test (AddressSanitizer + UndefinedBehaviorSanitizer)"
cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DLODESTOW_SANITIZE=ON -DLODESTOW_BENCH=OFF
cmake --build build-sanitize -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-sanitize --output-on-failure -j"$jobs"

echo "== Fuzzing (bounded)"
bash scripts/fuzz.sh "${FUZZ_SECONDS:-20}"
