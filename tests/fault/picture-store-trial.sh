#!/usr/bin/env bash
# Usage: tests/fault/picture-store-trial.sh <picture_bench_server>
#
# Tries the picture store as bad luck would, by hand: the service (bench/picture's server: the real HTTP
# service, web module and data module, without databases or window) files pictures under a small tmpfs in a
# mount namespace of its own, which fills up, and is killed (kill -9) at chosen moments of writing, held
# there by strace's syscall delays. Prints what each step answered and what it left. Needs root, strace,
# curl, python3 and cjpeg (libjpeg-turbo-progs). Build the server with
#   cmake -S . -B build-trial -G Ninja -DBEDSORE_BENCH=ON -DBUILD_TESTING=OFF
#   cmake --build build-trial --target picture_bench_server
set -euo pipefail

if [ -z "${PICTURE_TRIAL_NAMESPACE:-}" ]; then
  exec unshare --mount --propagation private env PICTURE_TRIAL_NAMESPACE=1 "$0" "$@"
fi
server=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
pictures=$work/pictures
mkdir -p "$pictures"
mount -t tmpfs -o size=8m tmpfs "$pictures"
port=$((20000 + RANDOM % 20000))
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill -9 "$server_pid" 2>/dev/null || true
  umount "$pictures" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Pictures: noise, so that their sizes are those of real photographs. A 107 KB one and a 6.3 MB one.
python3 -c "
import os, sys
for name, w, h in (('small', 450, 330), ('large', 2700, 2000)):
    open(sys.argv[1] + '/' + name + '.ppm', 'wb').write(b'P6 %d %d 255\n' % (w, h) + os.urandom(w * h * 3))
" "$work"
cjpeg -quality 82 "$work/small.ppm" >"$work/small.jpg"
cjpeg -quality 95 "$work/large.ppm" >"$work/large.jpg"

