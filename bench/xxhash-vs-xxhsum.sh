#!/usr/bin/env bash
# XXHash against `xxhsum -H1` on the same 1 GiB file, read from the page
# cache: each side runs RUNS times (alternating, one process per run, timed
# the same way), then the medians and the ratio of our speed to xxhsum's.
#
#   bench/xxhash-vs-xxhsum.sh [BUILD_DIR]     (default build/default; RUNS=7)
set -euo pipefail

build=${1:-build/default}
runs=${RUNS:-7}
bench=$build/bench/quenta_xxhash_bench
size=$((1024 * 1024 * 1024))
dir=${TMPDIR:-/tmp}/quenta-xxhash-bench
file=$dir/data-1GiB.bin

[[ -x $bench ]] || { echo "missing $bench (build the target quenta_xxhash_bench)" >&2; exit 1; }
command -v xxhsum >/dev/null || { echo "missing xxhsum (Debian package xxhash)" >&2; exit 1; }

mkdir -p "$dir"
if [[ ! -f $file || $(stat -c %s "$file") -ne $size ]]; then
  echo "creating $file"
  head -c "$size" /dev/urandom >"$file.tmp"
  mv "$file.tmp" "$file"
fi
cat "$file" >/dev/null  # into the page cache

ours=$("$bench" "$file" | cut -d' ' -f1)
theirs=$(xxhsum -H1 "$file" 2>/dev/null | cut -d' ' -f1)
if [[ $ours != "$theirs" ]]; then
  echo "digests differ: quenta $ours, xxhsum $theirs" >&2
  exit 1
fi
echo "digest $ours (both)"

# Wall time of one command in seconds.
timed() {
  local start=$EPOCHREALTIME
  "$@" >/dev/null 2>&1
  local end=$EPOCHREALTIME
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f\n", b - a }'
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

ourTimes=() theirTimes=()
for ((i = 0; i < runs; i++)); do
  ourTimes+=("$(timed "$bench" "$file")")
  theirTimes+=("$(timed xxhsum -H1 "$file")")
done

ourMedian=$(printf '%s\n' "${ourTimes[@]}" | median)
theirMedian=$(printf '%s\n' "${theirTimes[@]}" | median)
mbps() { awk -v s="$size" -v t="$1" 'BEGIN { print s / t / 1e6 }'; }
printf 'runs: %d each, file %d MiB (cached)\n' "$runs" $((size / 1024 / 1024))
printf 'quenta XXHash : median %.3f s  %6.0f MB/s   (runs: %s)\n' "$ourMedian" "$(mbps "$ourMedian")" "${ourTimes[*]}"
printf 'xxhsum -H1    : median %.3f s  %6.0f MB/s   (runs: %s)\n' "$theirMedian" "$(mbps "$theirMedian")" "${theirTimes[*]}"
printf 'ratio (our speed / xxhsum speed): %.3f  (target >= 0.95)\n' "$(awk -v a="$theirMedian" -v b="$ourMedian" 'BEGIN { print a / b }')"
