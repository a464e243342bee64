#!/usr/bin/env bash
# Builds of the server side by side against nginx, in rounds, so that a noisy machine's drift falls on all alike:
#   bench/http/rotate.sh ROUNDS PATH SERVER_BINARY...
# Per round: nginx with the limits' configuration (keep-alive off; limits.sh must have run once), then each
# binary on port 8080 (started as bench/upload/run.sh does); wrk 2 threads, 32 connections, "Connection: close",
# 2 s warm-up and 8 s measured, perf stat of the server over those 8 s. Prints per binary its rate, r (its rate
# over nginx's in the round), its CPU per request and its context switches per request. Needs root and a quiet
# machine.
set -euo pipefail
rounds=$1 path=$2
shift 2
source "$(dirname "$0")/common.sh"
"$shared/limits.sh" db-start >/dev/null 2>&1
trap stop_server EXIT
nginx_dir=$work/nginx
[ -f "$nginx_dir/nginx.conf" ] || { echo "rotate.sh: run limits.sh once first (it writes $nginx_dir)" >&2; exit 1; }
for round in $(seq "$rounds"); do
    nginx -p "$nginx_dir" -c "$nginx_dir/nginx.conf" -e "$nginx_dir/logs/error.log" -g 'daemon off;' &
    nginx_pid=$!
    sleep 0.5
    load 2 http://127.0.0.1:18080/list.json >/dev/null
    reference=$(load 8 http://127.0.0.1:18080/list.json)
    kill "$nginx_pid"; wait "$nginx_pid" 2>/dev/null || true
    line="round $round nginx $reference"
    for binary in "$@"; do
        start_server "$binary"
        load 2 "http://127.0.0.1:8080$path" >/dev/null
        perf stat -e task-clock,context-switches -p "$server" -o "$scratch/stat.txt" -- sleep 8 &
        counting=$!
        rate=$(load 8 "http://127.0.0.1:8080$path")
        wait "$counting"
        line+=" | $binary $rate $(awk -v x="$rate" -v n="$reference" '
            /task-clock/ {gsub(",", "", $1); cpu = $1} /context-switches/ {gsub(",", "", $1); cs = $1}
            END {printf "r=%.3f cpu=%.1fus cs=%.2f", x / n, cpu * 1000 / (x * 8), cs / (x * 8)}' "$scratch/stat.txt")"
        stop_server
    done
    echo "$line"
done
