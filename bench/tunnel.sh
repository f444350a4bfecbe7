#!/usr/bin/env bash
# Tunnel benchmark, everything on loopback with the Go test relay, each pair
# measured in the same run:
#  (a) a BENCH_MIB (256) MiB original downloaded with curl through the tunnel
#      (relay front port -> yamux stream -> agent) against the same download
#      from the local listener of the same process (one handler, one runtime,
#      bench_tunnel_helper serve), BENCH_RUNS (5) runs each, taking turns;
#      figure: median direct time / median tunnel time;
#  (b) the real service's resident memory with the tunnel up and idle, then
#      with 100 streams open, each having answered one signed health request;
#  (c) signed GET /api/v1/health from wrk with 64 connections through the
#      tunnel of the same service against the same load on its local
#      listener, BENCH_ROUNDS (3) runs of BENCH_SECONDS (5) each, taking
#      turns; figure: median tunnel rps / median local rps.
# Targets: (a) >= 0.7, (c) >= 0.5. The last line is the verdict.
#
# The relay's stream window is 4 MiB (the largest the agent grows its own to).
# Settings: BENCH_MIB, BENCH_RUNS, BENCH_SECONDS, BENCH_ROUNDS, BENCH_WORK
# (work folder, /tmp/zelvora-bench-tunnel), ZV_BUILD_DIR (build folder).
set -euo pipefail
cd "$(dirname "$0")/.."

mib=${BENCH_MIB:-256}
runs=${BENCH_RUNS:-5}
seconds=${BENCH_SECONDS:-5}
rounds=${BENCH_ROUNDS:-3}
work=${BENCH_WORK:-/tmp/zelvora-bench-tunnel}
build_dir=${ZV_BUILD_DIR:-build}

if ! command -v wrk >/dev/null || ! command -v curl >/dev/null || ! [[ -x /usr/bin/time ]]; then
  echo "tunnel: wrk, curl ve time kuruluyor" >&2
  apt-get update -qq >/dev/null
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq wrk curl time >/dev/null
fi
scripts/build zelvora zelvora-client zv_test_relay bench_tunnel_helper bench_api_helper >/dev/null
bin=$build_dir/zelvora
client=$build_dir/zelvora-client
relay_bin=$build_dir/zv-test-relay
tunnel_helper=$build_dir/bench_tunnel_helper
api_helper=$build_dir/bench_api_helper

mkdir -p "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -f "$work"/out-*
}
trap cleanup EXIT

export ZELVORA_TUNNEL_TOKEN=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')
export ZELVORA_API_SECRET=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')

# wait_line FILE PATTERN: until FILE has a line matching PATTERN (30 s).
wait_line() {
  for _ in $(seq 300); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "tunnel: $1 içinde '$2' görülmedi:" >&2
  cat "$1" >&2
  exit 1
}

# start_relay NAME: a relay in the background; sets relay_ws and relay_front.
start_relay() {
  "$relay_bin" -mode ok -token "$ZELVORA_TUNNEL_TOKEN" -window $((4 << 20)) >"$work/$1.out" 2>&1 &
  pids+=($!)
  wait_line "$work/$1.out" '^listening '
  relay_ws=$(sed -n 's/^listening ws=\([^ ]*\) .*/\1/p' "$work/$1.out")
  relay_front=$(sed -n 's/^listening .* front=\(.*\)/\1/p' "$work/$1.out")
}

median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
ge() { awk -v a="$1" -v b="$2" 'BEGIN {exit !(a >= b)}'; }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

# (a) the download.
if [[ ! -f $work/big.bin || $(stat -c %s "$work/big.bin") -ne $((mib << 20)) ]]; then
  head -c $((mib << 20)) /dev/urandom >"$work/big.bin"
fi
start_relay relay-download
"$tunnel_helper" serve "$work/big.bin" "ws://$relay_ws/agent" >"$work/serve.out" 2>"$work/serve.err" &
pids+=($!)
wait_line "$work/serve.out" '^tunnel up'
local_addr=$(sed -n 's/^local=//p' "$work/serve.out")

# measure NAME URL: one curl download; appends "wall_s peak_kib" to $work/NAME.txt.
measure() {
  /usr/bin/time -f '%e %M' -o "$work/time.txt" curl -sf -o "$work/out-$1" "$2" 2>"$work/err.txt" || {
    echo "tunnel: $1 indirmesi başarısız:" >&2
    cat "$work/err.txt" "$work/serve.err" >&2
    exit 1
  }
  cat "$work/time.txt" >>"$work/$1.txt"
}
rm -f "$work/direct.txt" "$work/tunnel.txt"
for ((i = 0; i < runs; i++)); do
  measure direct "http://$local_addr/big.bin"
  measure tunnel "http://$relay_front/big.bin"
