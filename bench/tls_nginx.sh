# Sourced by the benchmarks that fetch one file from nginx over http and https.
# make_test_pki WORK: a CA (WORK/ca.pem) and a certificate for 127.0.0.1
# (WORK/srv.pem, WORK/srv.key), made for this run.
make_test_pki() {
  (
    cd "$1"
    openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem \
      -days 1 -subj /CN=bench-ca -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null
    openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout srv.key -out srv.csr -subj /CN=bench 2>/dev/null
    printf 'subjectAltName=IP:127.0.0.1\n' >srv.ext
    openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 1 -extfile srv.ext 2>/dev/null
  )
}

# start_tls_nginx WORK HTTP_PORT HTTPS_PORT: one nginx worker in the background
# serving WORK/www on both ports (https with make_test_pki's certificate); its
# pid in nginx_pid.
start_tls_nginx() {
  local work=$1 http_port=$2 https_port=$3
  mkdir -p "$work/tmp"
  cat >"$work/nginx.conf" <<NGINX
worker_processes 1;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/tmp; proxy_temp_path $work/tmp; fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp; scgi_temp_path $work/tmp;
  sendfile on;
  server { listen 127.0.0.1:$http_port; root $work/www; }
  server {
    listen 127.0.0.1:$https_port ssl;
    ssl_certificate $work/srv.pem; ssl_certificate_key $work/srv.key;
    root $work/www;
  }
}
NGINX
  /usr/sbin/nginx -c "$work/nginx.conf" -e "$work/nginx-error.log" &
  nginx_pid=$!
}

# measure NAME CMD...: one run of CMD, after a sync; appends "wall_s peak_kib"
# to $work/NAME.txt. A failed run stops the benchmark with CMD's error output,
# named after $bench_name.
measure() {
  local name=$1
  shift
  sync
  /usr/bin/time -f '%e %M' -o "$work/time.txt" "$@" >/dev/null 2>"$work/err.txt" || {
    echo "${bench_name:-bench}: $name başarısız:" >&2
    cat "$work/err.txt" >&2
    exit 1
  }
  cat "$work/time.txt" >>"$work/$name.txt"
}

# median: the median of the numbers on standard input, one per line.
median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
