#!/usr/bin/env bash
# Prints the README's Performance table (and the line that dates it) from one compare file of
# ../shared/bench/compare.sh, so that the figures of the README and of docs/scaling.md come from one run.
#
#   bench/readme-table.sh COMPARE_FILE      (compare-YYYYMMDD-HHMMSS.txt, "name value unit" lines)
#
# A figure the file lacks (a run without --pid has no memory figures) is printed as "n/a".
set -euo pipefail

file=${1:?usage: bench/readme-table.sh COMPARE_FILE}
[ -r "$file" ] || { echo "readme-table: cannot read $file" >&2; exit 1; }

awk -v name="$(basename "$file")" '
  $1 !~ /^#/ && NF >= 2 { value[$1] = $2 }
  function has(key) { return (key in value) && value[key] != "" && value[key] != "n/a" }
  function fig(key, format, scale) {
    return has(key) ? sprintf(format, value[key] * scale) : "n/a"
  }
  function times(key) { return has(key) ? sprintf("%.2f×", value[key]) : "n/a" }
  END {
    stamp = name
    if (match(name, /[0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9]-[0-9][0-9][0-9][0-9][0-9][0-9]/)) {
      s = substr(name, RSTART, RLENGTH)
      stamp = substr(s, 1, 4) "-" substr(s, 5, 2) "-" substr(s, 7, 2) " " substr(s, 10, 2) ":" substr(s, 12, 2) " UTC"
    }
    quiet = has("server_others_cpu_max") ? sprintf("; other processes took at most %s %% of the CPU", value["server_others_cpu_max"]) : ""
    printf "Measured %s with `../shared/bench/compare.sh` (%s%s).\n\n", stamp, name, quiet
    print "| What | Figure |"
    print "|---|---|"
    printf "| `GET /ReverseString`, one request per connection, wrk 32 connections | %s req/s, %s nginx serving a static file the same way |\n",
      fig("server_reverse", "%.0f", 1), times("ratio_reverse_per_http_limit")
    printf "| `GET /WardKubunList` from PostgreSQL (one shared connection) | %s req/s, %s the echo on this machine |\n",
      fig("server_wardkubun", "%.0f", 1), times("ratio_wardkubun_per_reverse")
    printf "| Upload of a 4000×3000 photo (3.8 MB), body sent to `OK` | %s s each one after another, %s the time of a bare libjpeg decode + two copies + three writes; %s uploads/s with 2 at once, %s with 8 |\n",
      fig("post_seq_median", "%.2f", 0.001), times("ratio_post_seq_latency_per_jpeg_limit"),
      fig("post_c2_rate", "%.1f", 1), fig("post_c8_rate", "%.1f", 1)
    printf "| Server memory | %s MB peak during the uploads, %s MB once they are over; %s MB peak for 8 bodies of 100 MiB at once |\n",
      fig("server_vmhwm", "%.0f", 1 / 1024), fig("server_vmrss_idle", "%.0f", 1 / 1024),
      fig("server_big_vmhwm", "%.0f", 1 / 1024)
  }' "$file"
