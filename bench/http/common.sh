# Sourced by the benchmark scripts: finds ../shared/bench ($shared, $work), writes the server's INI for the
# reference databases (write_ini FOLDER), starts a server binary on port 8080 against them with a scratch
# picture root (start_server BIN; stop_server), and loads it (load SECONDS URL: wrk's rate).
shared=${BENCH_SHARED:-}
if [ -z "$shared" ]; then
    dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
    while [ "$dir" != / ]; do
        dir=$(dirname "$dir")
        [ -x "$dir/shared/bench/limits.sh" ] && { shared=$dir/shared/bench; break; }
    done
fi
[ -x "${shared:-}/limits.sh" ] || { echo "no shared/bench/limits.sh found (set BENCH_SHARED)" >&2; exit 1; }
work=${BENCH_WORK:-$(dirname "$(mktemp -u)")/bench-work}
# shellcheck source=SCRIPTDIR/../../scripts/lib/ini.sh
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/ini.sh"
write_ini() {
    write_settings "$1/Jokusou.ini" '[Database]' PatientDBServer=127.0.0.1 PatientDBName=patient \
        BedsoreDBServer=127.0.0.1 BedsoreDBName=bedsore PG_Client= USER_NAME=bench PASSWD=bench \
        '[Picture]' "OutputPath=$1/pictures"
    mkdir -p "$1/pictures"  # the picture root is made by whoever runs the server, never by an upload
}
server= scratch=
start_server() {
    scratch=$(mktemp -d)
    cp "$1" "$scratch/server"
    write_ini "$scratch"
    PGPORT=55433 QT_QPA_PLATFORM=offscreen "$scratch/server" >/dev/null 2>&1 &
    server=$!
    for _ in $(seq 100); do curl -fs http://127.0.0.1:8080/WardKubunList >/dev/null 2>&1 && break; sleep 0.1; done
}
stop_server() {
    if [ -n "$server" ]; then kill "$server" 2>/dev/null; wait "$server" 2>/dev/null; fi
    if [ -n "$scratch" ]; then rm -rf "$scratch"; fi
    server= scratch=
}
load() { wrk -t2 -c32 -d"$1"s -H 'Connection: close' "$2" | awk '/^Requests\/sec/ {print $2}'; }
