#!/usr/bin/env bash
# Downloads by the worker, driven by quenta as the desktop app drives it,
# beside established tools, all from one korvid-sim on 127.0.0.1 (plain
# storage port) loaded with a fixture this script writes:
# - one original of SIZE bytes (2 GiB): `quenta --json download DEST ASSET`
#   (the one-shot returns when the job reports completion, which includes the
#   worker's xxHash64 check of the file), aria2c -x4 -s4 -k20M and curl on
#   the asset's original address, in rounds (each tool once per round, the
#   order changing);
# - a folder of FILES files of 1 MiB (1,000): the worker downloading the
#   folder against aria2c -j4 -i LIST (one address per file, each written
#   under its name), the order alternating;
# - report only: a folder tree of TREE small files (10,000, TREE_FILE_SIZE
#   bytes each, 100 folders): the time until the worker's answer to
#   "download-assets" (its "download-reply" event, passed on by quenta
#   --json), counted from quenta's start and from the worker's "awake", and
#   the worker's peak RSS; TREE_RUNS runs (as many as RUNS). The listing
#   is paced by the API's rule of ten requests every three seconds: the
#   simulator counts the worker's API requests, and the answer is held to
#   1.1x of that floor (requests x 0.3 s) and the peak RSS to 80 MiB.
# Every run is timed with /usr/bin/time (wall, user+sys CPU, peak RSS). The
# worker's own CPU and peak RSS are taken apart from the driver's: quenta
# starts the program named by QUENTA_WORKER, here a wrapper that execs
# /usr/bin/time on the built quenta-worker, so the numbers are the worker
# process's own rusage (its ru_maxrss is VmHWM when it exits). Driver and
# worker together are shown beside them. Addresses and tokens are fetched
# afresh before each run, outside the timing. Each run's output is deleted
# (and the deletion synced) before the next; the destination lies under
# BUILD/bench-data/, on the file system of the simulator's data. The page
# cache is not dropped: the simulator's blobs are read into it before each
# round instead.
# The table gives medians and, for the comparisons, the median of the
# per-round ratios (the machine is shared, so only paired numbers mean
# much), with the targets and whether they are met; then, for the worker,
# where its wall time goes (seconds from quenta's start to the worker's
# "awake", its answer, the first part started, the first report of all
# bytes, the job's completion report, the exit).
#
# From a clean checkout:
#   cmake --preset default && cmake --build build/default --target quenta-worker quenta korvid-sim
#   bench/download-vs-peers.sh build/default          (or: make bench-download)
# Needs aria2c, curl, jq, GNU time (/usr/bin/time) and GNU date, and about
# 6 GiB of free disk under BUILD (the blobs: 2 GiB + 1 GiB + the tree's; one
# run's output at a time).
# Environment: RUNS (rounds of the original and the folder, 8), SIZE (bytes
# of the original, 2 GiB), FILES (files in the folder, 1000), TREE (files in
# the tree, 10000, a multiple of 100), TREE_FILE_SIZE (4096), TREE_RUNS
# (RUNS; 0 leaves the tree out).
# A quick check: RUNS=1 SIZE=268435456 FILES=100 TREE=1000.
# The simulator's data (its blobs, written once per size and seed) stays in
# BUILD/bench-data/download/sim; the raw samples are kept in
# BUILD/bench-data/download (results-*.tsv, phases-*.tsv).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$root/build/default}" && pwd)
runs=${RUNS:-8}
size=${SIZE:-2147483648}
files=${FILES:-1000}
fileSize=$((1 << 20))
tree=${TREE:-10000}
treeFileSize=${TREE_FILE_SIZE:-4096}
treeRuns=${TREE_RUNS:-$runs}

quenta=$build/tools/quenta/quenta
worker=$build/src/worker/quenta-worker
sim=$build/sim/app/korvid-sim
for exe in "$quenta" "$worker" "$sim" /usr/bin/time; do
  [[ -x $exe ]] || { echo "missing $exe" >&2; exit 1; }
