#!/usr/bin/env bash
# Resumed downloads by the worker, driven by quenta as the desktop app drives
# it, from one korvid-sim on 127.0.0.1 (plain storage port) serving one
# original of SIZE bytes (2 GiB):
# - cost: RUNS rounds of the uninterrupted one-shot `quenta --json download`,
#   once with resume journals and once without (QUENTA_TEST_NO_DOWNLOAD_JOURNAL=1,
#   a hook of the test build: the data file and its rename stay, the journal
#   and its flushes go), the order alternating. Wall times and the median of
#   the per-round ratios; target: at most 1.05.
# - resume: RUNS rounds of the same download killed (SIGKILL to the worker)
#   once the job reports half the bytes, then asked for again through a new
#   worker, which resumes from the journal. The bytes storage served to both
#   workers (each read's range as the simulator logged it; a read cut short
#   by the kill counts whole) over SIZE; target: at most 1.1. The resumed
#   copy is compared with the simulator's blob byte for byte.
# The worker keeps its state (the journals) in the run folder.
#
# From a clean checkout:
#   cmake --preset default && cmake --build build/default --target quenta-worker quenta korvid-sim
#   bench/download-resume.sh build/default          (or: make bench-resume)
# Needs curl, jq, GNU date and about 4 GiB of free disk under BUILD.
# Environment: RUNS (rounds, 5), SIZE (bytes of the original, 2 GiB).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$root/build/default}" && pwd)
runs=${RUNS:-5}
size=${SIZE:-2147483648}
settle=${SETTLE:-0}

quenta=$build/tools/quenta/quenta
worker=$build/src/worker/quenta-worker
sim=$build/sim/app/korvid-sim
for exe in "$quenta" "$worker" "$sim"; do
  [[ -x $exe ]] || { echo "missing $exe" >&2; exit 1; }
done
for tool in curl jq cmp; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done
((runs >= 1 && size >= 100 * 1048576)) || { echo "RUNS must be positive and SIZE at least 100 MiB" >&2; exit 1; }

data=$build/bench-data/resume
simData=$data/sim
mkdir -p "$data" "$simData"
work=$(mktemp -d "$data/run.XXXXXX")
dest=$work/dest
mkdir -p "$dest"
export XDG_STATE_HOME=$work/state
results=$data/results-$(date +%Y%m%d-%H%M%S).tsv
printf 'section\tround\tcase\twall_s\tserved_bytes\tkilled_at\tresumed_from\tok\tload1\n' >"$results"

# shellcheck source=bench/common.sh
source "$root/bench/common.sh"

seed=99
oneFileFixture "$work/fixture.json" original original.mov "$size" "$seed"

echo "starting korvid-sim (the first start writes the blob: $((size / 1048576)) MiB)"
startSim --control
blobFile=$simData/blobs/$seed-$size.bin
out=$dest/original.mov
export QUENTA_REFRESH_TOKEN=rt-bench QUENTA_ACCESS_TOKEN=""

# The worker quenta starts notes its process id, so a round can kill it.
launcher=$work/worker.sh
printf '#!/bin/sh\necho $$ > "%s"\nexec "%s"\n' "$work/worker.pid" "$worker" >"$launcher"
chmod +x "$launcher"

