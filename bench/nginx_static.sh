# Sourced by the benchmarks that compare file serving with nginx.
# start_nginx WORK ROOT PORT [DIRECTIVES]: one nginx worker serving the files
# below ROOT on 127.0.0.1:PORT, its pid file, logs and temporary folders in
# WORK; DIRECTIVES go into its http block. Stop it with stop_nginx WORK.
start_nginx() {
  local work=$1 root=$2 port=$3 extra=${4:-}
  mkdir -p "$work/tmp"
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
  $extra
  server { listen 127.0.0.1:$port; root $root; }
}
CONF
  /usr/sbin/nginx -c "$work/nginx.conf" -p "$work"
}

stop_nginx() {
  [[ -f $1/nginx.pid ]] && kill "$(cat "$1/nginx.pid")" 2>/dev/null || true
}
