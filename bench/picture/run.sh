#!/bin/sh
# Builds the picture benchmark and runs it on a deterministic photo-like 4000×3000 JPEG.
# Usage: bench/picture/run.sh [build folder]   (default: build-bench)
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-bench}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBEDSORE_BENCH=ON >/dev/null
cmake --build "$build" --target picture_bench picture_bench_server
photo=$build/picture-bench-photo.jpg
[ -f "$photo" ] || convert -size 4000x3000 -seed 1 plasma:fractal "$photo"
port=${PORT:-18731}
"$build/picture_bench" "$photo" "$build/picture-bench-work" "$build/picture_bench_server" "$port"