clear_state() {
  rm -rf "${dest:?}"/* "$dest"/.[!.]* "$XDG_STATE_HOME" 2>/dev/null || true
  sync -f "$dest"
}

# The bytes storage served since the request log was cleared: the sum of
# the ranges read.
served() {
  simControl GET "/_sim/requests?name=storage.get&limit=100000" | jq '[.[] | .headers[] | select((.[0] | ascii_downcase) == "range")
    | .[1] | capture("bytes=(?<a>[0-9]+)-(?<b>[0-9]+)") | (.b | tonumber) - (.a | tonumber) + 1] | add // 0'
}

download() {  # [ENV=VALUE...]
  fresh_token
  env "$@" QUENTA_WORKER=$launcher "$quenta" --json --api "$api" --socket "$socket" --ca "$ca" --token-url "$tokenURL" \
    download "$dest" original
}

completed() {  # LINES: the job ended with the file verified
  jq -Rne '[inputs | fromjson? | objects | select(.type == "job-progress" and .data.isComplete == true)] | last
    | .data.stats.verified == 1 and .data.stats.error == 0' "$1" >/dev/null 2>&1
}

# ---- the cost of journals ----

echo "uninterrupted: $runs rounds with and without journals, the order alternating"
for ((r = 1; r <= runs; r++)); do
  order="journal none"
  ((r % 2 == 0)) && order="none journal"
  for kind in $order; do
    # The same start for every run: this machine's cost of fresh page-cache
    # memory depends on what ran just before.
    clear_state
    sleep "$settle"
    cat "$blobFile" >/dev/null
    switch=()
    [[ $kind == none ]] && switch=(QUENTA_TEST_NO_DOWNLOAD_JOURNAL=1)
    load=$(load1)
    start=$EPOCHREALTIME
    ok=1
    download "${switch[@]}" >"$work/lines.jsonl" 2>>"$work/tools.log" || ok=0
    end=$EPOCHREALTIME
    completed "$work/lines.jsonl" || ok=0
    awk -v r="$r" -v k="$kind" -v a="$start" -v b="$end" -v ok="$ok" -v ld="$load" \
      'BEGIN { printf "cost\t%d\t%s\t%.4f\t\t\t\t%d\t%s\n", r, k, b - a, ok, ld }' >>"$results"
  done
done

# ---- killed at half, then resumed ----

echo "resume: $runs rounds of a download killed at half and asked for again"
for ((r = 1; r <= runs; r++)); do
  cat "$blobFile" >/dev/null
  clear_state
  reset_counters
  load=$(load1)
  rm -f "$work/worker.pid"
  # The job's reports, read as they come: at half the bytes the worker is
  # killed as a crash would end it.
  killedAt=$(download 2>>"$work/tools.log" | jq --unbuffered -Rr --argjson half "$((size / 2))" '
      fromjson? | objects | select(.type == "job-progress" and .data.bytes >= $half) | .data.bytes' | {
    read -r at || at=0
    kill -9 "$(cat "$work/worker.pid")" 2>/dev/null || true
    cat >/dev/null
    echo "$at"
  }) || true
  start=$EPOCHREALTIME
  ok=1
  download >"$work/lines.jsonl" 2>>"$work/tools.log" || ok=0
  end=$EPOCHREALTIME
  completed "$work/lines.jsonl" || ok=0
  cmp -s "$blobFile" "$out" || ok=0
  [[ -z $(ls -A "$XDG_STATE_HOME/quenta/downloads" 2>/dev/null) ]] || ok=0
  resumedFrom=$(jq -Rr 'fromjson? | objects | select(.type == "track-file-progress" and .data.state == "pending" and .data.bytes > 0)
    | .data.bytes' "$work/lines.jsonl" | head -n 1)
  awk -v r="$r" -v a="$start" -v b="$end" -v s="$(served)" -v k="${killedAt:-0}" -v f="${resumedFrom:-0}" -v ok="$ok" \
    -v ld="$load" 'BEGIN { printf "resume\t%d\tresumed\t%.4f\t%s\t%s\t%s\t%d\t%s\n", r, b - a, s, k, f, ok, ld }' >>"$results"
done

# ---- the table ----

echo
echo "korvid-sim on 127.0.0.1 (plain storage); one original of $((size / 1048576)) MiB; $runs rounds each"
awk -F'\t' -v size="$size" '
  function med(list,   a, k, i, j, t) {
    k = split(list, a, " ")
    for (i = 2; i <= k; i++) { t = a[i] + 0; for (j = i - 1; j >= 1 && a[j] + 0 > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
    return (k % 2) ? a[(k + 1) / 2] : (a[k / 2] + a[k / 2 + 1]) / 2
  }
  NR == 1 { next }
  { loads = loads " " $9 }
  !$8 { failed++; next }
  $1 == "cost" { wall[$3] = wall[$3] " " $4; w[$2, $3] = $4 }
  $1 == "resume" { served = served " " ($5 / size); killed = killed " " ($6 / size); from = from " " ($7 / size); rw = rw " " $4 }
  END {
    for (key in w) { split(key, p, SUBSEP); if (p[2] == "journal" && ((p[1], "none") in w)) ratios = ratios " " (w[p[1], "journal"] / w[p[1], "none"]) }
    printf "median 1-min load at run starts: %s; failed runs: %d\n\n", med(loads), failed + 0
    printf "uninterrupted wall s: with journals %.3f, without %.3f; paired ratio %.3f (target <= 1.05)\n",
      med(wall["journal"]), med(wall["none"]), med(ratios)
    printf "killed at %.2f of the bytes, resumed from %.2f; resumed run %.3f s\n", med(killed), med(from), med(rw)
    printf "bytes served over both runs / file size: %.3f (target <= 1.1)\n", med(served)
  }' "$results"
echo "samples: $results"
