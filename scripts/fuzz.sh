#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer, UndefinedBehaviorSanitizer)
# in build-fuzz/ and runs each one for a bounded time.
#
#   scripts/fuzz.sh [SECONDS_PER_TARGET]      (default 20)
#
# Each target first runs once over every file in fuzz/regressions/<target>/
# (inputs that once broke it), then fuzzes a copy of fuzz/corpus/<target>/ in
# a temporary folder, so the committed corpus never grows. Exits non-zero
# when any target crashes, leaks, hangs, breaks one of its checks or meets
# undefined behaviour; the input that did it is kept under
# build-fuzz/fuzz-artifacts/<target>/ and printed in base64.
#
# Environment: FUZZ_BUILD_DIR (default <repo>/build-fuzz), FUZZ_CC and
# FUZZ_CXX (default clang-14, clang++-14), FUZZ_JOBS for the build (default 2).
set -euo pipefail

seconds="${1:-20}"
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 [SECONDS_PER_TARGET]" >&2
  exit 2
fi

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${FUZZ_BUILD_DIR:-$root/build-fuzz}"
cc="${FUZZ_CC:-clang-14}"
cxx="${FUZZ_CXX:-clang++-14}"
targets=(fuzz_csv fuzz_progress_log fuzz_upload_answer)

for tool in "$cc" "$cxx"; do
  command -v "$tool" >/dev/null || { echo "fuzz: $tool not found (scripts/install-deps.sh installs it)" >&2; exit 2; }
done

if [ ! -f "$build/CMakeCache.txt" ]; then
  CC="$cc" CXX="$cxx" cmake -S "$root" -B "$build" -DLODESTOW_FUZZ=ON -DLODESTOW_TESTS=OFF \
    -DLODESTOW_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j "${FUZZ_JOBS:-2}" --target "${targets[@]}"

work="$(mktemp -d "${TMPDIR:-/tmp}/lodestow-fuzz.XXXXXX")"
# The targets write each input to a scratch file under TMPDIR. In memory when
# /dev/shm is there: rewriting a small file thousands of times a second on a
# disk file system waits on the disk. A crashing run leaves its scratch
# folder behind, and this one takes it away.
scratch="$work"
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
  scratch="$(mktemp -d /dev/shm/lodestow-fuzz.XXXXXX)"
fi
trap 'rm -rf "$work" "$scratch"' EXIT
export TMPDIR="$scratch"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:print_summary=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

# -close_fd_mask=3 silences the target's own stdout and stderr (the checks
# print a line for every bad file); libFuzzer and the sanitizers keep
# reporting on a copy of stderr.
# -max_len is for fuzzing only: given with input files, it would cut them.
common=(-close_fd_mask=3 -timeout=10 -rss_limit_mb=2048)

show_failure() {  # target, log: the report's start, and its end where the input is
  local target="$1" log="$2"
  echo "fuzz: $target FAILED:"
  local first
  first="$(grep -n -m1 -E 'ERROR:|runtime error:|broken invariant:|deadly signal' "$log" | cut -d: -f1 || true)"
  if [ -n "$first" ]; then
    sed -n "$((first > 3 ? first - 3 : 1)),$((first + 20))p" "$log" | cut -c1-300 | sed 's/^/    /'
    echo "    ..."
  fi
  tail -n 8 "$log" | cut -c1-300 | sed 's/^/    /'
}

keep_inputs() {  # target, artifact folder
  local target="$1" artifacts="$2" kept="$build/fuzz-artifacts/$1" found=0
  for f in "$artifacts"/*; do
    [ -f "$f" ] || continue
    found=1
    mkdir -p "$kept"
    cp "$f" "$kept/"
    echo "fuzz: input kept as $kept/$(basename "$f"); base64:"
    base64 "$f" | sed 's/^/    /'
  done
  [ "$found" -eq 1 ] || echo "fuzz: no input was saved"
}

passed=0
failed=0
for target in "${targets[@]}"; do
  bin="$build/fuzz/$target"
  log="$work/$target.log"
  artifacts="$work/artifacts/$target"
  mkdir -p "$artifacts" "$work/corpus/$target"

  regressions=()
  if [ -d "$root/fuzz/regressions/$target" ]; then
    for f in "$root/fuzz/regressions/$target"/*; do
      [ -f "$f" ] && regressions+=("$f")
    done
  fi
  if [ ${#regressions[@]} -gt 0 ]; then
    if ! "$bin" "${common[@]}" -artifact_prefix="$artifacts/" "${regressions[@]}" >"$log" 2>&1; then
      echo "fuzz: $target fails on an input in fuzz/regressions/$target/"
      show_failure "$target" "$log"
      failed=$((failed + 1))
      continue
    fi
  fi

  cp "$root/fuzz/corpus/$target"/* "$work/corpus/$target/"
  status=0
  "$bin" "${common[@]}" -max_len=4096 -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$artifacts/" \
    "$work/corpus/$target" >"$log" 2>&1 || status=$?
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
  corpus="$(find "$work/corpus/$target" -type f | wc -l)"
  if [ "$status" -ne 0 ]; then
    show_failure "$target" "$log"
    keep_inputs "$target" "$artifacts"
    failed=$((failed + 1))
    continue
  fi
  echo "fuzz: $target: ${runs:-?} executions in ${seconds} s ($(( ${runs:-0} / seconds )) per second)," \
       "${#regressions[@]} regression inputs, corpus ${corpus} inputs"
  passed=$((passed + 1))
done

echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
