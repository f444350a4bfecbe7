#!/usr/bin/env bash
# API benchmark. Two figures, each measured side by side in one run with wrk
# on loopback and 64 connections, requests signed ahead for the run:
#  (a) signed GET /api/v1/health on a small catalog against nginx serving a
#      static file of the same size (our HTTP stack, signing and JSON);
#  (b) signed GET /api/v1/files?per_page=60&recursive=1 and a search on a
#      catalog of BENCH_FILES (200,000) files against the same catalog queries
#      run straight on the catalog from 64 threads (the API's own overhead).
# Targets: health >= 0.5 x nginx; catalog >= 0.8 x direct. The last line is
# the verdict.
#
# Settings: BENCH_SECONDS (10 per measurement), BENCH_FILES (200000),
# BENCH_WORK (work folder, kept between runs so the large archive is made
# once), ZV_BUILD_DIR (build folder).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${BENCH_SECONDS:-10}
files=${BENCH_FILES:-200000}
conns=64
work=${BENCH_WORK:-/tmp/zelvora-bench-api}
build_dir=${ZV_BUILD_DIR:-build}
word=deniz

# wrk and nginx are needed only here, so they are installed here.
if ! command -v wrk >/dev/null || ! [[ -x /usr/sbin/nginx ]]; then
  echo "api: wrk ve nginx kuruluyor" >&2
  apt-get update -qq >/dev/null
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq wrk nginx-light >/dev/null
fi

scripts/build zelvora zelvora-client bench_api_helper >/dev/null
bin=$build_dir/zelvora
client=$build_dir/zelvora-client
helper=$build_dir/bench_api_helper

mkdir -p "$work"
secret=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')
export ZELVORA_API_SECRET=$secret
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

free_port() { "$helper" port; }

# start_zelvora NAME ARCHIVE PORT: starts a service on the archive; its pid in $zpid.
start_zelvora() {
  local name=$1 archive=$2 port=$3
  mkdir -p "$work/$name"
  cat >"$work/$name/zelvora.yaml" <<YAML
roots:
  - id: bench
    label: Bench
    path: $archive
thumbs_dir: $work/$name/onizleme
db_path: $work/$name/katalog/zelvora.db
listen: "127.0.0.1:$port"
update:
  enabled: false
YAML
  "$bin" -config "$work/$name/zelvora.yaml" 2>"$work/$name/zelvora.log" &
  zpid=$!
  pids+=("$zpid")
  local waited=0
  until "$client" -addr "127.0.0.1:$port" /api/v1/health 2>/dev/null | grep -q '"scanning":false,"scanned":[1-9]'; do
    sleep 1
    waited=$((waited + 1))
    if ! kill -0 "$zpid" 2>/dev/null; then
      echo "api: zelvora durdu:" >&2
      tail -5 "$work/$name/zelvora.log" >&2
      exit 1
    fi
    if ((waited > 900)); then
      echo "api: ilk tarama bitmedi" >&2
      exit 1
    fi
  done
}

stop_zelvora() {
  kill -TERM "$zpid"
  wait "$zpid" || true
}

