#!/usr/bin/env bash
# The server against this machine's limits, in one command: builds the server (Release, in its own build
# folder), starts the reference databases of ../shared/bench (limits.sh db-start: 127.0.0.1:55433, user and
# password "bench") and a scratch picture root, writes the INI beside the server, starts it (offscreen, port
# 8080, PGPORT=55433), runs ../shared/bench/compare.sh --pid <server> --reset-hwm, and stops all it started.
#
#   bench/upload/run.sh [compare.sh arguments, e.g. --limits FILE]
#
# Settings (environment): BUILD (build folder, default build-bench-upload), BENCH_SHARED (the reference
# scripts, default ../shared/bench beside the checkout or a folder above it), and those of compare.sh
# (HTTP_REPEAT, BIG_N, ...). Needs root, as limits.sh does, and port 8080 free; PRIVATE_NET=1 runs the server
# and the loads in a network namespace of their own (a loopback where 8080 is surely free; the server then
# reaches the databases through their socket folder).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-$root/build-bench-upload}
shared=${BENCH_SHARED:-}
if [ -z "$shared" ]; then
    dir=$root
    while [ "$dir" != / ]; do
        dir=$(dirname "$dir")
        [ -x "$dir/shared/bench/compare.sh" ] && { shared=$dir/shared/bench; break; }
    done
fi
[ -x "${shared:-}/compare.sh" ] || { echo "run.sh: no shared/bench/compare.sh found (set BENCH_SHARED)" >&2; exit 1; }
work=${BENCH_WORK:-$(dirname "$(mktemp -u)")/bench-work}
listening() { timeout 1 bash -c 'exec 3<>/dev/tcp/127.0.0.1/8080' 2>/dev/null; }

# The server and the loads (inside the private network namespace, when there is one).
server= pictures=
stop_server() {
    if [ -n "$server" ]; then kill "$server" 2>/dev/null && wait "$server" 2>/dev/null; fi
    if [ -n "$pictures" ]; then rm -rf "$pictures"; fi
    return 0
}
measure() {
    local dbhost=$1
    shift
    pictures=$(mktemp -d "${TMPDIR:-/tmp}/bench-upload-pictures.XXXXXX")
    trap stop_server EXIT
    cat >"$build/Jokusou.ini" <<INI
[Database]
PatientDBServer=$dbhost
PatientDBName=patient
BedsoreDBServer=$dbhost
BedsoreDBName=bedsore
PG_Client=
USER_NAME=bench
PASSWD=bench
[Picture]
OutputPath=$pictures
INI
    PGPORT=${BENCH_PGPORT:-55433} QT_QPA_PLATFORM=offscreen "$build/bedsore-server" &
    server=$!
    for _ in $(seq 100); do
        listening && break
        kill -0 "$server" 2>/dev/null || { server=; echo "run.sh: the server ended at start" >&2; return 1; }
        sleep 0.1
    done
    echo "run.sh: server $server ($(git -C "$root" rev-parse --short HEAD)), pictures in $pictures" >&2
    "$shared/compare.sh" --pid "$server" --reset-hwm "$@"
}
if [ "${1:-}" = --measure-inside ]; then
    shift
    ip link set lo up
    measure "$work/pg/sock" "$@"
    exit
fi

if [ "${PRIVATE_NET:-0}" != 1 ] && listening; then
    echo "run.sh: something already listens on 127.0.0.1:8080; the server must have it (or PRIVATE_NET=1)" >&2
    exit 1
fi
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" >/dev/null
cmake --build "$build" --target bedsore-server >&2

# The cluster may already be running for someone else: then it is left running.
started_db=0
[ -f "$work/pg/data/postmaster.pid" ] || started_db=1
trap 'stop_server; if [ "$started_db" = 1 ]; then "$shared/limits.sh" db-stop >&2; fi' EXIT
"$shared/limits.sh" db-start >&2
if [ "${PRIVATE_NET:-0}" = 1 ]; then
    unshare -n "$0" --measure-inside "$@"
else
    measure 127.0.0.1 "$@"
fi
