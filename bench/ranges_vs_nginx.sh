#!/usr/bin/env bash
# Serves one 1000-byte file from nginx and from our static-file serving (the
# code behind the download endpoint, through bench_fileserve_helper) and sends
# both the same table of Range and precondition headers. For each request it
# prints both answers (status, Content-Range, Content-Length, body digest with
# multipart boundaries folded) and whether they agree. The last line counts
# the agreements. Four answers differ on purpose (tests/http/byte_range_test.cpp
# pins ours): overlapping ranges are merged into one part (0-50,40-60 and
# 0-999,0-999, which nginx answers 200), an empty list element is skipped
# (,0-9) and a last position beyond 64 bits is cut to the end of the file.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/nginx_static.sh
build_dir=${ZV_BUILD_DIR:-build}
work=$(mktemp -d /tmp/zelvora-ranges-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  stop_nginx "$work"
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

scripts/build bench_fileserve_helper bench_api_helper >/dev/null
helper=$build_dir/bench_fileserve_helper
chmod 755 "$work"  # nginx workers may run as another user
mkdir -p "$work/root" "$work/tmp"
head -c 1000 /dev/urandom >"$work/root/f.bin"
touch -d '2023-11-14 22:13:20 UTC' "$work/root/f.bin"
lm='Tue, 14 Nov 2023 22:13:20 GMT'

ng_port=$("$build_dir/bench_api_helper" port)
zv_port=$("$build_dir/bench_api_helper" port)
start_nginx "$work" "$work/root" "$ng_port" "etag off; if_modified_since before;"
"$helper" serve "$work/root" "$zv_port" &
pids+=($!)
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$zv_port/" && break; sleep 0.1; done

# Status, Content-Range, Content-Length and the body's digest, multipart
# boundaries replaced by B.
answer() {
  local port=$1
  shift
  local head body len
  rm -f "$work/body"
  head=$(curl -s -D - -o "$work/body" "$@" "http://127.0.0.1:$port/f.bin" | tr -d '\r')
  local boundary
  boundary=$(sed -n 's/^[Cc]ontent-[Tt]ype: multipart\/byteranges; boundary=//p' <<<"$head")
  len=$(sed -n 's/^[Cc]ontent-[Ll]ength: //p' <<<"$head")
  if [[ ! -f $work/body || $* == -I* ]]; then
    body=-
  elif [[ -n $boundary ]]; then
    body=$(sed "s/$boundary/B/g" "$work/body" | sha1sum | cut -c1-8)
    len=multipart  # the boundaries differ in length
  else
    body=$(sha1sum <"$work/body" | cut -c1-8)
  fi
  if grep -qiE '^content-type: text/(html|plain)' <<<"$head"; then
    body=text  # error pages differ in wording
    len=-
  fi
  printf '%s %s len=%s %s' "$(head -1 <<<"$head" | cut -d' ' -f2)" \
    "$(sed -n 's/^[Cc]ontent-[Rr]ange: /cr=/p' <<<"$head")" "$len" "$body"
}

many=$(python3 -c "print('bytes='+','.join(f'{i}-{i}' for i in range(0,200,2)))")
cases=(
  "Range: bytes=0-99" "Range: bytes=-100" "Range: bytes=900-" "Range: bytes=0-" "Range: bytes=0-99999"
  "Range: bytes=-2000" "Range: BYTES=0-9" "Range: bytes= 0-9" "Range: bytes=0-0,5-9" "Range: bytes=5-9,0-0"
  "Range: bytes=0-9,1000-" "Range: bytes=0-50,40-60" "Range: bytes=0-999,0-999" "Range: bytes=5-2"
  "Range: bytes=1000-" "Range: bytes=2000-3000" "Range: bytes=abc" "Range: bytes=-0" "Range: bytes=,0-9"
  "Range: bytes=99999999999999999999-" "Range: bytes=0-99999999999999999999" "Range: bytes=-1-2"
  "Range: bytes=0 - 9" "Range: items=0-9" "Range: $many"
  "If-Modified-Since: $lm" "If-Modified-Since: Sat, 01 Jan 2000 00:00:00 GMT" "If-Modified-Since: garbage"
  "If-Unmodified-Since: Sat, 01 Jan 2000 00:00:00 GMT" "If-Unmodified-Since: $lm" "If-Match: \"abc\""
  "If-Match: *" "If-None-Match: *" "If-None-Match: \"abc\""
)
agree=0
total=0
for c in "${cases[@]}" "IFRANGE:$lm" "IFRANGE:Sat, 01 Jan 2000 00:00:00 GMT" "HEAD"; do
  args=()
  case $c in
    IFRANGE:*) args=(-H "Range: bytes=0-9" -H "If-Range: ${c#IFRANGE:}") ;;
    HEAD) args=(-I -H "Range: bytes=0-9") ;;
    *) args=(-H "$c") ;;
  esac
  ng=$(answer "$ng_port" "${args[@]}")
  zv=$(answer "$zv_port" "${args[@]}")
  total=$((total + 1))
  mark=DIFF
  if [[ $ng == "$zv" ]]; then
    mark=same
    agree=$((agree + 1))
  fi
  printf '%-4s %-44.44s nginx: %-34s zelvora: %s\n' "$mark" "${args[*]}" "$ng" "$zv"
done
echo "ranges: $agree of $total answers agree with nginx"