done
for tool in aria2c curl jq date; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done
((runs >= 1 && size >= 1 && files >= 1 && treeRuns >= 0)) || { echo "RUNS, SIZE and FILES must be positive" >&2; exit 1; }
((tree >= 100 && tree % 100 == 0)) || { echo "TREE must be a multiple of 100" >&2; exit 1; }


data=$build/bench-data/download
simData=$data/sim
mkdir -p "$data" "$simData"
work=$(mktemp -d "$data/run.XXXXXX")  # beside the simulator's data: one file system for all
dest=$work/dest
mkdir -p "$dest"
stamp=$(date +%Y%m%d-%H%M%S)
results=$data/results-$stamp.tsv
phases=$data/phases-$stamp.tsv
printf 'section\tround\ttool\twall_s\tcpu_s\tuser_s\tsys_s\trss_kib\tok\tall_cpu_s\tall_rss_kib\treply_s\tawake_reply_s\tload1\tapi_requests\n' >"$results"
printf 'section\tround\tawake_s\treply_s\tfirst_started_s\tlast_byte_s\tcomplete_s\twall_s\n' >"$phases"

# shellcheck source=bench/common.sh
source "$root/bench/common.sh"

# ---- the fixture ----

# Content follows the seed: the original has seed 99, the folder's files
# 100000+i and the tree's files 200000+i, so that each blob is known by name
# (<sim data>/blobs/<seed>-<size>.bin) and round 1 can compare the bytes.
origSeed=99
folderSeed=100000
treeSeed=200000
blob() { echo "$simData/blobs/$1-$2.bin"; }

awk -v size="$size" -v files="$files" -v fsize="$fileSize" -v tree="$tree" -v tsize="$treeFileSize" \
  -v oseed="$origSeed" -v fseed="$folderSeed" -v tseed="$treeSeed" 'BEGIN {
  printf "{\"seed\": 1,\n \"accounts\": [{\"id\": \"acc-bench\", \"version\": 2, \"display_name\": \"Bench\"}],\n"
  printf " \"teams\": [{\"id\": \"team-bench\", \"account\": \"acc-bench\", \"name\": \"Bench\"}],\n"
  printf " \"projects\": [{\"id\": \"proj-bench\", \"team\": \"team-bench\", \"name\": \"Bench\",\n"
  printf "   \"tree\": {\"id\": \"root-bench\", \"children\": [\n"
  printf "     {\"id\": \"original\", \"name\": \"original.mov\", \"size\": %.0f, \"seed\": %d},\n", size, oseed
  printf "     {\"id\": \"folder\", \"name\": \"Folder\", \"children\": ["
  for (i = 1; i <= files; i++)
    printf "%s\n       {\"id\": \"f%d\", \"name\": \"file%05d.bin\", \"size\": %d, \"seed\": %d}", (i > 1 ? "," : ""), i, i, fsize, fseed + i
  printf "]},\n"
  printf "     {\"id\": \"tree\", \"name\": \"Tree\", \"children\": ["
  per = tree / 100; n = 0
  for (a = 0; a < 10; a++) {
    printf "%s\n       {\"id\": \"t%d\", \"name\": \"dir%d\", \"children\": [", (a > 0 ? "," : ""), a, a
    for (b = 0; b < 10; b++) {
      printf "%s\n         {\"id\": \"t%d-%d\", \"name\": \"sub%d\", \"children\": [", (b > 0 ? "," : ""), a, b, b
      for (c = 0; c < per; c++) {
        n++
        printf "%s{\"id\": \"s%d\", \"name\": \"small%05d.dat\", \"size\": %d, \"seed\": %d}", (c > 0 ? "," : ""), n, n, tsize, tseed + n
      }
      printf "]}"
    }
    printf "]}"
  }
  printf "]}]}}],\n"
  printf " \"users\": [{\"id\": \"bench\", \"email\": \"bench@example.test\", \"account\": \"acc-bench\", \"refresh_token\": \"rt-bench\"}]}\n"
}' >"$work/fixture.json"

