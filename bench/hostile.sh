#!/usr/bin/env bash
# Hostile clients against the running service, measured on the binary of this
# tree and, when ZV_BIN_BEFORE names another build, on that one in the same
# run (the reference):
#  (a) resident memory of the service while 500 connections each hold a 1 MiB
#      upload one byte short of its end: unsigned, and with a well-formed but
#      wrong signature (which only the whole check can refuse);
#  (b) how long the service takes to stop (SIGTERM to exit) after one request
#      with a 70 KB header field.
# The last line is the figure.
#
# Settings: BENCH_STALLS (500), BENCH_WORK (work folder), ZV_BUILD_DIR,
# ZV_BIN_BEFORE (a zelvora binary to compare with).
set -euo pipefail
cd "$(dirname "$0")/.."

stalls=${BENCH_STALLS:-500}
work=${BENCH_WORK:-/tmp/zelvora-bench-hostile}
build_dir=${ZV_BUILD_DIR:-build}

scripts/build zelvora zelvora-client bench_api_helper bench_hostile_helper >/dev/null
client=$build_dir/zelvora-client
helper=$build_dir/bench_hostile_helper
mkdir -p "$work"
[[ -d $work/archive ]] || "$build_dir/bench_api_helper" archive "$work/archive" 10
export ZELVORA_API_SECRET=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')

zpid=
cleanup() { [[ -n $zpid ]] && kill "$zpid" 2>/dev/null || true; }
trap cleanup EXIT

# start BIN: a service on the small archive; its pid in $zpid, port in $port.
start() {
  port=$("$build_dir/bench_api_helper" port)
  rm -rf "$work/run"
  mkdir -p "$work/run"
  cat >"$work/run/zelvora.yaml" <<YAML
roots:
  - id: bench
    label: Bench
    path: $work/archive
thumbs_dir: $work/run/onizleme
db_path: $work/run/katalog/zelvora.db
listen: "127.0.0.1:$port"
update:
  enabled: false
YAML
  "$1" -config "$work/run/zelvora.yaml" 2>"$work/run/zelvora.log" &
  zpid=$!
  until "$client" -addr "127.0.0.1:$port" /api/v1/health >/dev/null 2>&1; do sleep 0.2; done
}

stop() {
  kill -TERM "$zpid"
  wait "$zpid" || true
  zpid=
}

rss_mib() { awk '/^VmRSS:/ {printf "%.0f", $2 / 1024}' "/proc/$zpid/status"; }

health() { "$client" -addr "127.0.0.1:$port" /api/v1/health >/dev/null 2>&1 && echo answered || echo "no answer"; }

# stall_rss BIN SIGNED: resident MiB of a fresh service while the uploads stall.
stall_rss() {
  start "$1"
  local idle
  idle=$(rss_mib)
  coproc STALL { "$helper" stall "$port" "$stalls" "$2" 60; }
  local ready
  read -r ready <&"${STALL[0]}"
  # What the kernel still buffers reaches the service over the next moments:
  # wait until its memory has not grown for 3 s.
  local last=0 same=0
  stalled=$(rss_mib)
  while ((same < 6)); do
    sleep 0.5
    last=$stalled
    stalled=$(rss_mib)
    if ((stalled <= last)); then same=$((same + 1)); else same=0; fi
  done
  during=$(health)
  kill "$STALL_PID" 2>/dev/null || true
  wait "$STALL_PID" 2>/dev/null || true
  echo "    idle ${idle} MiB; stalled ${stalled} MiB (${ready#ready } MiB sent); health: $during" >&2
  stop
}

# stop_time: sets took to the seconds from SIGTERM to the exit of the service.
stop_time() {
  local t0 t1
  t0=$(date +%s.%N)
  stop
  t1=$(date +%s.%N)
  took=$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.2f", b - a}')
}

measure() {
  local name=$1 bin=$2
  echo "$name ($bin):" >&2
  stall_rss "$bin" 0
  unsigned=$stalled
  stall_rss "$bin" 1
  fake=$stalled
  start "$bin"
  stop_time
  local idle_down=$took
  start "$bin"
  answer=$("$helper" bighead "$port")
  stop_time
  local down=$took
  echo "    70 KB header field: \"$answer\"; stop took ${down} s (${idle_down} s with no request)" >&2
  echo "$name: $stalls stalled uploads ${unsigned} MiB unsigned, ${fake} MiB fake-signed; stop after a 70 KB field ${down} s (idle ${idle_down} s)"
}

after=$(measure "this tree" "$build_dir/zelvora")
if [[ -n ${ZV_BIN_BEFORE:-} ]]; then
  before=$(measure "before" "$ZV_BIN_BEFORE")
  echo "$before"
  echo "$after"
else
  echo "$after"
fi
