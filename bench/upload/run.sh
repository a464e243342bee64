#!/usr/bin/env bash
# The server against this machine's limits, in one command: builds the server (Release, in its own build
# folder), starts the reference databases of ../shared/bench (limits.sh db-start: 127.0.0.1:55433, user and
# password "bench") and a scratch picture root, writes the INI beside the server, starts it (offscreen, port
# 8080, PGPORT=55433), runs ../shared/bench/compare.sh --pid <server> --reset-hwm, and stops all it started.
#
#   bench/upload/run.sh [compare.sh arguments, e.g. --limits FILE]
#
# Settings (environment): BUILD (build folder, default build-bench-upload), BENCH_SHARED (the reference
# scripts, default ../shared/bench beside the checkout or a folder above it), and those of compare.sh (HTTP_REPEAT, BIG_N, ...).
# Needs root, as limits.sh does, and port 8080 free.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# ../shared/bench beside the checkout, or beside a folder above it (a worktree)
shared=${BENCH_SHARED:-}
if [ -z "$shared" ]; then
    dir=$root
    while [ "$dir" != / ]; do
        dir=$(dirname "$dir")
        [ -x "$dir/shared/bench/compare.sh" ] && { shared=$dir/shared/bench; break; }
    done
fi
build=${BUILD:-$root/build-bench-upload}
[ -x "${shared:-}/compare.sh" ] || { echo "run.sh: no shared/bench/compare.sh found (set BENCH_SHARED)" >&2; exit 1; }
if timeout 1 bash -c 'exec 3<>/dev/tcp/127.0.0.1/8080' 2>/dev/null; then
    echo "run.sh: something already listens on 127.0.0.1:8080; the server must have it" >&2
    exit 1
fi

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" >/dev/null
cmake --build "$build" --target bedsore-server >&2

pictures=$(mktemp -d "${TMPDIR:-/tmp}/bench-upload-pictures.XXXXXX")
server=
started_db=0
work=${BENCH_WORK:-$(dirname "$(mktemp -u)")/bench-work}
cleanup() {
    [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
    [ "$started_db" = 1 ] && "$shared/limits.sh" db-stop >&2
    rm -rf "$pictures"
}
trap cleanup EXIT

# The cluster may already be running for someone else: then it is left running.
if ! [ -f "$work/pg/data/postmaster.pid" ]; then started_db=1; fi
"$shared/limits.sh" db-start >&2

cat >"$build/Jokusou.ini" <<INI
[Database]
PatientDBServer=127.0.0.1
PatientDBName=patient
BedsoreDBServer=127.0.0.1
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
    timeout 1 bash -c 'exec 3<>/dev/tcp/127.0.0.1/8080' 2>/dev/null && break
    kill -0 "$server" 2>/dev/null || { server=; echo "run.sh: the server ended at start" >&2; exit 1; }
    sleep 0.1
done
echo "run.sh: server $server ($(git -C "$root" rev-parse --short HEAD)), pictures in $pictures" >&2

"$shared/compare.sh" --pid "$server" --reset-hwm "$@"
