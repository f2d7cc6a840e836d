#!/usr/bin/env bash
# Ranged-read throughput of korvid-sim's storage, measured with curl: a
# 2 GiB object read as one range, over the plain port and over TLS, three
# runs each; prints the median in GB/s. The object is generated once into
# a cached data folder.
set -euo pipefail
build=${1:-build/default}
size=${SIZE:-2147483648}
runs=${RUNS:-3}
data="$build/bench-data/sim"
mkdir -p "$data"
sim="$build/sim/app/korvid-sim"

# shellcheck source=bench/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
oneFileFixture "$data/fixture.json" big big.mov "$size" 99 '"filetype": "video/quicktime"'

median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

measure() {  # $1: extra flag for the simulator, $2: label
  local fifo ready pid token url ca
  fifo=$(mktemp -u) && mkfifo "$fifo"
  "$sim" --data-dir "$data" --fixture "$data/fixture.json" $1 > "$fifo" &
  pid=$!
  read -r ready < "$fifo"
  rm -f "$fifo"
  trap 'kill $pid 2>/dev/null || true' RETURN
  ca=$(jq -r .ca_file <<<"$ready")
  token=$(jq -r '.users[0].access_token' "$(jq -r .credentials_file <<<"$ready")")
  url=$(curl -sf --cacert "$ca" -H "Authorization: $token" "$(jq -r .api_url <<<"$ready")/v2/assets/big" | jq -r .original)
  local speeds=()
  for _ in $(seq "$runs"); do
    speeds+=("$(curl -sf --cacert "$ca" -r "0-$((size - 1))" -o /dev/null -w '%{speed_download}' "$url")")
  done
  local bps
  bps=$(printf '%s\n' "${speeds[@]}" | median)
  awk -v b="$bps" -v l="$2" 'BEGIN {printf "%-6s %.2f GB/s (median of runs: bytes per second %s)\n", l, b / 1e9, b}'
}

measure --plain-storage plain
measure "" tls
