#!/usr/bin/env bash
# Tunnel benchmark: the real service with its tunnel to the Go test relay,
# everything on loopback, each pair measured in the same run:
#  (a) a 256 MiB original (GET /api/v1/download/{id}, signed) fetched with
#      curl through the tunnel (relay front port -> yamux stream -> agent)
#      against the same download from the local listener, BENCH_RUNS (7) each,
#      taking turns which goes first; figure: median tunnel throughput /
#      median local throughput;
#  (b) the service's resident memory with the tunnel up and idle, then with
#      100 streams open, each having answered one signed health request;
#  (c) signed GET /api/v1/health from wrk with 64 connections through the
#      tunnel against the same load on the local listener, BENCH_ROUNDS (3)
#      runs of BENCH_SECONDS (5) each, taking turns; figure: median tunnel
#      rps / median local rps.
# Targets: (a) >= 0.7, (c) >= 0.5. The last line is the verdict.
#
# The relay's stream window is 4 MiB (the largest the agent grows its own to).
# Settings: BENCH_RUNS, BENCH_SECONDS, BENCH_ROUNDS, BENCH_WORK (work folder,
# kept so that the original is made once), ZV_BUILD_DIR (build folder).
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${BENCH_RUNS:-7}
seconds=${BENCH_SECONDS:-5}
rounds=${BENCH_ROUNDS:-3}
work=${BENCH_WORK:-/tmp/zelvora-bench-tunnel}
build_dir=${ZV_BUILD_DIR:-build}
size=268435456

if ! command -v wrk >/dev/null || ! command -v curl >/dev/null; then
  echo "tunnel: wrk ve curl kuruluyor" >&2
  apt-get update -qq >/dev/null
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq wrk curl >/dev/null
fi
scripts/build zelvora zelvora-client zv_test_relay bench_tunnel_helper bench_api_helper bench_fileserve_helper >/dev/null
client=$build_dir/zelvora-client
api_helper=$build_dir/bench_api_helper

mkdir -p "$work/archive"
original=$work/archive/original.bin
if [[ $(stat -c %s "$original" 2>/dev/null || echo 0) != "$size" ]]; then
  head -c "$size" /dev/urandom >"$original"
fi
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -f "$work/out-tunnel"
}
trap cleanup EXIT

ZELVORA_TUNNEL_TOKEN=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')
ZELVORA_API_SECRET=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')
export ZELVORA_TUNNEL_TOKEN ZELVORA_API_SECRET

# wait_line FILE PATTERN: until FILE has a line matching PATTERN (60 s).
wait_line() {
  for _ in $(seq 600); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "tunnel: $1 içinde '$2' görülmedi:" >&2
  tail -5 "$1" >&2
  exit 1
}
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
ge() { awk -v a="$1" -v b="$2" 'BEGIN {exit !(a >= b)}'; }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

"$build_dir/zv-test-relay" -mode ok -token "$ZELVORA_TUNNEL_TOKEN" -window $((4 << 20)) >"$work/relay.out" 2>&1 &
pids+=($!)
wait_line "$work/relay.out" '^listening '
relay_ws=$(sed -n 's/^listening ws=\([^ ]*\) .*/\1/p' "$work/relay.out")
relay_front=$(sed -n 's/^listening .* front=\(.*\)/\1/p' "$work/relay.out")

port=$("$api_helper" port)
rm -rf "$work/service"
mkdir -p "$work/service"
cat >"$work/service/zelvora.yaml" <<YAML
roots:
  - id: bench
    label: Bench
    path: $work/archive
thumbs_dir: $work/service/onizleme
db_path: $work/service/katalog/zelvora.db
listen: "127.0.0.1:$port"
update:
  enabled: false
tunnel:
  enabled: true
  url: "ws://$relay_ws/agent"
