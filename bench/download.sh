#!/usr/bin/env bash
# Download benchmark: the HTTP client streaming a BENCH_MIB (256) MiB file to
# disk against curl doing the same, over plain HTTP and over TLS, from nginx on
# loopback, BENCH_RUNS (5) runs each, the two taking turns. Figures are the
# medians of wall time and of peak resident memory (/usr/bin/time). Target:
# time <= 1.2 x curl over both transports, and memory that does not grow with
# the file. The last line is the verdict.
#
# Settings: BENCH_MIB, BENCH_RUNS, BENCH_WORK (work folder, /tmp/zelvora-bench-download),
# ZV_BUILD_DIR (build folder).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/tls_nginx.sh
bench_name=download

mib=${BENCH_MIB:-256}
runs=${BENCH_RUNS:-5}
work=${BENCH_WORK:-/tmp/zelvora-bench-download}
build_dir=${ZV_BUILD_DIR:-build}

if ! [[ -x /usr/sbin/nginx ]] || ! command -v curl >/dev/null || ! [[ -x /usr/bin/time ]]; then
  echo "download: nginx, curl ve time kuruluyor" >&2
  apt-get update -qq >/dev/null
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq nginx-light curl time >/dev/null
fi
scripts/build bench_download bench_api_helper >/dev/null
client=$build_dir/bench_download
helper=$build_dir/bench_api_helper

mkdir -p "$work/www" "$work/tmp"
if [[ ! -f $work/www/big.bin || $(stat -c %s "$work/www/big.bin") -ne $((mib << 20)) ]]; then
  head -c $((mib << 20)) /dev/urandom >"$work/www/big.bin"
fi
make_test_pki "$work"

http_port=$("$helper" port)
https_port=$("$helper" port)
while [[ $https_port == "$http_port" ]]; do https_port=$("$helper" port); done
start_tls_nginx "$work" "$http_port" "$https_port"
trap 'kill $nginx_pid 2>/dev/null || true; wait 2>/dev/null || true; rm -f "$work"/out-*' EXIT
for _ in $(seq 50); do
  curl -s -o /dev/null "http://127.0.0.1:$http_port/" && break
  sleep 0.1
done

verdict=ok
summary=()
for scheme in http https; do
  port=$http_port ca=()
  if [[ $scheme == https ]]; then port=$https_port ca=(--cacert "$work/ca.pem"); fi
  url="$scheme://127.0.0.1:$port/big.bin"
  rm -f "$work/client-$scheme.txt" "$work/curl-$scheme.txt"
  for ((i = 0; i < runs; i++)); do
    measure "client-$scheme" "$client" "$url" "$work/out-client" "$work/ca.pem"
    measure "curl-$scheme" curl -sf "${ca[@]}" -o "$work/out-curl" "$url"
  done
  cmp -s "$work/out-client" "$work/www/big.bin" || { echo "download: $scheme: dosya bozuk indi" >&2; exit 1; }
  cw=$(cut -d' ' -f1 "$work/client-$scheme.txt" | median)
  uw=$(cut -d' ' -f1 "$work/curl-$scheme.txt" | median)
  cm=$(cut -d' ' -f2 "$work/client-$scheme.txt" | median)
  um=$(cut -d' ' -f2 "$work/curl-$scheme.txt" | median)
  r=$(awk -v a="$cw" -v b="$uw" 'BEGIN {printf "%.2f", a / b}')
  echo "download $scheme ${mib}MiB: client ${cw}s ${cm}KiB, curl ${uw}s ${um}KiB, time ratio $r"
  summary+=("$scheme ${r}x curl, ${cm} KiB")
  awk -v r="$r" 'BEGIN {exit !(r <= 1.2)}' || verdict=slow
  # Memory must not follow the file: far below its size.
  ((cm < 32768)) || verdict=memory
done
echo "download verdict: $verdict (${summary[0]}; ${summary[1]})"