# wrk_run NAME URL [TARGET]: sets rps and p99 (ms) from one wrk run; TARGET
# means signed requests.
wrk_run() {
  local name=$1 url=$2 target=${3:-}
  local out=$work/wrk-$name.txt
  if [[ -n $target ]]; then
    wrk -t2 -c"$conns" -d"${seconds}s" --timeout 120s --latency -s bench/api.lua "$url" -- "$work/signatures.lua" "$target" >"$out"
  else
    wrk -t2 -c"$conns" -d"${seconds}s" --timeout 120s --latency "$url" >"$out"
  fi
  # Requests still open when wrk stops are finished by the server; let them
  # end before the next measurement.
  sleep "${settle:-2}"
  if grep -q 'Non-2xx\|Socket errors' "$out"; then
    echo "api: $name: hata yanıtları ya da bağlantı hataları" >&2
    cat "$out" >&2
    exit 1
  fi
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$out")
  p99=$(awk '$1 == "99%" {v = $2; if (v ~ /us$/) {sub(/us$/, "", v); v = v / 1000} else if (v ~ /ms$/) {sub(/ms$/, "", v)} else if (v ~ /s$/) {sub(/s$/, "", v); v = v * 1000}; print v}' "$out")
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
ge() { awk -v a="$1" -v b="$2" 'BEGIN {exit !(a >= b)}'; }

health=/api/v1/health
list="/api/v1/files?per_page=60&recursive=1"
search="/api/v1/files?q=$word&per_page=60"
now=$(date +%s)
"$helper" sign "$secret" $((now - 10)) $((now + 3600)) "$work/signatures.lua" "$health" "$list" "$search"

# (a) health against nginx.
small=$work/small-archive
if [[ ! -d $small ]]; then "$helper" archive "$small" 10; fi
port=$(free_port)
start_zelvora small "$small" "$port"
wrk_run health "http://127.0.0.1:$port$health" "$health"
h_rps=$rps h_p99=$p99
mkdir -p "$work/nginx/www" "$work/nginx/logs"
"$client" -addr "127.0.0.1:$port" "$health" >"$work/nginx/www/health.json" 2>/dev/null
stop_zelvora
nport=$(free_port)
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  default_type application/json;
  server {
    listen 127.0.0.1:$nport;
    root $work/nginx/www;
  }
}
CONF
/usr/sbin/nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
npid=$!
pids+=("$npid")
sleep 0.5
wrk_run nginx "http://127.0.0.1:$nport/health.json"
n_rps=$rps n_p99=$p99
kill "$npid"
wait "$npid" 2>/dev/null || true
echo "health: zelvora $h_rps rps (p99 ${h_p99} ms), nginx static file of $(stat -c %s "$work/nginx/www/health.json") bytes $n_rps rps (p99 ${n_p99} ms)"

# (b) catalog requests against the catalog queries run directly.
large=$work/large-archive
if [[ ! -f $large.done-$files ]]; then
  echo "api: $files dosyalık arşiv hazırlanıyor" >&2
  rm -rf "$large" "$large".done-*
  "$helper" archive "$large" "$files"
  touch "$large.done-$files"
fi
port=$(free_port)
echo "api: büyük katalog taranıyor" >&2
start_zelvora large "$large" "$port"
settle=15 wrk_run files "http://127.0.0.1:$port$list" "$list"
f_rps=$rps f_p99=$p99
wrk_run search "http://127.0.0.1:$port$search" "$search"
s_rps=$rps s_p99=$p99
stop_zelvora
direct=$("$helper" direct "$work/large/katalog/zelvora.db" "$seconds" "$conns" "$word")
df_rps=$(awk '$2 == "files" {sub(/rps=/, "", $3); print $3}' <<<"$direct")
df_p99=$(awk '$2 == "files" {sub(/p99_ms=/, "", $4); print $4}' <<<"$direct")
ds_rps=$(awk '$2 == "search" {sub(/rps=/, "", $3); print $3}' <<<"$direct")
ds_p99=$(awk '$2 == "search" {sub(/p99_ms=/, "", $4); print $4}' <<<"$direct")
echo "files:  zelvora $f_rps rps (p99 ${f_p99} ms), direct $df_rps rps (p99 ${df_p99} ms)"
echo "search: zelvora $s_rps rps (p99 ${s_p99} ms), direct $ds_rps rps (p99 ${ds_p99} ms)"

hr=$(ratio "$h_rps" "$n_rps")
fr=$(ratio "$f_rps" "$df_rps")
sr=$(ratio "$s_rps" "$ds_rps")
summary="health ${hr}x nginx (>= 0.5), files ${fr}x direct (>= 0.8), search ${sr}x direct (>= 0.8)"
if ge "$hr" 0.5 && ge "$fr" 0.8 && ge "$sr" 0.8; then
  echo "verdict: PASS — $summary"
else
  echo "verdict: FAIL — $summary"
fi
