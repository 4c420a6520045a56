#!/usr/bin/env bash
# Uploads the bundled example file to the bundled sandbox service: builds
# both, starts the sandbox on a free loopback port, runs lodestow against it
# and shows the whole run (banner, progress, summary). Each demo starts with
# a fresh progress log.
set -euo pipefail
cd "$(dirname "$0")/.."

echo "Checking the build dependencies (Debian packages)..."
bash scripts/install-deps.sh
echo "Configuring a release build in build/..."
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
echo "Building lodestow and the sandbox service..."
cmake --build build -j"$(nproc)" --target lodestow lodestow-sandbox lodestow_man
echo "Starting the sandbox service..."

work=$(mktemp -d)
sandbox_pid=""
cleanup() {
  [ -n "$sandbox_pid" ] && kill "$sandbox_pid" 2>/dev/null && wait "$sandbox_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

build/sandbox/lodestow-sandbox --port 0 --port-file "$work/port" --record "$work/received.jsonl" \
  >"$work/sandbox.out" 2>&1 &
sandbox_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
port=$(cat "$work/port")

mkdir -p build/demo
rm -f build/demo/scm_data.csv.log
echo "Sandbox service listening on 127.0.0.1:$port (demo token sandbox-uat-token-0001)"
build/src/lodestow --csv examples/scm_data.csv --logfile build/demo/scm_data.csv.log \
  --server "http://127.0.0.1:$port" --token sandbox-uat-token-0001 "$@"
echo "The sandbox recorded $(grep -c '"items"' "$work/received.jsonl") batches; progress log: build/demo/scm_data.csv.log"
