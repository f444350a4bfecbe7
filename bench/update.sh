#!/usr/bin/env bash
# Update benchmark: "zelvora update --now" installing a BENCH_MIB (200) MiB
# release from nginx on loopback against curl fetching the same file from the
# same server, over plain HTTP and over TLS, BENCH_RUNS (5) runs each, the two
# taking turns. The installed executable is a test build that carries the
# test signing key; each run starts from a fresh installation, and every
# timed command starts with no unwritten file data of an earlier one (sync,
# untimed): the update flushes its download to the disk before the swap, and
# would otherwise also wait for the previous curl's file. Figures: median
# wall times, the speed as the median of the runs' curl/update time ratios,
# and the growth of peak resident memory of the update process over the same
# command with --check (which reads the same manifest and downloads nothing).
# Then, with BENCH_SERVICE=1 (the default), the service itself: a console run
# whose update loop installs the same release over HTTP at its first check
# (two minutes after start), with the growth of its peak resident memory from
# before that check to after the installation. Targets: speed >= 0.8 x curl,
# growth < 16 MiB. The last line is the verdict.
#
# Settings: BENCH_MIB, BENCH_RUNS, BENCH_SERVICE, BENCH_WORK (work folder,
# /tmp/zelvora-bench-update), ZV_BUILD_DIR (build folder).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/tls_nginx.sh
bench_name=update

mib=${BENCH_MIB:-200}
runs=${BENCH_RUNS:-5}
service=${BENCH_SERVICE:-1}
work=${BENCH_WORK:-/tmp/zelvora-bench-update}
build_dir=$(realpath "${ZV_BUILD_DIR:-build}")
# The secret of the test builds' key (RFC 8032's first test vector).
secret=9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60

if ! [[ -x /usr/sbin/nginx ]] || ! command -v curl >/dev/null || ! [[ -x /usr/bin/time ]]; then
  echo "update: nginx, curl ve time kuruluyor" >&2
  apt-get update -qq >/dev/null
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq nginx-light curl time >/dev/null
fi
scripts/build zelvora_test_current zelvora-release bench_api_helper >/dev/null
helper=$build_dir/bench_api_helper

mkdir -p "$work/www" "$work/tmp" "$work/arsiv"
if [[ ! -f $work/www/release.bin || $(stat -c %s "$work/www/release.bin") -ne $((mib << 20)) ]]; then
  head -c $((mib << 20)) /dev/urandom >"$work/www/release.bin"
fi
echo "$secret" >"$work/release.key"
make_test_pki "$work"

http_port=$("$helper" port)
https_port=$("$helper" port)
while [[ $https_port == "$http_port" ]]; do https_port=$("$helper" port); done
service_port=$("$helper" port)
start_tls_nginx "$work" "$http_port" "$https_port"
service_pid=
trap 'kill $nginx_pid $service_pid 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"/out-* "$work"/inst' EXIT
for _ in $(seq 50); do
  curl -s -o /dev/null "http://127.0.0.1:$http_port/" && break
  sleep 0.1
done

digest=$(sha256sum "$work/www/release.bin" | cut -c1-64)
export ZELVORA_API_SECRET=bench-gizli-anahtar-0123456789

# install SCHEME: a fresh installation whose manifest points at the release over SCHEME.
install() {
  local scheme=$1 port=$http_port
  [[ $scheme == https ]] && port=$https_port
  rm -rf "$work/inst" && mkdir -p "$work/inst"
  cp "$build_dir/zelvora_test_current" "$work/inst/zelvora"
  cat >"$work/inst/zelvora.yaml" <<YAML
roots:
  - id: arsiv
    label: Arşiv
    path: $work/arsiv
thumbs_dir: $work/inst/onizleme
db_path: $work/inst/katalog.db
listen: 127.0.0.1:$service_port
update:
  manifest_url: $scheme://127.0.0.1:$port/m-$scheme.json
YAML
  "$build_dir/zelvora-release" sign -key "$work/release.key" -version 9.0.0 \
    -url "$scheme://127.0.0.1:$port/release.bin" -sha256 "$digest" >"$work/www/m-$scheme.json"
}

verdict=ok
summary=()
for scheme in http https; do
  port=$http_port ca=()
  if [[ $scheme == https ]]; then port=$https_port ca=(--cacert "$work/ca.pem"); fi
  export SSL_CERT_FILE=$work/ca.pem
  rm -f "$work"/{now,check,curl}-$scheme.txt
  for ((i = 0; i < runs; i++)); do
    install "$scheme"
    measure "check-$scheme" "$work/inst/zelvora" update --check -config "$work/inst/zelvora.yaml"
    measure "now-$scheme" "$work/inst/zelvora" update --now -config "$work/inst/zelvora.yaml"
    cmp -s "$work/inst/zelvora" "$work/www/release.bin" || { echo "update: $scheme: kurulan dosya bozuk" >&2; exit 1; }
    measure "curl-$scheme" curl -sf "${ca[@]}" -o "$work/out-curl" "$scheme://127.0.0.1:$port/release.bin"
  done
  nw=$(cut -d' ' -f1 "$work/now-$scheme.txt" | median)
  uw=$(cut -d' ' -f1 "$work/curl-$scheme.txt" | median)
  nm=$(cut -d' ' -f2 "$work/now-$scheme.txt" | median)
  cm=$(cut -d' ' -f2 "$work/check-$scheme.txt" | median)
  speed=$(paste -d' ' "$work/now-$scheme.txt" "$work/curl-$scheme.txt" | awk '{print $3 / $1}' | median)
  speed=$(awk -v s="$speed" 'BEGIN {printf "%.2f", s}')
  growth=$((nm - cm))
  echo "update $scheme ${mib}MiB: update --now ${nw}s peak ${nm}KiB (--check ${cm}KiB, +${growth}KiB), curl ${uw}s, speed ${speed}x curl"
  summary+=("$scheme ${speed}x curl, +${growth} KiB")
  awk -v s="$speed" 'BEGIN {exit !(s >= 0.8)}' || verdict=slow
  ((growth < 16384)) || verdict=memory
done

# hwm PID: the process's peak resident memory in KiB.
hwm() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status"; }
if [[ $service == 1 ]]; then
  install http
  "$work/inst/zelvora" -config "$work/inst/zelvora.yaml" 2>"$work/service.log" &
  service_pid=$!
  # Settled after start-up and the scan of the empty archive, before the
  # first check.
  sleep 60
  before=$(hwm $service_pid)
  for _ in $(seq 600); do
    grep -q 'msg="güncelleme uygulandı, döngü sonlandırılıyor"' "$work/service.log" && break
    kill -0 $service_pid 2>/dev/null || break
    sleep 0.5
  done
  grep -q 'msg="güncelleme uygulandı, döngü sonlandırılıyor"' "$work/service.log" || {
    echo "update: hizmet güncellemeyi kurmadı:" >&2
    cat "$work/service.log" >&2
    exit 1
  }
  after=$(hwm $service_pid)
  kill $service_pid
  wait $service_pid || true
  service_pid=
  cmp -s "$work/inst/zelvora" "$work/www/release.bin" || { echo "update: hizmet: kurulan dosya bozuk" >&2; exit 1; }
  growth=$((after - before))
  echo "update service http ${mib}MiB: peak ${before}KiB before the first check, ${after}KiB after the installation (+${growth}KiB)"
  summary+=("service +${growth} KiB")
  ((growth < 16384)) || verdict=memory
fi
echo "update verdict: $verdict ($(IFS=';'; echo "${summary[*]}" | sed 's/;/; /g'))"
