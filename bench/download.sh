#!/usr/bin/env bash
# Download benchmark: one 256 MiB original fetched with curl from zelvora and
# from nginx serving the same file, in the same run, taking turns which goes
# first. The figure is the ratio of the median throughputs (zelvora / nginx);
# the target is at least 0.8. The last line is the verdict.
#
# Settings: BENCH_RUNS (9 downloads per side), BENCH_WORK (work folder, kept
# so that the file is made once), ZV_BUILD_DIR (build folder).
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${BENCH_RUNS:-9}
work=${BENCH_WORK:-/tmp/zelvora-bench-download}
build_dir=${ZV_BUILD_DIR:-build}

if ! [[ -x /usr/sbin/nginx ]]; then
  echo "download: nginx kuruluyor" >&2
  apt-get update -qq >/dev/null
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq nginx-light >/dev/null
fi
scripts/build bench_fileserve_helper bench_api_helper >/dev/null
helper=$build_dir/bench_fileserve_helper

mkdir -p "$work/archive" "$work/tmp"
chmod 755 "$work" "$work/archive"  # nginx workers may run as another user
original=$work/archive/original.bin
if [[ $(stat -c %s "$original" 2>/dev/null || echo 0) != 268435456 ]]; then
  head -c 268435456 /dev/urandom >"$original"
fi
chmod 644 "$original"

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [[ -f $work/nginx.pid ]] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT

ng_port=$("$build_dir/bench_api_helper" port)
zv_port=$("$build_dir/bench_api_helper" port)
cat >"$work/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/tmp; proxy_temp_path $work/tmp; fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp; scgi_temp_path $work/tmp;
  default_type application/octet-stream;
  sendfile on;
  server { listen 127.0.0.1:$ng_port; root $work/archive; }
}
CONF
/usr/sbin/nginx -c "$work/nginx.conf" -p "$work"
"$helper" serve "$work/archive" "$zv_port" &
pids+=($!)
zv_url="http://127.0.0.1:$zv_port/original.bin"
zv_headers=()
ng_url="http://127.0.0.1:$ng_port/original.bin"
for _ in $(seq 50); do curl -s -o /dev/null "$zv_url" && break; sleep 0.1; done

# One download: bytes per second, after checking that the whole file came.
fetch() {
  local out
  out=$(curl -s -o /dev/null -w '%{http_code} %{size_download} %{speed_download}' "$@")
  read -r code size speed <<<"$out"
  if [[ $code != 200 || $size != 268435456 ]]; then
    echo "download: beklenmeyen yanıt: $out ($*)" >&2
    exit 1
  fi
  echo "$speed"
}

fetch "$ng_url" >/dev/null  # warm the page cache
zv=()
ng=()
for ((i = 0; i < runs; i++)); do
  if ((i % 2 == 0)); then
    zv+=("$(fetch "${zv_headers[@]}" "$zv_url")")
    ng+=("$(fetch "$ng_url")")
  else
    ng+=("$(fetch "$ng_url")")
    zv+=("$(fetch "${zv_headers[@]}" "$zv_url")")
  fi
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
zm=$(median "${zv[@]}")
nm=$(median "${ng[@]}")
echo "zelvora MiB/s: $(printf '%s\n' "${zv[@]}" | awk '{printf "%.0f ", $1/1048576}')"
echo "nginx   MiB/s: $(printf '%s\n' "${ng[@]}" | awk '{printf "%.0f ", $1/1048576}')"
awk -v z="$zm" -v n="$nm" -v runs="$runs" 'BEGIN {
  r = z / n
  printf "download 256 MiB: zelvora %.0f MiB/s, nginx %.0f MiB/s (medians of %d) -> %.2fx nginx, target >= 0.8: %s\n",
    z / 1048576, n / 1048576, runs, r, (r >= 0.8 ? "ok" : "MISSED")
}'