done
for name in direct tunnel; do
  cmp -s "$work/out-$name" "$work/big.bin" || { echo "tunnel: $name: dosya bozuk indi" >&2; exit 1; }
done
dw=$(cut -d' ' -f1 "$work/direct.txt" | median)
tw=$(cut -d' ' -f1 "$work/tunnel.txt" | median)
dr=$(ratio "$dw" "$tw")
echo "download ${mib}MiB: direct ${dw}s ($(ratio "$mib" "$dw") MiB/s), tunnel ${tw}s ($(ratio "$mib" "$tw") MiB/s), tunnel/direct speed $dr"
kill "${pids[@]}" 2>/dev/null || true
wait 2>/dev/null || true
pids=()

# The service, with its tunnel to a fresh relay.
start_relay relay-service
small=$work/small-archive
if [[ ! -d $small ]]; then "$api_helper" archive "$small" 10; fi
port=$("$api_helper" port)
mkdir -p "$work/service"
cat >"$work/service/zelvora.yaml" <<YAML
roots:
  - id: bench
    label: Bench
    path: $small
thumbs_dir: $work/service/onizleme
db_path: $work/service/katalog/zelvora.db
listen: "127.0.0.1:$port"
update:
  enabled: false
tunnel:
  enabled: true
  url: "ws://$relay_ws/agent"
YAML
"$bin" -config "$work/service/zelvora.yaml" 2>"$work/service/zelvora.log" &
zpid=$!
pids+=("$zpid")
wait_line "$work/service/zelvora.log" 'msg="tünel kuruldu"'
until "$client" -addr "127.0.0.1:$port" /api/v1/health 2>/dev/null | grep -q '"scanning":false,"scanned":[1-9]'; do
  kill -0 "$zpid" 2>/dev/null || { echo "tunnel: zelvora durdu" >&2; tail -5 "$work/service/zelvora.log" >&2; exit 1; }
  sleep 0.5
done

# (b) resident memory with 100 open streams.
idle=$(rss_kib "$zpid")
"$tunnel_helper" streams "$relay_front" 100 /api/v1/health >"$work/streams.out" &
spid=$!
pids+=("$spid")
wait_line "$work/streams.out" '^open '
sleep 1
open=$(rss_kib "$zpid")
echo "memory: service RSS ${idle} KiB with the tunnel idle, ${open} KiB with 100 streams open ($(sed -n 's/^open 100 //p' "$work/streams.out") answered)"
kill "$spid"
wait "$spid" 2>/dev/null || true
# (c) signed health through the tunnel against the local listener.
health=/api/v1/health
now=$(date +%s)
rm -f "$work/local-rps.txt" "$work/tunnel-rps.txt"
"$api_helper" sign "$ZELVORA_API_SECRET" $((now - 10)) $((now + 3600)) "$work/signatures.lua" "$health"
# wrk_rps NAME ADDR: requests per second of one wrk run.
wrk_rps() {
  local out=$work/wrk-$1.txt
  wrk -t2 -c64 -d"${seconds}s" --timeout 30s -s bench/api.lua "http://$2$health" -- "$work/signatures.lua" "$health" >"$out"
  sleep 2
  if grep -q 'Non-2xx\|Socket errors' "$out"; then
    echo "tunnel: $1: hata yanıtları ya da bağlantı hataları" >&2
    cat "$out" >&2
    exit 1
  fi
  awk '/^Requests\/sec:/ {print $2}' "$out"
}
# Taking turns, so that a load elsewhere on the machine hits both alike.
for ((i = 0; i < rounds; i++)); do
  wrk_rps local "127.0.0.1:$port" >>"$work/local-rps.txt"
  wrk_rps tunnel "$relay_front" >>"$work/tunnel-rps.txt"
done
l_rps=$(median <"$work/local-rps.txt")
t_rps=$(median <"$work/tunnel-rps.txt")
hr=$(ratio "$t_rps" "$l_rps")
echo "health, 64 connections, signed: local ${l_rps} rps, tunnel ${t_rps} rps, tunnel/local $hr"

if grep -q "$ZELVORA_TUNNEL_TOKEN" "$work/service/zelvora.log"; then
  echo "tunnel: anahtar günlükte göründü" >&2
  exit 1
fi

summary="download ${dr}x direct (>= 0.7), health ${hr}x local (>= 0.5), RSS ${open} KiB with 100 streams"
if ge "$dr" 0.7 && ge "$hr" 0.5; then
  echo "verdict: PASS — $summary"
else
  echo "verdict: FAIL — $summary"
fi
