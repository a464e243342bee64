#!/usr/bin/env bash
# Where a list request's time goes. Usage: bench/db/profile.sh SERVER OUT_DIR [one-by-one]
#
# SERVER is bedsore-server (started offscreen with a Jokusou.ini beside a copy of it) or db_bench_server
# (given the port, the INI and the optional "one-by-one"). Starts the reference databases of ../shared/bench
# (limits.sh db-start, 127.0.0.1:55433) and the server on port 8080, then with wrk (2 threads, 32
# connections, "Connection: close"), each load after a 2 s warm-up:
#   10 s /WardKubunList and 10 s /ReverseString?Request=abc, with perf stat of the server (task-clock,
#        context switches, migrations, page faults): OUT_DIR/stat-*.txt
#   5 s /WardKubunList counting the system calls of the server and of its database backend:
#        OUT_DIR/syscalls-*.txt (sendto per request tells how many requests one round trip served)
#   8 s /WardKubunList under perf record -a -g: OUT_DIR/perf.data (perf report --sort comm, then
#        --comm bedsore-server --children --sort sym)
# Rates go to OUT_DIR/rates.txt. Needs root (perf, the cluster's postgres user) and port 8080 free; run it on a
# quiet machine.
set -euo pipefail
bin=$1 out=$2 mode=${3:-}
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/bench/http/common.sh"
mkdir -p "$out"
: >"$out/rates.txt"
scratch=$(mktemp -d)
cp "$bin" "$scratch/server"
write_ini "$scratch"
started_db=0
[ -f "$work/pg/data/postmaster.pid" ] || started_db=1
"$shared/limits.sh" db-start >/dev/null 2>&1
if [ "$(basename "$bin")" = db_bench_server ]; then
    PGPORT=55433 "$scratch/server" 8080 "$scratch/Jokusou.ini" ${mode:+"$mode"} &
else
    PGPORT=55433 QT_QPA_PLATFORM=offscreen "$scratch/server" &
fi
server=$!
cleanup() {
    kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
    if [ "$started_db" = 1 ]; then "$shared/limits.sh" db-stop >/dev/null 2>&1; fi
    rm -rf "$scratch"
}
trap cleanup EXIT
for _ in $(seq 100); do curl -fs http://127.0.0.1:8080/WardKubunList >/dev/null 2>&1 && break; sleep 0.1; done
rate() { wrk -t2 -c32 -d"$1"s -H 'Connection: close' "http://127.0.0.1:8080$2" | awk '/^Requests\/sec/ {print $2}'; }
rate 2 /WardKubunList >/dev/null
for path in /WardKubunList '/ReverseString?Request=abc'; do
    name=$(echo "$path" | tr -dc 'A-Za-z')
    perf stat -e task-clock,context-switches,cpu-migrations,page-faults -p "$server" -o "$out/stat-$name.txt" -- sleep 10 &
    counting=$!
    r=$(rate 10 "$path")
    wait "$counting"
    echo "$path $r req/s" | tee -a "$out/rates.txt"
done
backend=$(pgrep -u postgres -f "postgres: bench bedsore" | head -1 || true)
events=syscalls:sys_enter_sendto,syscalls:sys_enter_sendmsg,syscalls:sys_enter_poll,syscalls:sys_enter_futex
events+=,syscalls:sys_enter_recvfrom,syscalls:sys_enter_epoll_wait,context-switches
perf stat -e "$events" -p "$server" -o "$out/syscalls-server.txt" -- sleep 5 &
counting=$!
counting_backend=
if [ -n "$backend" ]; then
    perf stat -e "$events" -p "$backend" -o "$out/syscalls-backend.txt" -- sleep 5 &
    counting_backend=$!
fi
r=$(rate 5 /WardKubunList)
wait $counting $counting_backend
echo "/WardKubunList (system calls counted) $r req/s" | tee -a "$out/rates.txt"
perf record -a -g -o "$out/perf.data" -- sleep 8 2>/dev/null &
recording=$!
r=$(rate 8 /WardKubunList)
wait "$recording"
echo "/WardKubunList (perf record) $r req/s" | tee -a "$out/rates.txt"
