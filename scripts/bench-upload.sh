#!/usr/bin/env bash
# End-to-end figures for one large upload: a 1,000,000-row CSV file sent by
# the real lodestow to the local sandbox over loopback. Prints the wall time,
# lodestow's user and system CPU time and their sum (the client's CPU), its
# peak resident memory and the rows the sandbox applied.
#
#   scripts/bench-upload.sh
#
# Environment: BUILD_DIR (default: build/ beside scripts/), ROWS (default
# 1000000), TMPDIR (where the scratch folder goes), KEEP_WORK=1 keeps the
# scratch folder (CSV file, progress log, sandbox record, outputs).
# KEY=name renames the key column and uploads with --key name (batches of
# 100 instead of 1000). RESUME=1 uploads the file once untimed, then times a
# second run that resumes from the complete progress log (answer "r");
# with RESUME_KEYS=N as well, the log keeps only its first N keys before the
# second run, as a run killed after them leaves it (its digest file keeps
# every record: those beyond the log's keys do not count), and the second
# run sends the rest again.
#
# Needs the targets bench_validate, lodestow and lodestow-sandbox built, and
# /usr/bin/time and curl (Debian packages "time" and "curl").
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="${BUILD_DIR:-$here/../build}"
rows="${ROWS:-1000000}"
token="sandbox-uat-token-0001"

lodestow="$build/src/lodestow"
sandbox="$build/sandbox/lodestow-sandbox"
generator="$build/bench/bench_validate"

for tool in "$lodestow" "$sandbox" "$generator"; do
  if [[ ! -x "$tool" ]]; then
    echo "missing $tool; build it first:" >&2
    echo "  cmake --build $build -j2 --target bench_validate lodestow lodestow-sandbox" >&2
    exit 2
  fi
done
for tool in /usr/bin/time curl; do
  command -v "$tool" >/dev/null || { echo "missing $tool (apt-get install time curl)" >&2; exit 2; }
done

work="$(mktemp -d "${TMPDIR:-/tmp}/lodestow-bench-upload-XXXXXX")"
sandbox_pid=""

stop_sandbox() {
  [[ -n "$sandbox_pid" ]] || return 0
  if kill -0 "$sandbox_pid" 2>/dev/null; then
    kill -TERM "$sandbox_pid" 2>/dev/null || true
    for _ in $(seq 50); do
      kill -0 "$sandbox_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$sandbox_pid" 2>/dev/null || true
  fi
  wait "$sandbox_pid" 2>/dev/null || true
  sandbox_pid=""
}

cleanup() {
  stop_sandbox
  if [[ "${KEEP_WORK:-0}" == 1 ]]; then
    echo "scratch folder kept: $work"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT

echo "scratch folder:    $work"
csv="$work/upload.csv"
"$generator" --write-only "$csv" --rows "$rows"
key_args=()
if [[ -n "${KEY:-}" ]]; then
  sed -i "1s/^extended_id/$KEY/" "$csv"
  key_args=(--key "$KEY")
fi

"$sandbox" --port 0 --port-file "$work/port" --record "$work/record.jsonl" >"$work/sandbox.out" 2>&1 &
sandbox_pid=$!
for _ in $(seq 100); do
  [[ -s "$work/port" ]] && break
  kill -0 "$sandbox_pid" 2>/dev/null || { echo "the sandbox stopped early:" >&2; cat "$work/sandbox.out" >&2; exit 1; }
  sleep 0.1
done
[[ -s "$work/port" ]] || { echo "the sandbox wrote no port file within 10 s" >&2; exit 1; }
port="$(tr -d '[:space:]' <"$work/port")"
server="http://127.0.0.1:$port"
echo "sandbox:           $server (pid $sandbox_pid)"

# timeout bounds the run should the sandbox stop answering; it wraps time so
# that the memory figure is lodestow's own.
status=0
answer=/dev/null
if [[ "${RESUME:-0}" == 1 ]]; then
  timeout 1800 "$lodestow" --csv "$csv" --server "$server" --token "$token" "${key_args[@]}" \
    </dev/null >"$work/first-run.out" 2>&1 || { echo "the untimed first run failed" >&2; exit 1; }
  if [[ -n "${RESUME_KEYS:-}" ]]; then
    # The log is one line, {"posted_keys": ["k1", "k2", ...]}, and the
    # benchmark's keys hold no ", ".
    awk -v keep="$RESUME_KEYS" 'BEGIN { RS = ", "; ORS = "" }
      NR < keep { print $0 ", " } NR == keep { sub(/"\]\}\n?$/, "\"", $0); print $0 "]}" }' \
      "$csv.log" >"$work/log.cut"
    mv "$work/log.cut" "$csv.log"
  fi
  printf 'r\n' >"$work/answer"
  answer="$work/answer"
fi
timeout 1800 /usr/bin/time -v -o "$work/time.txt" \
  "$lodestow" --csv "$csv" --server "$server" --token "$token" "${key_args[@]}" \
  <"$answer" >"$work/lodestow.out" 2>&1 || status=$?

stats="$(curl -sS --max-time 10 "$server/sandbox/stats" || echo "(no answer)")"
stop_sandbox

field() { sed -n "s/^[[:space:]]*$1: //p" "$work/time.txt"; }
stat_of() { printf '%s' "$stats" | sed -n "s/.*\"$1\":[[:space:]]*\([0-9]*\).*/\1/p"; }

echo "lodestow exit:     $status"
echo "lodestow output (last lines):"
tail -n 4 "$work/lodestow.out" | tr '\r' '\n' | tail -n 4 | sed 's/^/    /'
echo "CSV file:          $(stat -c %s "$csv") bytes, $rows rows"
echo "wall time:         $(field 'Elapsed (wall clock) time (h:mm:ss or m:ss)')"
echo "user / system CPU: $(field 'User time (seconds)') s / $(field 'System time (seconds)') s"
echo "client CPU:        $(awk -v u="$(field 'User time (seconds)')" -v s="$(field 'System time (seconds)')" \
  'BEGIN { printf "%.2f", u + s }') s (user + system)"
echo "peak RSS:          $(field 'Maximum resident set size (kbytes)') KiB"
echo "sandbox stats:     $stats"
echo "rows applied:      $(stat_of applied_items) in $(stat_of applied_batches) batches, $(stat_of dropped_repeats) repeats dropped"
echo "record file:       $(wc -l <"$work/record.jsonl") lines, $(stat -c %s "$work/record.jsonl") bytes"
if [[ -f "$csv.log" ]]; then
  echo "progress log:      $(stat -c %s "$csv.log") bytes"
fi
exit "$status"
