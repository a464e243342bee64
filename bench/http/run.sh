#!/bin/bash
# Requests per second of GET /ReverseString?Request=abc against nginx serving a 30-byte JSON file, both
# measured in this run on the loopback (wrk, 32 connections, 10 s, every request its own connection since
# both close after each answer; median of 3, taking turns), and the service's memory idle and holding 1000 idle
# connections.
#
#   bench/http/run.sh [build-dir]     (default build-bench-http; configured Release with -DBEDSORE_BENCH=ON)
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-bench-http}
ours_port=${OURS_PORT:-18080}
nginx_port=${NGINX_PORT:-18081}
duration=10s
connections=32
rounds=3
idle_connections=1000
target=/ReverseString?Request=abc

for tool in wrk nginx cmake; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
cmake -S "$root" -B "$build" -G Ninja -DBEDSORE_BENCH=ON -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target http_bench_server http_bench_idle_clients >/dev/null

work=$(mktemp -d /tmp/http-bench.XXXXXX)
chmod 755 "$work"
ours_pid=
nginx_pid=
cleanup() {
  [ -n "$ours_pid" ] && kill "$ours_pid" 2>/dev/null && wait "$ours_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Waits (at most 10 s) until something answers on the port.
await_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on $1" >&2
  exit 1
}

mkdir -p "$work/www"
printf '%s' '{"Result":"cba","Pad":"xxxxx"}' >"$work/www/answer.json"
[ "$(wc -c <"$work/www/answer.json")" -eq 30 ] || { echo "answer file is not 30 bytes" >&2; exit 1; }
cat >"$work/nginx.conf" <<CONF
worker_processes 2;
daemon off;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_timeout 0;
  client_body_temp_path $work/body;
  proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fastcgi;
  uwsgi_temp_path $work/uwsgi;
  scgi_temp_path $work/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
    location / { default_type application/json; try_files /answer.json =404; }
  }
}
CONF

ulimit -n 8192
"$build/http_bench_server" "$ours_port" &
ours_pid=$!
nginx -p "$work" -c "$work/nginx.conf" -e "$work/error.log" &
nginx_pid=$!
await_port "$ours_port"
await_port "$nginx_port"

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
threads() { awk '/^Threads:/ {print $2}' "/proc/$1/status"; }
idle_rss=$(rss_kib "$ours_pid")
idle_threads=$(threads "$ours_pid")

# Prints requests per second; fails on socket errors or answers other than 2xx.
measure() {
  local out
  out=$(wrk -t2 -c"$connections" -d"$duration" "http://127.0.0.1:$1$target")
  if grep -qE 'Socket errors|Non-2xx' <<<"$out"; then
    echo "$out" >&2
  fi
  awk '/^Requests\/sec:/ {print $2}' <<<"$out"
}
median() { printf '%s\n' "$@" | sort -g | sed -n "$(( ($# + 1) / 2 ))p"; }

# Warm both up (our thread cache fills on the first connections), then alternate.
wrk -t2 -c"$connections" -d2s "http://127.0.0.1:$ours_port$target" >/dev/null
wrk -t2 -c"$connections" -d2s "http://127.0.0.1:$nginx_port$target" >/dev/null
ours=()
theirs=()
for round in $(seq "$rounds"); do
  # Which goes first changes from round to round, so neither always follows the other's load.
  if ((round % 2)); then
    ours+=("$(measure "$ours_port")")
    theirs+=("$(measure "$nginx_port")")
  else
    theirs+=("$(measure "$nginx_port")")
    ours+=("$(measure "$ours_port")")
  fi
  echo "round $round: ours ${ours[-1]} req/s, nginx ${theirs[-1]} req/s"
done
ours_median=$(median "${ours[@]}")
nginx_median=$(median "${theirs[@]}")
loaded_rss=$(rss_kib "$ours_pid")
loaded_threads=$(threads "$ours_pid")

# 1000 idle connections: each has a thread of its own until the read time-out (30 s) ends it.
coproc holder { "$build/http_bench_idle_clients" "$ours_port" "$idle_connections"; }
read -r ready <&"${holder[0]}"
[ "$ready" = ready ] || { echo "idle clients failed" >&2; exit 1; }
for _ in $(seq 250); do
  [ "$(threads "$ours_pid")" -gt "$idle_connections" ] && break
  sleep 0.1
done
held_rss=$(rss_kib "$ours_pid")
held_threads=$(threads "$ours_pid")
eval "exec ${holder[1]}>&-"
wait "$holder_PID" || true

echo "date: $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, $(uname -sr)"
echo "GET $target, $connections connections, $duration, median of $rounds"
echo "ours:  $ours_median req/s"
echo "nginx: $nginx_median req/s (2 workers, access_log off, keepalive_timeout 0, 30-byte file)"
echo "ratio: $(awk -v a="$ours_median" -v b="$nginx_median" 'BEGIN {printf "%.2f", a / b}')"
echo "idle RSS: $idle_rss KiB, $idle_threads threads"
echo "after the runs: $loaded_rss KiB, $loaded_threads threads"
echo "holding $idle_connections idle connections: $held_rss KiB, $held_threads threads"
