#!/bin/bash
# What the patient-record guard and audit line change, seen from a client, against the demo databases:
#
#   bench/patient-reads/run.sh BEFORE_BINARY AFTER_BINARY [ROUNDS]
#
# Runs in a network namespace of its own (its own loopback, so port 8080 is free whatever else runs), with the
# demo databases of scripts/demo-db started there. For each binary in turn, started offscreen with its
# standard error (the journal) in a file:
#   1. the enumeration GET /PatientInfo?Request=1..3000, one connection at a time, skipping refused numbers;
#      then the journal's lines: audit lines, refusal warnings;
#   2. AFTER only: the same enumeration waiting out each Retry-After (about five minutes), as a patient
#      attacker would, with its journal;
#   3. the cost on the served path: wrk -t2 -c32 10 s on /PatientInfo?Request=1234 (one number, so never
#      refused), ROUNDS (3) rounds taking turns, each with the server's CPU time per request and the CPU share
#      other processes took meanwhile (above 5 % the round is disturbed).
# PHASES (default "enumerate wait cost") picks some of them.
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: $0 BEFORE_BINARY AFTER_BINARY [ROUNDS]" >&2; exit 2; }
if [ -z "${BENCH_IN_NAMESPACE:-}" ]; then
  exec unshare --net --fork env BENCH_IN_NAMESPACE=1 "$0" "$@"
fi
ip link set lo up
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
before=$(readlink -f "$1")
after=$(readlink -f "$2")
rounds=${3:-3}
phases=" ${PHASES:-enumerate wait cost} "

work=$(mktemp -d /tmp/patient-reads-bench.XXXXXX)
chmod 755 "$work"
server=
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null || true
  "$root/scripts/demo-db" --stop || true
  rm -rf "$work"
}
trap cleanup EXIT

settings=$("$root/scripts/demo-db" "$work/Jokusou.ini" "$work/pictures")
export "${settings##*$'\n'}"
mkdir -p "$work/pictures"

# Starts a binary from a folder of its own with the settings beside it; waits until it answers.
start() {
  local name=$1 binary=$2
  mkdir -p "$work/$name"
  cp "$binary" "$work/$name/bedsore-server"
  cp "$work/Jokusou.ini" "$work/$name/"
  QT_QPA_PLATFORM=offscreen "$work/$name/bedsore-server" 2>"$work/$name/journal" >/dev/null &
  server=$!
  for _ in $(seq 100); do curl -fs http://127.0.0.1:8080/ReverseString >/dev/null 2>&1 && return 0; sleep 0.1; done
  echo "$name did not start" >&2
  exit 1
}
stop() {
  kill "$server" && wait "$server" || true
  server=
}
journal() {
  local file=$1
  echo "journal_audit_lines $(grep -c '患者情報の参照 ' "$file" || true)"
  echo "journal_refusal_warnings $(grep -c '^<4>要求を拒否しました cause=patient-reads' "$file" || true)"
  grep -m2 '患者情報の参照 ' "$file" | sed 's/^/  /' || true
  grep -m1 '^<4>要求を拒否しました' "$file" | sed 's/^/  /' || true
}
postmaster() { head -1 "$root/var/pg/data/postmaster.pid"; }

if [[ $phases == *" enumerate "* ]]; then
  echo "== before: $before"
  start before "$before"
  python3 "$here/enumerate.py" 1 3000
  stop
  journal "$work/before/journal"

  echo "== after: $after"
  start after "$after"
  python3 "$here/enumerate.py" 1 3000
  journal "$work/after/journal"
  stop
fi

if [[ $phases == *" wait "* ]]; then
  echo "== after, waiting out each Retry-After"
  start after-wait "$after"
  python3 "$here/enumerate.py" 1 3000 --wait
  journal "$work/after-wait/journal"
  echo "all refusal warnings:"
  grep '^<4>要求を拒否しました' "$work/after-wait/journal" | sed 's/^/  /' || true
  stop
fi

[[ $phases == *" cost "* ]] || exit 0
echo "== cost: wrk on /PatientInfo?Request=1234, $rounds rounds taking turns"
for round in $(seq "$rounds"); do
  for name in before after; do
    binary=$before
    [ $name = after ] && binary=$after
    start "cost-$name-$round" "$binary"
    sleep 1
    echo "$name round $round: $(python3 "$here/cost.py" 'http://127.0.0.1:8080/PatientInfo?Request=1234' 10 "$server" "$(postmaster)")"
    stop
  done
done