YAML
"$build_dir/zelvora" -config "$work/service/zelvora.yaml" 2>"$work/service/zelvora.log" &
zpid=$!
pids+=("$zpid")
wait_line "$work/service/zelvora.log" 'msg="tünel kuruldu"'
for ((waited = 0; ; waited++)); do
  "$client" -addr "127.0.0.1:$port" /api/v1/health 2>/dev/null | grep -q '"scanning":false,"scanned":1' && break
  if ((waited > 300)) || ! kill -0 "$zpid" 2>/dev/null; then
    echo "tunnel: zelvora taramayı bitirmedi" >&2
    tail -5 "$work/service/zelvora.log" >&2
    exit 1
  fi
  sleep 0.2
done

# (a) the original, through the tunnel and from the local listener.
id=$("$client" -addr "127.0.0.1:$port" /api/v1/files 2>/dev/null | grep -o '"id":[0-9]*' | head -1 | cut -d: -f2)
target=/api/v1/download/$id
# fetch ADDR [curl options]: one signed download; prints its bytes per second.
fetch() {
  local addr=$1 out hs
  shift
  mapfile -t hs < <("$build_dir/bench_fileserve_helper" sign "$ZELVORA_API_SECRET" "$target")
  out=$(curl -s -o /dev/null -w '%{http_code} %{size_download} %{speed_download}' -H "${hs[0]}" -H "${hs[1]}" \
    "$@" "http://$addr$target")
  read -r code got speed <<<"$out"
  if [[ $code != 200 || $got != "$size" ]]; then
    echo "tunnel: beklenmeyen yanıt: $out ($addr)" >&2
    exit 1
  fi
  echo "$speed"
}
# The bytes that come through the tunnel are the file's.
mapfile -t hs < <("$build_dir/bench_fileserve_helper" sign "$ZELVORA_API_SECRET" "$target")
curl -sf -o "$work/out-tunnel" -H "${hs[0]}" -H "${hs[1]}" "http://$relay_front$target"
cmp -s "$work/out-tunnel" "$original" || { echo "tunnel: dosya tünelden bozuk geldi" >&2; exit 1; }
rm -f "$work/out-tunnel"
fetch "127.0.0.1:$port" >/dev/null  # the page cache warm for both
local_speeds=()
tunnel_speeds=()
for ((i = 0; i < runs; i++)); do
  if ((i % 2 == 0)); then
    local_speeds+=("$(fetch "127.0.0.1:$port")")
    tunnel_speeds+=("$(fetch "$relay_front")")
  else
    tunnel_speeds+=("$(fetch "$relay_front")")
    local_speeds+=("$(fetch "127.0.0.1:$port")")
  fi
done
ls=$(printf '%s\n' "${local_speeds[@]}" | median)
ts=$(printf '%s\n' "${tunnel_speeds[@]}" | median)
dr=$(ratio "$ts" "$ls")
echo "local  MiB/s: $(printf '%s\n' "${local_speeds[@]}" | awk '{printf "%.0f ", $1 / 1048576}')"
echo "tunnel MiB/s: $(printf '%s\n' "${tunnel_speeds[@]}" | awk '{printf "%.0f ", $1 / 1048576}')"
echo "download 256 MiB original: local $(ratio "$ls" 1048576) MiB/s, tunnel $(ratio "$ts" 1048576) MiB/s (medians of $runs), tunnel/local $dr"

# (b) resident memory with 100 open streams.
sleep 2
idle=$(rss_kib "$zpid")
"$build_dir/bench_tunnel_helper" streams "$relay_front" 100 /api/v1/health >"$work/streams.out" &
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
echo "health, 64 connections, signed: local ${l_rps} rps, tunnel ${t_rps} rps (medians of $rounds), tunnel/local $hr"

if grep -q "$ZELVORA_TUNNEL_TOKEN" "$work/service/zelvora.log"; then
  echo "tunnel: anahtar günlükte göründü" >&2
  exit 1
fi
summary="download ${dr}x local (>= 0.7), health ${hr}x local (>= 0.5), RSS ${open} KiB with 100 streams"
if ge "$dr" 0.7 && ge "$hr" 0.5; then
  echo "verdict: PASS — $summary"
else
  echo "verdict: FAIL — $summary"
fi
