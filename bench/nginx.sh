# shellcheck shell=bash
# The benchmarks' loopback nginx, sourced by bench/run.sh and bench/fleet/run.sh.
# nginx_config TMP PORT BYTES WORKERS CONNECTIONS writes TMP/nginx/nginx.conf:
# nginx serves TMP/www on 127.0.0.1:PORT, logging "URI STATUS BYTES" for each
# request in TMP/nginx/access.log (BYTES: body_bytes_sent, or bytes_sent with
# the head), with its pid, error log and temporary folders under TMP/nginx.
# The manifest's address is fixed, so each scenario is a site of its own under
# TMP/sites, and TMP/www a link to the current one (site_dir, use_site).
nginx_config() {
  local tmp=$1 port=$2 bytes=$3 workers=$4 connections=$5
  mkdir -p "$tmp/nginx" "$tmp/sites"
  cat >"$tmp/nginx/nginx.conf" <<EOF
daemon off;
worker_processes $workers;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log warn;
events { worker_connections $connections; }
http {
  # What each request cost, for the figures that count bytes fetched.
  log_format bytes '\$request_uri \$status \$$bytes';
  access_log $tmp/nginx/access.log bytes;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 10;
  default_type application/octet-stream;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  server {
    listen 127.0.0.1:$port;
    root $tmp/www;
  }
}
EOF
}
site_dir() { echo "$tmp/sites/$1/stuff/kelvo/update"; }
use_site() { ln -sfn "$tmp/sites/$1" "$tmp/www"; }