# The server's environment beyond this script's: LD_PRELOAD for step 9.
preload=()
start_server() {  # [strace options...]
  if [ $# -gt 0 ]; then
    strace -f -qq -o /dev/null "${preload[@]/#/-E}" "$@" "$server" "$port" "$pictures" &
    tracer_pid=$!
    server_pid=
    while [ -z "$server_pid" ]; do
      sleep 0.05
      server_pid=$(pgrep -P "$tracer_pid" || true)
    done
  else
    env "${preload[@]}" "$server" "$port" "$pictures" &
    server_pid=$!
  fi
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$port/ReverseString?Request=x" && return
    sleep 0.1
  done
  echo "the server did not start" >&2
  exit 1
}
stop_server() {  # kill -9 of the server itself, not of its tracer
  kill -9 "$server_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  server_pid=
}

# Waits until a thread of the server is held by strace's delay (stopped at a traced call for a while): the
# moment to kill it. A busy machine may take seconds to decode the picture before the first such call.
wait_until_held() {
  local held_before=
  for _ in $(seq 300); do
    local held=
    for stat in /proc/"$server_pid"/task/*/stat; do
      [ "$(sed 's/^.*) //' "$stat" 2>/dev/null | cut -d' ' -f1)" = t ] && held="$held ${stat%/stat}"
    done
    if [ -n "$held" ] && [ "$held" = "$held_before" ]; then return; fi
    held_before=$held
    sleep 0.3
  done
  echo "the server was never held" >&2
}

# upload <patient> <file name as JSON string content> <picture file>: prints the answer.
upload() {
  python3 -c "
import base64, json, sys
picture = base64.b64encode(open(sys.argv[3], 'rb').read()).decode()
sys.stdout.write('{\"Request\":{\"PATIENT_ID\":%s,\"STUDY_DATE\":\"2018/03/29 10:15:00\",\"FILE_NAME\":\"%s\",'
                 '\"DECUBITUS_PICTURE\":\"%s\"}}' % (sys.argv[1], sys.argv[2], picture))
" "$1" "$2" "$3" >"$work/body"
  curl -s --max-time 60 --data-binary @"$work/body" "http://127.0.0.1:$port/PictureTransfer" || echo "(no answer)"
}
day() { printf '%s/ID%08d/RS201803/29' "$pictures" "$1"; }
# The three files of a name, each as its checksum, or "-" when missing.
set_of() {  # <patient> <name>
  local d
  d=$(day "$1")
  for f in "$d/$2" "$d/SamNail/$2" "$d/SamNail2/$2"; do
    if [ -f "$f" ]; then md5sum <"$f" | cut -c1-8; else echo -; fi
  done | paste -sd' '
}
leftovers() { find "$pictures" -name '.upload-*' | sed "s|$pictures/||" | sort; }
free_bytes() { echo $(($(stat -f -c '%a*%S' "$pictures"))); }

echo "== 1. a 6.3 MB picture replacing a stored one with a little more room than the picture on the disk"
start_server
echo "store a.jpg (107 KB): $(upload 1 a.jpg "$work/small.jpg")"
before=$(set_of 1 a.jpg)
head -c $(($(free_bytes) - $(stat -c %s "$work/large.jpg") - 100 * 1024)) /dev/zero >"$pictures/filler"
echo "free: $(free_bytes) bytes; replace a.jpg with 6.3 MB: $(upload 1 a.jpg "$work/large.jpg")"
echo "set before: $before; after: $(set_of 1 a.jpg); leftovers: $(leftovers | wc -l)"

echo "== 2. the same with a new name"
echo "store b.jpg (6.3 MB): $(upload 1 b.jpg "$work/large.jpg")"
echo "b.jpg set: $(set_of 1 b.jpg); leftovers: $(leftovers | wc -l)"
rm "$pictures/filler"
stop_server

echo "== 3. kill -9 at six moments, each for a patient of its own with a stored a.jpg (the tmpfs grown to 128 MB)"
mount -o remount,size=128m "$pictures"
moments=("fsync:delay_enter=4000000:when=1 (writing the photograph's temporary file)"
  "fsync:delay_enter=4000000:when=2 (writing the quarter copy's)"
  "fsync:delay_enter=4000000:when=3 (writing the half copy's)"
  "renameat2:delay_enter=4000000:when=1 (all written, none swapped)"
  "renameat2:delay_enter=4000000:when=2 (between the first and second swap)"
  "renameat2:delay_enter=4000000:when=3 (between the second and third swap)")
for i in "${!moments[@]}"; do
  patient=$((11 + i))
  start_server
  upload "$patient" a.jpg "$work/small.jpg" >/dev/null
  earlier[$i]=$(set_of "$patient" a.jpg)
  stop_server
  inject=${moments[$i]%% *}
  start_server -e trace=fsync,renameat2 -e inject="$inject" 2>/dev/null
  upload "$patient" a.jpg "$work/large.jpg" >/dev/null &
  wait_until_held
  stop_server 2>/dev/null
  echo "patient $patient, killed at ${moments[$i]#* }: set before ${earlier[$i]}, after $(set_of "$patient" a.jpg)"
done
echo "leftovers after the kills:"
leftovers | sed 's/^/  /'
echo "restart, and one upload (c.jpg) to each of those day folders:"
start_server
for i in "${!moments[@]}"; do upload $((11 + i)) c.jpg "$work/small.jpg" >/dev/null; done
echo "leftovers now: $(leftovers | wc -l)"

echo "== 4. 2000 uploads whose picture is not a JPEG, each for a new patient"
python3 -c "
import http.client, base64, sys
answers = {}
for patient in range(100000, 102000):
    body = '{\"Request\":{\"PATIENT_ID\":%d,\"FILE_NAME\":\"p.jpg\",\"DECUBITUS_PICTURE\":\"%s\"}}' % (
        patient, base64.b64encode(b'GIF89a not a jpeg').decode())
    connection = http.client.HTTPConnection('127.0.0.1', int(sys.argv[1]), timeout=30)
    connection.request('POST', '/PictureTransfer', body)
    answer = connection.getresponse().read().decode()
    answers[answer] = answers.get(answer, 0) + 1
    connection.close()
print('answers:', answers)
" "$port"
echo "folders of those patients: $(find "$pictures" -maxdepth 1 -name 'ID001*' | wc -l)"

echo "== 5. a JPEG cut right after its scan header, and its first tenth"
python3 -c "
import sys
data = open(sys.argv[1], 'rb').read()
at = data.index(b'\xff\xda')
header = at + 2 + (data[at + 2] << 8 | data[at + 3])
open(sys.argv[2] + '/header.jpg', 'wb').write(data[:header])
open(sys.argv[2] + '/tenth.jpg', 'wb').write(data[:len(data) // 10])
" "$work/small.jpg" "$work"
echo "cut after the scan header ($(stat -c %s "$work/header.jpg") bytes): $(upload 20 h.jpg "$work/header.jpg")," \
  "set: $(set_of 20 h.jpg)"
echo "its first tenth ($(stat -c %s "$work/tenth.jpg") bytes): $(upload 20 t.jpg "$work/tenth.jpg")," \
  "set: $(set_of 20 t.jpg)"

echo "== 6. FILE_NAME holding CR, LF and ESC"
echo "answer: $(upload 21 'c\r\n\u001b[31m.jpg' "$work/small.jpg"); folder made: $([ -d "$(day 21)" ] && echo yes || echo no)"
stop_server

# upload_status <patient> <name> <picture file>: prints the HTTP status and the page's message, if any.
upload_status() {
  python3 -c "
import base64, sys
picture = base64.b64encode(open(sys.argv[3], 'rb').read()).decode()
sys.stdout.write('{\"Request\":{\"PATIENT_ID\":%s,\"STUDY_DATE\":\"2018/03/29 10:15:00\",\"FILE_NAME\":\"%s\",'
                 '\"DECUBITUS_PICTURE\":\"%s\"}}' % (sys.argv[1], sys.argv[2], picture))
" "$1" "$2" "$3" >"$work/body"
  curl -s --max-time 60 -o "$work/answer" -w '%{http_code}' --data-binary @"$work/body" \
    "http://127.0.0.1:$port/PictureTransfer" || echo "(no answer)"
  echo " $(grep -o '保存先[^<]*' "$work/answer" | tr -d '\r' || head -c 40 "$work/answer")"
}

echo "== 7. the store's file system unmounted (umount -l) under the running service, then a tmpfs mounted there"
start_server
echo "store r.jpg: $(upload 30 r.jpg "$work/small.jpg") (root on device $(stat -c %d "$pictures"))"
umount -l "$pictures"
echo "unmounted (root on device $(stat -c %d "$pictures")); upload: $(upload_status 31 u.jpg "$work/small.jpg");" \
  "in the bare folder: $(find "$pictures" -mindepth 1 | wc -l) entries"
# The kernel may give the new tmpfs the device number the unmounted one had: it then counts as the root's.
mount -t tmpfs -o size=8m tmpfs "$pictures"
echo "a new tmpfs mounted there (device $(stat -c %d "$pictures")); upload: $(upload_status 31 u.jpg "$work/small.jpg");" \
  "on it: $(find "$pictures" -mindepth 1 | wc -l) entries"
stop_server
start_server
echo "restarted over it; upload: $(upload 31 u.jpg "$work/small.jpg")"
stop_server

echo "== 8. the picture root (a plain folder now) deleted under the running service"
umount "$pictures"
start_server
echo "store e.jpg: $(upload 32 e.jpg "$work/small.jpg")"
rm -rf "$pictures"
echo "deleted; upload: $(upload_status 32 d.jpg "$work/small.jpg"); root made again: $([ -e "$pictures" ] && echo yes || echo no)"
mkdir "$pictures"
echo "made again by the administrator; upload: $(upload 32 d.jpg "$work/small.jpg")"
stop_server

echo "== 9. a share without exchange (tests/fault/no_exchange.c preloaded: renameat2 with RENAME_EXCHANGE fails)"
mount -t tmpfs -o size=128m tmpfs "$pictures"
cc -O2 -shared -fPIC -o "$work/no_exchange.so" "$here/no_exchange.c" -ldl
preload=("LD_PRELOAD=$work/no_exchange.so")
backups() { find "$pictures" -name '.upload-backup-*' | sed "s|$pictures/||" | sort; }
start_server
echo "store a.jpg (107 KB): $(upload 40 a.jpg "$work/small.jpg")"
before=$(set_of 40 a.jpg)
chattr +i "$(day 40)/a.jpg"
echo "the photograph made immutable (it is replaced last); replace a.jpg with 6.3 MB: $(upload 40 a.jpg "$work/large.jpg")"
chattr -i "$(day 40)/a.jpg"
echo "set before: $before; after: $(set_of 40 a.jpg); backups: $(backups | wc -l); leftovers: $(leftovers | wc -l)"
echo "replace it again, nothing in the way: $(upload 40 a.jpg "$work/large.jpg"); set: $(set_of 40 a.jpg);" \
  "backups: $(backups | wc -l)"
stop_server

echo "killed while the three are put in place (held as it moves the quarter copy aside: the half copy replaced, its"
echo "earlier file at its backup name), for a patient with a stored a.jpg:"
start_server
upload 41 a.jpg "$work/small.jpg" >/dev/null
before=$(set_of 41 a.jpg)
stop_server
start_server -e trace=renameat -e inject=renameat:delay_enter=4000000:when=6
upload 41 a.jpg "$work/large.jpg" >/dev/null &
wait_until_held
stop_server 2>/dev/null
echo "set before: $before; after the kill: $(set_of 41 a.jpg); backups:"
backups | sed 's/^/  /'
echo "restart; the next upload of a.jpg puts the backup back first, then fails on the immutable photograph:"
start_server
chattr +i "$(day 41)/a.jpg"
echo "answer: $(upload 41 a.jpg "$work/large.jpg")"
chattr -i "$(day 41)/a.jpg"
echo "set: $(set_of 41 a.jpg) (before: $before); backups: $(backups | wc -l)"
stop_server
