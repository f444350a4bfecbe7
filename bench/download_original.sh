#!/usr/bin/env bash
# Download benchmark: one 256 MiB original fetched with curl from zelvora
# (GET /api/v1/download/{id}, signed) and from nginx serving the same file, in
# the same run, taking turns which goes first. The figure is the ratio of the
# median throughputs (zelvora / nginx); the target is at least 0.8. The last
# line is the verdict.
#
# Settings: BENCH_RUNS (9 downloads per side), BENCH_WORK (work folder, kept
# so that the file is made once), ZV_BUILD_DIR (build folder).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/nginx_static.sh

runs=${BENCH_RUNS:-9}
work=${BENCH_WORK:-/tmp/zelvora-bench-original}
build_dir=${ZV_BUILD_DIR:-build}

if ! [[ -x /usr/sbin/nginx ]]; then
  echo "download_original: nginx kuruluyor" >&2
  apt-get update -qq >/dev/null
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq nginx-light >/dev/null
fi
scripts/build zelvora zelvora-client bench_fileserve_helper bench_api_helper >/dev/null
helper=$build_dir/bench_fileserve_helper
client=$build_dir/zelvora-client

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
  stop_nginx "$work"
  wait 2>/dev/null || true
}
trap cleanup EXIT

ng_port=$("$build_dir/bench_api_helper" port)
zv_port=$("$build_dir/bench_api_helper" port)
start_nginx "$work" "$work/archive" "$ng_port" "sendfile on;"
ng_url="http://127.0.0.1:$ng_port/original.bin"

# The service on the same folder; the original is downloaded through the API.
secret=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')
export ZELVORA_API_SECRET=$secret
rm -rf "$work/zelvora"
mkdir -p "$work/zelvora"
cat >"$work/zelvora/zelvora.yaml" <<YAML
roots:
  - id: bench
    label: Bench
    path: $work/archive
thumbs_dir: $work/zelvora/onizleme
db_path: $work/zelvora/katalog/zelvora.db
listen: "127.0.0.1:$zv_port"
update:
  enabled: false
YAML
"$build_dir/zelvora" -config "$work/zelvora/zelvora.yaml" 2>"$work/zelvora/zelvora.log" &
pids+=($!)
for ((waited = 0; ; waited++)); do
  "$client" -addr "127.0.0.1:$zv_port" /api/v1/health 2>/dev/null | grep -q '"scanning":false,"scanned":1' && break
  if ((waited > 300)); then
    echo "download_original: zelvora taramayı bitirmedi" >&2
    tail -5 "$work/zelvora/zelvora.log" >&2
    exit 1
  fi
  sleep 0.2
done
id=$("$client" -addr "127.0.0.1:$zv_port" /api/v1/files 2>/dev/null | grep -o '"id":[0-9]*' | head -1 | cut -d: -f2)
target=/api/v1/download/$id
zv_url="http://127.0.0.1:$zv_port$target"

# One download: bytes per second, after checking that the whole file came.
fetch() {
  local out
  out=$(curl -s -o /dev/null -w '%{http_code} %{size_download} %{speed_download}' "$@")
  read -r code size speed <<<"$out"
  if [[ $code != 200 || $size != 268435456 ]]; then
    echo "download_original: beklenmeyen yanıt: $out ($*)" >&2
    exit 1
  fi
  echo "$speed"
}

# A signed download from zelvora; signatures hold for minutes, so each is fresh.
fetch_zelvora() {
  local hs
  mapfile -t hs < <("$helper" sign "$secret" "$target")
  fetch -H "${hs[0]}" -H "${hs[1]}" "$zv_url"
}

fetch "$ng_url" >/dev/null  # warm the page cache
fetch_zelvora >/dev/null
zv=()
ng=()
for ((i = 0; i < runs; i++)); do
  if ((i % 2 == 0)); then
    zv+=("$(fetch_zelvora)")
    ng+=("$(fetch "$ng_url")")
  else
    ng+=("$(fetch "$ng_url")")
    zv+=("$(fetch_zelvora)")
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
