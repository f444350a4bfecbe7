#!/usr/bin/env bash
# API benchmark under load: wrk on loopback with BENCH_CONNS (32) connections
# sending signed GETs (signed just before each run), on an archive of
# BENCH_FILES (200,000) real files. Measured side by side in one run, the
# sides taking turns (A B A B, the better of each side's two runs counts):
#  (a) GET /api/v1/health against nginx serving a static file of the same
#      size;
#  (b) with BENCH_TODAY set to a zelvora built before this change (for
#      example from the commit before it), each request of ours against the
#      same request to that binary on the same archive: health, the root's
#      folder listing, a search for a word in 37,000 names, a file by id;
#      and, so that no answer is the one before it again, the search's pages
#      1 to 400 in turn and the listings of 200 folders in turn.
# Targets: health >= 0.5 x nginx; the word search and the folder listing
# >= 3 x today. The last line is the verdict.
#
# Settings: BENCH_SECONDS (10 per run), BENCH_FILES (200000), BENCH_CONNS
# (32), BENCH_WORK (work folder, kept between runs so the archive is made
# once), BENCH_TODAY (a zelvora binary to compare with), ZV_BUILD_DIR.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${BENCH_SECONDS:-10}
files=${BENCH_FILES:-200000}
conns=${BENCH_CONNS:-32}
work=${BENCH_WORK:-bench/data/api}
today=${BENCH_TODAY:-}
build_dir=${ZV_BUILD_DIR:-build}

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
work=$(cd "$work" && pwd)  # nginx and the services take it from other folders
secret=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')
export ZELVORA_API_SECRET=$secret
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

free_port() { "$helper" port; }

# start_zelvora NAME BINARY ARCHIVE PORT: starts a service on the archive
# with a fresh catalog and waits for its first scan.
start_zelvora() {
  local name=$1 binary=$2 archive=$3 port=$4
  rm -rf "$work/$name"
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
  "$binary" -config "$work/$name/zelvora.yaml" 2>"$work/$name/zelvora.log" &
  pids+=("$!")
  local pid=$! waited=0
  until "$client" -addr "127.0.0.1:$port" /api/v1/health 2>/dev/null | grep -q '"scanning":false,"scanned":[1-9]'; do
    sleep 1
    waited=$((waited + 1))
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "api: $name durdu:" >&2
      tail -5 "$work/$name/zelvora.log" >&2
      exit 1
    fi
    if ((waited > 1800)); then
      echo "api: $name: ilk tarama bitmedi" >&2
      exit 1
    fi
  done
}

# wrk_run NAME URL [TARGET...]: sets rps from one wrk run; with targets, the
# requests are those targets signed, in turn.
wrk_run() {
  local name=$1 url=$2
  shift 2
  local out=$work/wrk-$name.txt
  if (($# > 0)); then
    "$helper" sign "$secret" "$work/requests.lua" "$@"
    wrk -t2 -c"$conns" -d"${seconds}s" --timeout 120s -s bench/api.lua "$url" -- "$work/requests.lua" >"$out"
  else
    wrk -t2 -c"$conns" -d"${seconds}s" --timeout 120s "$url" >"$out"
  fi
  # Requests still open when wrk stops are finished by the server; let them
  # end before the next measurement.
  sleep 2
  if grep -q 'Non-2xx\|Socket errors' "$out"; then
    echo "api: $name: hata yanıtları ya da bağlantı hataları" >&2
    cat "$out" >&2
    exit 1
  fi
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$out")
}

max() { awk -v a="$1" -v b="$2" 'BEGIN {print (a > b ? a : b)}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
ge() { awk -v a="$1" -v b="$2" 'BEGIN {exit !(a >= b)}'; }

archive=$work/archive
if [[ ! -f $archive.done-3-$files ]]; then
  echo "api: $files dosyalık arşiv hazırlanıyor" >&2
  rm -rf "$archive" "$archive".done-*
  "$helper" archive "$archive" "$files"
  touch "$archive.done-3-$files"
fi
echo "api: kataloglar taranıyor" >&2
port=$(free_port)
start_zelvora ours "$bin" "$archive" "$port"
ours=http://127.0.0.1:$port
if [[ -n $today ]]; then
  tport=$(free_port)
  start_zelvora today "$today" "$archive" "$tport"
  then=http://127.0.0.1:$tport
fi
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"

# (a) health against nginx, in turns.
mkdir -p "$work/nginx/www" "$work/nginx/logs"
"$client" -addr "127.0.0.1:$port" /api/v1/health >"$work/nginx/www/health.json" 2>/dev/null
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
h_rps=0 n_rps=0
for round in 1 2; do
  wrk_run health "$ours/api/v1/health" /api/v1/health
  h_rps=$(max "$h_rps" "$rps")
  wrk_run nginx "http://127.0.0.1:$nport/health.json"
  n_rps=$(max "$n_rps" "$rps")
done
kill "$npid"
wait "$npid" 2>/dev/null || true
hr=$(ratio "$h_rps" "$n_rps")
printf '%-34s %10s %10s %7s\n' request zelvora other ratio
printf '%-34s %10.0f %10.0f %6sx  (nginx, static file of %s bytes; goal >= 0.5x)\n' health "$h_rps" "$n_rps" "$hr" \
  "$(stat -c %s "$work/nginx/www/health.json")"
summary="health ${hr}x nginx (>= 0.5)"
pass=true
ge "$hr" 0.5 || pass=false

# (b) against today's binary, in turns.
if [[ -n $today ]]; then
  pages=() listings=()
  for p in $(seq 1 400); do pages+=("/api/v1/files?q=deniz&page=$p"); done
  for f in $(seq 0 $((files / 1000 - 1)) | head -200); do listings+=("/api/v1/folders?path=$(printf 'klasor-%04d' "$f")"); done
  compare() {
    local name=$1 goal=$2
    shift 2
    local a=0 b=0
    for round in 1 2; do
      wrk_run "$name-ours" "$ours" "$@"
      a=$(max "$a" "$rps")
      wrk_run "$name-today" "$then" "$@"
      b=$(max "$b" "$rps")
    done
    local r
    r=$(ratio "$a" "$b")
    printf '%-34s %10.0f %10.0f %6sx  (today%s)\n' "$name" "$a" "$b" "$r" "${goal:+; goal >= ${goal}x}"
    if [[ -n $goal ]]; then
      summary+=", $name ${r}x today (>= $goal)"
      ge "$r" "$goal" || pass=false
    fi
  }
  compare health "" /api/v1/health
  compare "folders, root folder" 3 /api/v1/folders
  compare "search q=deniz (37,000 hits)" 3 "/api/v1/files?q=deniz"
  compare "file by id" "" /api/v1/files/12345
  compare "search q=deniz, pages 1-400" "" "${pages[@]}"
  compare "folders, 200 folders in turn" "" "${listings[@]}"
else
  echo "(BENCH_TODAY not set: no comparison with the binary before the change)"
fi
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
if $pass; then
  echo "verdict: PASS — $summary"
else
  echo "verdict: FAIL — $summary"
fi
