#!/usr/bin/env bash
# Start-up cost of vuk-lua beside the stand-alone lua5.4: the median wall time
# of many runs of `-e ''` each. Usage: startup.sh [path/to/vuk-lua] [runs]
set -euo pipefail

vuk_lua=${1:-$(dirname "$0")/../../build/bin/vuk-lua}
runs=${2:-300}
reference=$(command -v lua5.4)

# Median microseconds of $runs runs; EPOCHREALTIME needs no extra process per sample.
median_us() {
  local samples=() start end i
  for ((i = 0; i < runs; i++)); do
    start=$EPOCHREALTIME
    "$@" >/dev/null
    end=$EPOCHREALTIME
    samples+=($(( (${end/./} - ${start/./}) )))
  done
  printf '%s\n' "${samples[@]}" | sort -n | sed -n "$(( (runs + 1) / 2 ))p"
}

"$vuk_lua" -e '' && "$reference" -e ''   # warm the caches
vuk_us=$(median_us "$vuk_lua" -e '')
ref_us=$(median_us "$reference" -e '')
echo "runs: $runs each"
echo "vuk-lua -e '': ${vuk_us} us (median)"
echo "lua5.4 -e '':  ${ref_us} us (median)"
awk -v a="$vuk_us" -v b="$ref_us" 'BEGIN { printf "ratio: %.2f (goal <= 1.50)\n", a / b }'
