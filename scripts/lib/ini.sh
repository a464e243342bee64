# shellcheck shell=bash
# Sourced by the scripts that write a settings file for the program. Usage:
#   write_settings FILE '[Database]' Key=value ... '[Picture]' Key=value ...
# An argument in square brackets begins a section; each other one is a line of the section before it, written
# as it stands. The file is replaced, and private to its owner from the start: it holds the password.
write_settings() {
  local file=$1 line
  shift
  [[ $# -gt 0 && $1 == \[*\] ]] || { echo "write_settings: $file: the first argument must be a section" >&2; return 1; }
  (
    umask 077
    for line in "$@"; do printf '%s\n' "$line"; done >"$file.tmp.$$" && mv -f "$file.tmp.$$" "$file"
  )
}