# ---- the simulator ----

echo "starting korvid-sim (the first start writes the blobs: $((size / 1048576)) MiB, $files + $tree files)"
startSim --control
apiGet() { curl -sf --cacert "$ca" -H "Authorization: $token" "$api$1"; }

fresh_token
served=$(apiGet /v2/assets/original | jq -r .filesize)
[[ $served == "$size" ]] || { echo "the simulator serves an original of $served bytes, not $size" >&2; exit 1; }

# ---- helpers ----


# The worker under GNU time: quenta starts $QUENTA_WORKER.
wrapper=$work/worker-under-time.sh
workerUnderTime "$wrapper"

# timed SECTION ROUND TOOL CHECK -- COMMAND...: runs the command under GNU
# time and appends one sample; CHECK is a function that says whether the
# result is sound (the command's exit status must be 0 as well). For quenta
# the worker's own numbers come from the wrapper, and the driver's lines
# pass through the reader.
timed() {
  local section=$1 round=$2 tool=$3 check=$4
  shift 5
  local tf=$work/time.txt wtf=$work/worker-time.txt times=$work/times.txt start end rc=0 ok=1 load requests=""
  rm -f "$tf" "$wtf" "$times" "$work/driver.jsonl"
  load=$(load1)
  [[ $tool == quenta ]] && reset_counters
  start=$EPOCHREALTIME
  if [[ $tool == quenta ]]; then
    BENCH_WORKER_TIME=$wtf BENCH_WORKER=$worker QUENTA_WORKER=$wrapper \
      /usr/bin/time -f '%U %S %M' -o "$tf" "$@" 2>>"$work/tools.log" | reader "$work/driver.jsonl" "$times" download-reply || rc=$?
  else
    /usr/bin/time -f '%U %S %M' -o "$tf" "$@" >>"$work/tools.log" 2>&1 || rc=$?
  fi
  end=$EPOCHREALTIME
  [[ $tool == quenta ]] && requests=$(api_requests)
  if ((rc != 0)) || ! "$check"; then
    ok=0
    echo "  $section round $round: $tool FAILED (exit $rc); see the log below" >&2
    tail -n 5 "$work/tools.log" >&2
  fi
  # GNU time prefixes "Command exited with non-zero status" on failure (and
  # the worker ends with 3 when its input closes: its normal end).
  local user sys rss wuser wsys wrss reply="" awake=""
  read -r user sys rss < <(tail -n 1 "$tf")
  if [[ $tool == quenta ]]; then
    read -r wuser wsys wrss < <(tail -n 1 "$wtf")
    awake=$(awk '$1 == "awake" { print $2 }' "$times" 2>/dev/null)
    reply=$(awk '$1 == "reply" { print $2 }' "$times" 2>/dev/null)
  else
    wuser=$user wsys=$sys wrss=$rss
  fi
  awk -v a="$start" -v b="$end" -v u="$wuser" -v s="$wsys" -v m="$wrss" -v au="$user" -v as="$sys" -v am="$rss" \
    -v sec="$section" -v r="$round" -v t="$tool" -v ok="$ok" -v aw="$awake" -v rp="$reply" -v ld="$load" \
    -v req="$requests" \
    'BEGIN { printf "%s\t%d\t%s\t%.4f\t%.2f\t%.2f\t%.2f\t%d\t%d\t%.2f\t%d\t%s\t%s\t%s\t%s\n", sec, r, t, b - a, u + s, u, s, m, ok,
      au + as, am, rp == "" ? "" : sprintf("%.4f", rp - a), (rp == "" || aw == "") ? "" : sprintf("%.4f", rp - aw), ld, req }' \
    >>"$results"
  if [[ $tool == quenta ]]; then
    # Where the worker's time went, from the timestamps of its reports.
    recordPhases "$section" "$round" "$start" "$end" "$awake" "$reply"
  fi
}

