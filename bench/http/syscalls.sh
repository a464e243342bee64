#!/usr/bin/env bash
# The server's system calls and context switches per request under wrk (2 threads, 32 connections,
# "Connection: close", 5 s after a 2 s warm-up):
#   bench/http/syscalls.sh SERVER_BINARY [PATH, default /ReverseString?Request=abc]
# Needs root (perf) and a quiet machine; the server is started as bench/upload/run.sh does.
set -euo pipefail
binary=$1 path=${2:-/ReverseString?Request=abc}
source "$(dirname "$0")/common.sh"
"$shared/limits.sh" db-start >/dev/null 2>&1
trap stop_server EXIT
start_server "$binary"
load 2 "http://127.0.0.1:8080$path" >/dev/null
events=context-switches
for call in accept4 epoll_wait epoll_ctl ioctl recvfrom poll futex sendmsg close; do
    events+=",syscalls:sys_enter_$call"
done
perf stat -e "$events" -p "$server" -o "$scratch/stat.txt" -- sleep 5 &
counting=$!
rate=$(load 5 "http://127.0.0.1:8080$path")
wait "$counting"
echo "rate $rate req/s; per request:"
awk -v x="$rate" '/sys_enter|context/ {gsub(",", "", $1); printf "%-40s %.2f\n", $2, $1 / (x * 5)}' "$scratch/stat.txt"
