#!/usr/bin/env bash
# Upload time against the number of files already in the day folder: the real HTTP service, web module and
# data module (bench/picture's server, no databases) filing a 1600×1200 photograph under a scratch root
# whose day folder and its two copy folders hold 0, 10,000 and 50,000 files each; for each size, one
# server started anew (its first upload to the folder is not counted), then 40 uploads of new names one
# after another, and the median and the 90th percentile of curl's total time.
#
#   bench/picture/folder-size.sh <picture_bench_server> [sizes...]
#
# Build the server with
#   cmake -S . -B build -DBEDSORE_BENCH=ON && cmake --build build --target picture_bench_server
set -euo pipefail
server=$(realpath "$1")
shift
if [ $# -gt 0 ]; then sizes=("$@"); else sizes=(0 10000 50000); fi
work=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT
port=$((20000 + RANDOM % 20000))

convert -size 1600x1200 -seed 1 plasma:fractal -quality 85 "$work/photo.jpg"
python3 - "$work/photo.jpg" "$work/body" <<'PY'
import base64, sys
picture = base64.b64encode(open(sys.argv[1], 'rb').read()).decode()
open(sys.argv[2], 'w').write('{"Request":{"PATIENT_ID":"1234","STUDY_DATE":"2018/03/29 10:15:00",'
                             '"FILE_NAME":"@NAME@","DECUBITUS_PICTURE":"' + picture + '"}}')
PY

for size in "${sizes[@]}"; do
  root=$work/pictures-$size
  day=$root/ID00001234/RS201803/29
  mkdir -p "$day/SamNail" "$day/SamNail2"
  for folder in "$day" "$day/SamNail" "$day/SamNail2"; do
    (cd "$folder" && seq -f 'earlier-%06g.jpg' 1 "$size" | xargs -r touch)
  done
  "$server" "$port" "$root" &
  pid=$!
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$port/ReverseString?Request=x" && break
    sleep 0.1
  done
  times=()
  for n in $(seq 0 40); do
    sed "s/@NAME@/new-$n.jpg/" "$work/body" >"$work/body-n"
    result=$(curl -s -w ' %{time_total}' --data-binary @"$work/body-n" -H 'Content-Type: application/json' \
      "http://127.0.0.1:$port/PictureTransfer")
    [ "${result%% *}" = OK ] || { echo "upload answered: $result" >&2; exit 1; }
    [ "$n" -gt 0 ] && times+=("${result##* }")
  done
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  pid=
  printf '%s\n' "${times[@]}" | sort -n | awk -v size="$size" '
    { t[NR] = $1 * 1000 }
    END { printf "%6d files: median %.1f ms, 90th percentile %.1f ms (%d uploads)\n",
          size, t[int((NR + 1) / 2)], t[int(NR * 0.9)], NR }'
  rm -rf "$root"
done