# The job's last report: complete, with COUNT files verified and none failed.
quenta_verified() {  # COUNT
  jq -Rne --argjson n "$1" '[inputs | fromjson? | objects | select(.type == "job-progress" and .data.isComplete == true)] | last
    | .data.stats.verified == $n and .data.stats.error == 0' "$work/driver.jsonl" >/dev/null 2>&1
}

clear_dest() {
  rm -rf "${dest:?}"/* "$dest"/.[!.]* 2>/dev/null || true
  sync -f "$dest"
}

# Runs the worker through the one-shot download command.
quenta_cmd() {  # ASSET
  cmd=("$quenta" --json --api "$api" --socket "$socket" --ca "$ca" --token-url "$tokenURL" download "$dest" "$1")
}
export QUENTA_REFRESH_TOKEN=rt-bench QUENTA_ACCESS_TOKEN=""

# ---- the original ----

origBlob=$(blob "$origSeed" "$size")
origOut=$dest/original.mov
orig_complete() { [[ -f $origOut && $(stat -c %s "$origOut") -eq $size ]]; }
orig_identical() { orig_complete && cmp -s "$origBlob" "$origOut"; }
orig_quenta_ok() { quenta_verified 1 && orig_complete; }
orig_quenta_identical() { quenta_verified 1 && orig_identical; }

orders=("quenta aria2c curl" "aria2c curl quenta" "curl quenta aria2c"
  "quenta curl aria2c" "curl aria2c quenta" "aria2c quenta curl")
echo "original of $((size / 1048576)) MiB: $runs rounds of quenta, aria2c and curl, each order in turn"
for ((r = 1; r <= runs; r++)); do
  cat "$origBlob" >/dev/null  # the object stays in the page cache
  for tool in ${orders[$(((r - 1) % ${#orders[@]}))]}; do
    clear_dest
    fresh_token
    url=$(apiGet /v2/assets/original | jq -r .original)
    # The first round also compares the bytes, once per tool.
    case $tool in
      quenta)
        quenta_cmd original
        check=orig_quenta_ok
        ((r == 1)) && check=orig_quenta_identical
        timed original "$r" quenta "$check" -- "${cmd[@]}"
        ;;
      aria2c)
        check=orig_complete
        ((r == 1)) && check=orig_identical
        timed original "$r" aria2c "$check" -- aria2c -x4 -s4 -k20M --file-allocation=none --quiet=true \
          --console-log-level=error --summary-interval=0 --download-result=hide --allow-overwrite=true \
          --auto-file-renaming=false -d "$dest" -o original.mov "$url"
        ;;
      curl)
        check=orig_complete
        ((r == 1)) && check=orig_identical
        timed original "$r" curl "$check" -- curl -sS --fail -o "$origOut" "$url"
        ;;
    esac
  done
done
clear_dest

# ---- the folder of 1 MiB files ----

folderDir=$dest/Folder
folder_complete() {
  [[ -d $folderDir ]] || return 1
  local n
  n=$(find "$folderDir" -maxdepth 1 -type f -name 'file*.bin' -size "${fileSize}c" | wc -l)
  ((n == files))
}
folder_identical() {
  folder_complete || return 1
  local i
  for ((i = 1; i <= files; i++)); do
    cmp -s "$(blob $((folderSeed + i)) "$fileSize")" "$(printf '%s/file%05d.bin' "$folderDir" "$i")" || return 1
  done
}
folder_quenta_ok() { quenta_verified "$files" && folder_complete; }
folder_quenta_identical() { quenta_verified "$files" && folder_identical; }

# The folder's addresses as aria2c's input file: each address, then its name.
folder_list() {  # FILE
  local page=1 body
  : >"$1"
  while :; do
    body=$(apiGet "/v2/assets/folder/children?page_size=1000&page=$page")
    [[ $(jq length <<<"$body") -gt 0 ]] || break
    jq -r '.[] | select(.type == "file") | "\(.original)\n  out=\(.name)"' <<<"$body" >>"$1"
    ((page++))
  done
  [[ $(grep -c '^  out=' "$1") -eq $files ]] || { echo "the folder lists $(grep -c '^  out=' "$1") files, not $files" >&2; exit 1; }
}

folderBlobs=()
for ((i = 1; i <= files; i++)); do folderBlobs+=("$(blob $((folderSeed + i)) "$fileSize")"); done
echo "folder of $files files of 1 MiB: $runs rounds of quenta and aria2c -j4, in turn"
for ((r = 1; r <= runs; r++)); do
  cat "${folderBlobs[@]}" >/dev/null
  for ((k = 0; k < 2; k++)); do
    clear_dest
    fresh_token
    if (((k + r) % 2 == 0)); then
      quenta_cmd folder
      check=folder_quenta_ok
      ((r == 1)) && check=folder_quenta_identical
      timed folder "$r" quenta "$check" -- "${cmd[@]}"
    else
      folder_list "$work/aria2-input.txt"
      mkdir -p "$folderDir"
      check=folder_complete
      ((r == 1)) && check=folder_identical
      timed folder "$r" aria2c "$check" -- aria2c -j4 -i "$work/aria2-input.txt" --file-allocation=none \
        --quiet=true --console-log-level=error --summary-interval=0 --download-result=hide --allow-overwrite=true \
        --auto-file-renaming=false -d "$folderDir"
    fi
  done
done
clear_dest

# ---- the tree of small files (the worker alone) ----

tree_ok() {
  quenta_verified "$tree" || return 1
  local n
  n=$(find "$dest/Tree" -type f -name 'small*.dat' -size "${treeFileSize}c" | wc -l)
  ((n == tree))
}
if ((treeRuns > 0)); then
  echo "tree of $tree files of $treeFileSize bytes in 100 folders: $treeRuns runs of quenta"
  for ((r = 1; r <= treeRuns; r++)); do
    cat "$simData"/blobs/*-"$treeFileSize".bin >/dev/null 2>&1 || true
    clear_dest
    fresh_token
    quenta_cmd tree
    timed tree "$r" quenta tree_ok -- "${cmd[@]}"
  done
  clear_dest
fi

# ---- the table ----

awk -F'\t' -v size="$size" -v files="$files" -v fsize="$fileSize" -v tree="$tree" -v tsize="$treeFileSize" \
  -v gib=$((1 << 30)) -v phases="$phases" '
  NR == 1 || $9 != 1 { next }
  { key = $1 SUBSEP $3
    wall[key] = wall[key] " " $4; cpu[key] = cpu[key] " " $5; rss[key] = rss[key] " " $8
    acpu[key] = acpu[key] " " $10; arss[key] = arss[key] " " $11
    if ($12 != "") reply[key] = reply[key] " " $12
    if ($13 != "") areply[key] = areply[key] " " $13
    if ($12 != "" && $15 != "" && $15 > 0) { requests[key] = requests[key] " " $15; paced[key] = paced[key] " " $12 / ($15 * 0.3) }
    loads = loads " " $14
    rw[$1 SUBSEP $2 SUBSEP $3] = $4; rc[$1 SUBSEP $2 SUBSEP $3] = $5
    rounds[$1 SUBSEP $2] = 1; n[key]++ }
  function med(list,   a, k, i, j, t) {
    k = split(list, a, " ")
    for (i = 2; i <= k; i++) { t = a[i] + 0; for (j = i - 1; j >= 1 && a[j] + 0 > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
    if (k == 0) return -1
    return (k % 2) ? a[(k + 1) / 2] : (a[k / 2] + a[k / 2 + 1]) / 2
  }
  # The median over rounds of A/B for field f (w: wall, c: CPU).
  function pratio(sec, A, B, f,   r, list, x, y) {
    list = ""
    for (r = 1; r <= 1000; r++) {
      if (!((sec SUBSEP r) in rounds)) continue
      x = (f == "w") ? rw[sec SUBSEP r SUBSEP A] : rc[sec SUBSEP r SUBSEP A]
      y = (f == "w") ? rw[sec SUBSEP r SUBSEP B] : rc[sec SUBSEP r SUBSEP B]
      if (x != "" && y != "" && y > 0) list = list " " x / y
    }
    return med(list)
  }
  function verdict(v, limit) { return v < 0 ? "n/a" : (v <= limit ? "PASS" : "MISS") }
  function row(sec, t, bytes, label,   key, w, c) {
    key = sec SUBSEP t
    if (!(key in n)) { printf "%-9s %-16s %4d  (no successful run)\n", sec, label, 0; return }
    w = med(wall[key]); c = med(cpu[key])
    printf "%-9s %-16s %4d %8.3f %7.3f %10.3f %9.1f\n", sec, label, n[key], w, bytes / w / 1e9, c / (bytes / gib), med(rss[key]) / 1024
    if (t == "quenta")
      printf "%-9s %-16s %4s %8s %7s %10.3f %9.1f\n", sec, "  driver+worker", "", "", "", med(acpu[key]) / (bytes / gib), med(arss[key]) / 1024
  }
  END {
    fbytes = files * fsize; tbytes = tree * tsize
    printf "korvid-sim on 127.0.0.1 (plain storage); medians over successful runs; median 1-min load at run starts: %.2f\n", med(loads)
    printf "original: one %d MiB file; folder: %d files of 1 MiB; tree: %d files of %d bytes in 100 folders\n", size / 1048576, files, tree, tsize
    printf "quenta rows: the worker process alone (CPU, RSS); wall: the whole one-shot, from start to exit\n\n"
    printf "%-9s %-16s %4s %8s %7s %10s %9s\n", "case", "tool", "runs", "wall s", "GB/s", "CPU s/GiB", "RSS MiB"
    row("original", "quenta", size, "quenta"); row("original", "aria2c", size, "aria2c -x4 -s4"); row("original", "curl", size, "curl")
    row("folder", "quenta", fbytes, "quenta"); row("folder", "aria2c", fbytes, "aria2c -j4")
    row("tree", "quenta", tbytes, "quenta")
    key = "tree" SUBSEP "quenta"
    if (key in n)
      printf "tree: worker answer to download-assets after %.3f s from quenta start, %.3f s after \"awake\", %d API requests (medians); worker peak RSS %.1f MiB\n", \
        med(reply[key]), med(areply[key]), (key in requests) ? med(requests[key]) : -1, med(rss[key]) / 1024
    printf "\nratios (median of per-round ratios)        value  target    verdict\n"
    v = pratio("original", "quenta", "aria2c", "w")
    printf "original wall quenta/aria2c             %7.3f  <= 0.80    %s\n", v, verdict(v, 0.8)
    v = pratio("original", "quenta", "curl", "w")
    printf "original wall quenta/curl               %7.3f  <= 1.15    %s\n", v, verdict(v, 1.15)
    v = pratio("original", "quenta", "curl", "c")
    printf "original CPU/GiB worker/curl            %7.3f  <= 1.30    %s\n", v, verdict(v, 1.3)
    key = "original" SUBSEP "quenta"
    v = (key in n) ? med(rss[key]) / 1024 : -1
    printf "original peak RSS worker MiB            %7.1f  <= 120     %s\n", v, verdict(v, 120)
    v = pratio("folder", "quenta", "aria2c", "w")
    printf "folder   wall quenta/aria2c             %7.3f  <= 0.80    %s\n", v, verdict(v, 0.8)
    key = "tree" SUBSEP "quenta"
    v = (key in paced) ? med(paced[key]) : -1
    printf "tree     answer / pacing floor          %7.3f  <= 1.10    %s\n", v, verdict(v, 1.1)
    v = (key in n) ? med(rss[key]) / 1024 : -1
    printf "tree     peak RSS worker MiB            %7.1f  <= 80      %s\n", v, verdict(v, 80)

  }' "$results"
printPhases "$phases" original folder tree
echo
echo "samples: $results"
echo "         $phases"
