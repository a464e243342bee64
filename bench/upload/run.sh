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
# (HTTP_REPEAT, BIG_N, ...). HOSTILE=1 adds, after compare.sh, the server's CPU time per upload of the
# test photo (20 one after another) and three loads that only memory figures judge (HOSTILE=only: these
# alone): 8 uploads at once of a 519-byte progressive JPEG declaring 11585×11585
# pixels; 16 bodies of 100 MiB at once, and the resident size 30 s later; 8 bodies of 100 MiB at once to
# the server restarted under a 1.5 GB address-space limit. Needs root, as limits.sh does, and port 8080 free; PRIVATE_NET=1 runs the server
# and the loads in a network namespace of their own (a loopback where 8080 is surely free; the server then
# reaches the databases through their socket folder).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=SCRIPTDIR/../../scripts/lib/ini.sh
. "$root/scripts/lib/ini.sh"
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
    write_settings "$build/Jokusou.ini" '[Database]' "PatientDBServer=$dbhost" PatientDBName=patient \
        "BedsoreDBServer=$dbhost" BedsoreDBName=bedsore PG_Client= USER_NAME=bench PASSWD=bench \
        '[Picture]' "OutputPath=$pictures"
    start_server
    echo "run.sh: server $server ($(git -C "$root" rev-parse --short HEAD)), pictures in $pictures" >&2
    if [ "${HOSTILE:-0}" != only ]; then "$shared/compare.sh" --pid "$server" --reset-hwm "$@"; fi
    if [ "${HOSTILE:-0}" != 0 ]; then hostile "$dbhost"; fi
}

start_server() {  # start_server [prlimit arguments]: the server, waited for until it listens
    local run=()
    [ $# -gt 0 ] && run=(prlimit "$@")  # prlimit sets the limits on itself, then runs the server in its place
    PGPORT=${BENCH_PGPORT:-55433} QT_QPA_PLATFORM=offscreen "${run[@]}" "$build/bedsore-server" &
    server=$!
    for _ in $(seq 100); do
        listening && return 0
        kill -0 "$server" 2>/dev/null || { server=; echo "run.sh: the server ended at start" >&2; return 1; }
        sleep 0.1
    done
}
kb() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$server/status"; }
cpu_ticks() { sed 's/^.*) //' "/proc/$server/stat" | awk '{print $12 + $13}'; }
hostile() {
    local jpeg=$pictures/progressive-11585.jpg start ticks photo=$work/img/photo-4000x3000.jpg
    # The server's own CPU time per upload of the test photo, 20 one after another.
    if [ -s "$photo" ]; then
        ticks=$(cpu_ticks)
        python3 "$shared/src/postload.py" 127.0.0.1 8080 "$photo" 1 20 300 cpu20 >/dev/null
        echo "upload_server_cpu $(awk -v t=$(($(cpu_ticks) - ticks)) -v hz="$(getconf CLK_TCK)" 'BEGIN {printf "%.1f", 1000 * t / hz / 20}') ms"
    fi

    # A progressive JPEG of 16×16 pixels whose frame header declares 11585×11585.
    echo '/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAAgGBgcGBQgHBwcJCQgKDBQNDAsLDBkSEw8UHRofHh0aHBwgJC4nICIsIxwcKDcpLDAxNDQ0Hyc5PTgyPC4zNDL/2wBDAQkJCQwLDBgNDRgyIRwhMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjL/wgARCC1BLUEDAREAAhEBAxEB/8QAFAABAAAAAAAAAAAAAAAAAAAAAP/EABQBAQAAAAAAAAAAAAAAAAAAAAD/2gAMAwEAAhADEAAAAQAP/8QAFBABAAAAAAAAAAAAAAAAAAAAIP/aAAgBAQABBQIf/8QAFBEBAAAAAAAAAAAAAAAAAAAAIP/aAAgBAwEBPwEf/8QAFBEBAAAAAAAAAAAAAAAAAAAAIP/aAAgBAgEBPwEf/8QAFBABAAAAAAAAAAAAAAAAAAAAIP/aAAgBAQAGPwIf/8QAFBABAAAAAAAAAAAAAAAAAAAAIP/aAAgBAQABPyEf/9oADAMBAAIAAwAAABAAD//EABQRAQAAAAAAAAAAAAAAAAAAACD/2gAIAQMBAT8QH//EABQRAQAAAAAAAAAAAAAAAAAAACD/2gAIAQIBAT8QH//EABQQAQAAAAAAAAAAAAAAAAAAACD/2gAIAQEAAT8QH//Z' | base64 -d >"$jpeg"
    echo 5 >"/proc/$server/clear_refs"
    start=$(date +%s.%N)
    python3 "$shared/src/postload.py" 127.0.0.1 8080 "$jpeg" 8 8 120 hostile_progressive
    echo "hostile_progressive_seconds $(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN {printf "%.1f", e - s}') s"
    echo "hostile_progressive_vmhwm $(kb VmHWM) kB"

    echo 5 >"/proc/$server/clear_refs"
    python3 "$shared/src/bigbody.py" 127.0.0.1 8080 16 100 300 hostile_big16
    echo "hostile_big16_vmhwm $(kb VmHWM) kB"
    sleep 30
    echo "hostile_big16_vmrss_30s_after $(kb VmRSS) kB"

    kill "$server" && wait "$server" || true
    start_server --as=1500000000
    python3 "$shared/src/bigbody.py" 127.0.0.1 8080 8 100 300 hostile_as_limit_big8
    if kill -0 "$server" 2>/dev/null; then
        echo "hostile_as_limit_server_alive 1 process"
        echo "hostile_as_limit_vmhwm $(kb VmHWM) kB"
    else
        echo "hostile_as_limit_server_alive 0 process"
        server=
    fi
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
