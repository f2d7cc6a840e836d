#!/usr/bin/env bash
# Uploads by the worker, driven by `quenta upload` as the desktop app drives
# it, beside curl -T, both to one korvid-sim on 127.0.0.1 (plain storage
# port, checksums at once) loaded with an empty project:
# - one file of SIZE bytes (2 GiB): `quenta --json upload FILE --folder ID`
#   (the one-shot returns when the job reports completion, which includes
#   the service's assembly and the worker's xxHash64 check of every file)
#   against one curl process that PUTs the file's parts in order over one
#   connection to the part addresses of an asset made beforehand (the
#   simulator's part layout, PART_MIB MiB; the parts are cut once into
#   files, since curl -T sends whole files);
# - a folder of FILES files of 1 MiB (1,000): the worker uploading the
#   folder against curl -T four at a time (xargs -P4, 25 files per curl
#   process, each of which keeps its connection) to the addresses of the
#   1,000 assets made beforehand;
# - the same folder uploaded by the worker to an account of the GraphQL
#   API (no peer).
# The API allows ten requests every three seconds, which the worker keeps
# to: for the folders, the simulator counts the worker's API requests
# (REST and GraphQL) and the table holds them per file and the wall time
# against that pacing floor (requests x 0.3 s), with the targets
# (requests per file at most 1.05, wall at most 1.15x the floor). The
# folder's throughput against curl, which is not paced, is shown without
# a target.
# curl's clock runs from its start until the service reports every file
# assembled and hashed (polled over the API every 20 ms), the same end as
# the worker's completion; making curl's assets (one curl process of REST
# calls over one connection) is timed apart and shown beside it. The
# worker's clock covers everything it does: start, planning, the assets,
# the parts and the confirmations.
# Every run is checked on the service: each file's xxHash64 there must be
# that of the local file (and, for the worker, its job must report every
# file verified). Each round runs both tools, the order alternating, each
# into a folder of its own; the simulator's copies are deleted after each
# run.
# Every run is timed with /usr/bin/time (user+sys CPU, peak RSS); the
# worker's own numbers are taken apart from the driver's: quenta starts the
# program named by QUENTA_WORKER, here a wrapper that execs /usr/bin/time on
# the built quenta-worker. The table gives medians and the median of the
# per-round ratios (the machine is shared, so only paired numbers mean
# much), the targets (the file's throughput at least 1.0x curl's; the
# folders' requests and pacing above) and whether they are met; then, for
# the worker, where its wall time goes.
#
# From a clean checkout:
#   cmake --preset default && cmake --build build/default --target quenta-worker quenta korvid-sim
#   bench/upload-vs-curl.sh build/default          (or: make bench-upload)
# Needs curl, jq, xxhsum, GNU time (/usr/bin/time), xargs and split, and
# about 5 GiB of free disk under BUILD (the sources: the file, its parts, the
# folder; one run's copy in the simulator at a time).
# Environment: RUNS (rounds of each case, 8), SIZE (bytes of the file,
# 2 GiB; at most 2 GiB), FILES (files in the folder, 1000), PART_MIB (the
# simulator's upload part size, 16).
# A quick check: RUNS=1 SIZE=268435456 FILES=100.
# The sources stay in BUILD/bench-data/upload/src; the raw samples are kept
# in BUILD/bench-data/upload (results-*.tsv, phases-*.tsv).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$root/build/default}" && pwd)
runs=${RUNS:-8}
size=${SIZE:-2147483648}
files=${FILES:-1000}
partMiB=${PART_MIB:-16}
fileSize=$((1 << 20))
batch=25  # files per curl process in the folder case
pollSeconds=0.02

quenta=$build/tools/quenta/quenta
worker=$build/src/worker/quenta-worker
sim=$build/sim/app/korvid-sim
for exe in "$quenta" "$worker" "$sim" /usr/bin/time; do
  [[ -x $exe ]] || { echo "missing $exe" >&2; exit 1; }
done
for tool in curl jq xxhsum xargs split date; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done
((runs >= 1 && size >= 1 && files >= 1)) || { echo "RUNS, SIZE and FILES must be positive" >&2; exit 1; }
((size <= 2147483648)) || { echo "SIZE must be at most 2 GiB" >&2; exit 1; }
((partMiB >= 5)) || { echo "PART_MIB must be at least 5" >&2; exit 1; }

data=$build/bench-data/upload
src=$data/src
simData=$data/sim
mkdir -p "$src" "$simData"
work=$(mktemp -d "$data/run.XXXXXX")
mkdir -p "$work/logs"
stamp=$(date +%Y%m%d-%H%M%S)
results=$data/results-$stamp.tsv
phases=$data/phases-$stamp.tsv
printf 'section\tround\ttool\twall_s\tcpu_s\trss_kib\tok\tall_cpu_s\tload1\tapi_requests\n' >"$results"
printf 'section\tround\tawake_s\treply_s\tfirst_started_s\tlast_byte_s\tcomplete_s\twall_s\n' >"$phases"

# shellcheck source=bench/common.sh
source "$root/bench/common.sh"

# ---- the sources (made once, kept) ----

big=$src/original-$size.mov
if [[ ! -f $big || $(stat -c %s "$big") -ne $size ]]; then
  echo "creating $big"
  head -c "$size" /dev/urandom >"$big.tmp"
  mv "$big.tmp" "$big"
  rm -rf "$src/parts-$size-"*
fi
# curl's parts: the file cut as the simulator plans its parts.
partSize=$((partMiB << 20))
nparts=$(((size + partSize - 1) / partSize))
parts=$src/parts-$size-$partMiB
if [[ ! -d $parts || $(find "$parts" -name 'part-*' | wc -l) -ne $nparts ]]; then
  echo "cutting $big into $nparts parts of $partMiB MiB"
  rm -rf "$parts" "$parts.tmp" && mkdir -p "$parts.tmp"
  split -b "$partSize" -d -a 5 "$big" "$parts.tmp/part-"
  mv "$parts.tmp" "$parts"
fi
folder=$src/folder-$files/Folder
if [[ ! -d $folder || $(find "$folder" -type f -size "${fileSize}c" | wc -l) -ne $files ]]; then
  echo "creating $files files of 1 MiB"
  rm -rf "$folder" && mkdir -p "$folder"
  head -c $((files * fileSize)) /dev/urandom | split -b "$fileSize" -a 5 --numeric-suffixes=1 \
    --additional-suffix=.bin - "$folder/file"
fi
# The xxHash64 of every source, as the service writes it: NAME HASH.
echo "hashing the sources"
bigHash=$(xxhsum -H1 "$big" 2>/dev/null | cut -d' ' -f1)
(cd "$folder" && find . -type f -name 'file*.bin' -printf '%f\n' | sort | xargs xxhsum -H1 2>/dev/null) |
  awk '{ print $2, $1 }' | sort >"$work/folder-hashes.txt"

# ---- the simulator ----

cat >"$work/fixture.json" <<'JSON'
{"seed": 1,
 "accounts": [{"id": "acc-bench", "version": 2, "display_name": "Bench"},
   {"id": "acc-gql", "version": 4, "display_name": "Bench GraphQL"}],
 "teams": [{"id": "team-bench", "account": "acc-bench", "name": "Bench"},
   {"id": "team-gql", "account": "acc-gql", "name": "Bench GraphQL"}],
 "projects": [{"id": "proj-bench", "team": "team-bench", "name": "Bench",
   "tree": {"id": "root-bench", "children": []}},
   {"id": "proj-gql", "team": "team-gql", "name": "Bench GraphQL",
   "tree": {"id": "root-gql", "children": []}}],
 "users": [{"id": "bench", "email": "bench@example.test", "account": "acc-bench", "refresh_token": "rt-bench"},
   {"id": "bench-gql", "email": "gql@example.test", "account": "acc-gql", "refresh_token": "rt-gql"}]}
JSON
rm -rf "$simData/uploads"
startSim --part-size-mib "$partMiB" --control
apiCall() {  # METHOD PATH [BODY]
  curl -sf --cacert "$ca" -H "Authorization: $token" -H 'Content-Type: application/json' -X "$1" \
    ${3:+-d "$3"} "$api$2"
}
# A new folder in the root of a project (the REST account's by default); its id.
new_folder() {  # NAME [ROOT-ID]
  apiCall POST "/v2/assets/${2:-root-bench}/children" "{\"name\":\"$1\",\"type\":\"folder\"}" | jq -r .id
}
# The files directly in a folder: NAME HASH (the hash "-" while unknown).
folder_hashes() {  # FOLDER-ID
  local page=1 body
  while :; do
    body=$(apiCall GET "/v2/assets/$1/children?page_size=1000&page=$page")
    [[ $(jq length <<<"$body") -gt 0 ]] || break
    jq -r '.[] | select(.type == "file") | "\(.name) \(.checksums.xx_hash // "-")"' <<<"$body"
    ((page++))
  done | sort
}
# The id of the one folder in a folder.
subfolder() {  # FOLDER-ID
  apiCall GET "/v2/assets/$1/children" | jq -r '[.[] | select(.type == "folder")][0].id // empty'
}

# ---- helpers ----

# The worker under GNU time: quenta starts $QUENTA_WORKER.
wrapper=$work/worker-under-time.sh
workerUnderTime "$wrapper"

# The job's final report: complete, COUNT files verified, none failed.
quenta_verified() {  # COUNT
  jq -Rne --argjson n "$1" '[inputs | fromjson? | objects | select(.type == "job-progress" and .data.isComplete == true)]
    | last | .data.stats.verified == $n and .data.stats.error == 0' "$work/driver.jsonl" >/dev/null 2>&1
}

# Appends one sample: SECTION ROUND TOOL WALL OK TIMEFILE [WORKER-TIMEFILE
# [API-REQUESTS]].
sample() {
  local user="" sys="" rss="" wuser="" wsys="" wrss=""
  read -r user sys rss < <(tail -n 1 "$6" 2>/dev/null) || true
  if [[ -n ${7:-} ]]; then
    read -r wuser wsys wrss < <(tail -n 1 "$7" 2>/dev/null) || true
  else
    wuser=$user wsys=$sys wrss=$rss
  fi
  awk -v sec="$1" -v r="$2" -v t="$3" -v w="$4" -v ok="$5" -v u="$wuser" -v s="$wsys" -v m="$wrss" \
    -v au="$user" -v as="$sys" -v ld="$(load1)" -v req="${8:-}" \
    'BEGIN { printf "%s\t%d\t%s\t%.4f\t%.2f\t%d\t%d\t%.2f\t%s\t%s\n", sec, r, t, w, u + s, m, ok, au + as, ld, req }' >>"$results"
}

fail_run() {  # SECTION ROUND TOOL WHY
  echo "  $1 round $2: $3 FAILED: $4" >&2
  tail -n 5 "$work/tools.log" >&2 || true
}

# The sources stay in the page cache; the simulator's copies go.
warm() { cat "$@" >/dev/null; }
drop_copies() {
  rm -rf "${simData:?}/uploads/"*
  sync -f "$simData"
}

# quenta upload PATH into FOLDER-ID; SECTION ROUND COUNT for the sample;
# ARG... go to quenta upload (the account of the GraphQL API: --v4 --account).
run_quenta() {  # SECTION ROUND PATH FOLDER-ID COUNT [ARG...]
  local tf=$work/time.txt wtf=$work/worker-time.txt times=$work/times.txt start end rc=0 ok=1 requests
  rm -f "$tf" "$wtf" "$times" "$work/driver.jsonl"
  reset_counters
  start=$EPOCHREALTIME
  BENCH_WORKER_TIME=$wtf BENCH_WORKER=$worker QUENTA_WORKER=$wrapper QUENTA_ACCESS_TOKEN=$token \
    QUENTA_REFRESH_TOKEN=$refresh /usr/bin/time -f '%U %S %M' -o "$tf" \
    "$quenta" --json --api "$api" --socket "$socket" --ca "$ca" --token-url "$tokenURL" \
    upload "$3" --folder "$4" --log-folder "$work/logs" "${@:6}" 2>>"$work/tools.log" | reader "$work/driver.jsonl" "$times" upload-reply || rc=$?
  end=$EPOCHREALTIME
  requests=$(api_requests)  # before the checks below make requests of their own
  if ((rc != 0)); then
    ok=0 && fail_run "$1" "$2" quenta "exit $rc"
  elif ! quenta_verified "$5"; then
    ok=0 && fail_run "$1" "$2" quenta "the job did not report $5 files verified"
  fi
  check_hashes "$1" "$4" || { ((ok == 0)) || fail_run "$1" "$2" quenta "the service's checksums differ"; ok=0; }
  sample "$1" "$2" quenta "$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')" "$ok" "$tf" "$wtf" "$requests"
  # Where the worker's time went, from the timestamps of its reports.
  local awake reply
  awake=$(awk '$1 == "awake" { print $2 }' "$times" 2>/dev/null)
  reply=$(awk '$1 == "reply" { print $2 }' "$times" 2>/dev/null)
  recordPhases "$1" "$2" "$start" "$end" "$awake" "$reply"
}

# Whether the service holds the section's files with the local hashes: the
# file directly in FOLDER-ID, or the files of the folder inside it.
check_hashes() {  # SECTION FOLDER-ID
  if [[ $1 == file ]]; then
    [[ $(folder_hashes "$2") == "$(basename "$big") $bigHash" ]]
  else
    local sub
    sub=$(subfolder "$2")
    [[ -n $sub ]] && diff -q <(folder_hashes "$sub") "$work/folder-hashes.txt" >/dev/null
  fi
}

# Polls until every file directly in FOLDER-ID has a checksum (COUNT of
# them); false when a minute passes without progress.
await_hashed() {  # FOLDER-ID COUNT
  local done=0 last=-1 since=$EPOCHREALTIME
  while :; do
    done=$(folder_hashes "$1" | awk '$2 != "-"' | wc -l)
    ((done >= $2)) && return 0
    if ((done != last)); then
      last=$done since=$EPOCHREALTIME
    elif awk -v a="$since" -v b="$EPOCHREALTIME" 'BEGIN { exit !(b - a > 60) }'; then
      return 1
    fi
    sleep "$pollSeconds"
  done
}

# curl: the assets made first (timed apart, one curl process of REST calls
# over one connection), then the PUTs, then the wait for the service's
# checksums. $jobs holds lines "FILE URL" for the PUTs.
make_assets() {  # SECTION ROUND FOLDER-ID FILE...
  local section=$1 round=$2 target=$3 start end rc=0 cfg=$work/create.curl out=$work/created.jsonl f
  shift 3
  : >"$cfg"
  for f in "$@"; do
    [[ -s $cfg ]] && echo next >>"$cfg"
    printf 'url = "%s/v2/assets/%s/children"\ncacert = "%s"\nfail\nheader = "Authorization: %s"\nheader = "Content-Type: application/json"\n' \
      "$api" "$target" "$ca" "$token" >>"$cfg"
    printf 'data = "{\\"name\\":\\"%s\\",\\"type\\":\\"file\\",\\"filesize\\":%d}"\nwrite-out = "\\n"\n' \
      "$(basename "$f")" "$(stat -c %s "$f")" >>"$cfg"
  done
  start=$EPOCHREALTIME
  /usr/bin/time -f '%U %S %M' -o "$work/time.txt" curl -sS -K "$cfg" >"$out" 2>>"$work/tools.log" || rc=$?
  end=$EPOCHREALTIME
  sample "$section" "$round" curl-assets "$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')" \
    $((rc == 0)) "$work/time.txt"
  ((rc == 0)) || { fail_run "$section" "$round" curl-assets "exit $rc"; return 1; }
  jobs=$work/puts.txt
  # Each answer's name and part addresses, against the local files.
  jq -r '"\(.name)\t\(.upload_urls | join("\t"))"' "$out" >"$work/created.tsv"
  [[ $(wc -l <"$work/created.tsv") -eq $# ]] || { fail_run "$section" "$round" curl-assets "$(wc -l <"$work/created.tsv") answers for $# files"; return 1; }
}

run_curl_file() {  # ROUND FOLDER-ID
  local start end rc=0 ok=1 urls
  make_assets file "$1" "$2" "$big" || { sample file "$1" curl 0 0 /dev/null; return; }
  mapfile -t urls < <(cut -f2- "$work/created.tsv" | tr '\t' '\n')
  if ((${#urls[@]} != nparts)); then
    fail_run file "$1" curl "the simulator planned ${#urls[@]} parts, not $nparts"
    sample file "$1" curl 0 0 /dev/null
    return
  fi
  local args=() i
  for ((i = 0; i < nparts; i++)); do args+=(-T "$(printf '%s/part-%05d' "$parts" "$i")" "${urls[$i]}"); done
  start=$EPOCHREALTIME
  /usr/bin/time -f '%U %S %M' -o "$work/time.txt" curl -sS --fail --fail-early "${args[@]}" >/dev/null 2>>"$work/tools.log" || rc=$?
  ((rc == 0)) && { await_hashed "$2" 1 || rc=$?; }
  end=$EPOCHREALTIME
  ((rc == 0)) || { ok=0 && fail_run file "$1" curl "exit $rc"; }
  check_hashes file "$2" || { ((ok == 0)) || fail_run file "$1" curl "the service's checksums differ"; ok=0; }
  sample file "$1" curl "$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')" "$ok" "$work/time.txt"
}

# One curl process per BATCH files, four at a time: -T FILE URL pairs.
putter=$work/put-batch.sh
cat >"$putter" <<'SH'
#!/usr/bin/env bash
a=()
while (($# >= 2)); do a+=(-T "$1" "$2"); shift 2; done
exec curl -sS --fail --fail-early "${a[@]}" >/dev/null
SH
chmod +x "$putter"

folderFiles=()
while IFS= read -r f; do folderFiles+=("$f"); done < <(find "$folder" -type f -name 'file*.bin' | sort)

run_curl_folder() {  # ROUND FOLDER-ID
  local start end rc=0 ok=1 sub
  sub=$(apiCall POST "/v2/assets/$2/children" '{"name":"Folder","type":"folder"}' | jq -r .id)
  make_assets folder "$1" "$sub" "${folderFiles[@]}" || { sample folder "$1" curl 0 0 /dev/null; return; }
  awk -F'\t' -v dir="$folder" '{ print dir "/" $1; print $2 }' "$work/created.tsv" >"$work/puts.txt"
  start=$EPOCHREALTIME
  /usr/bin/time -f '%U %S %M' -o "$work/time.txt" xargs -P4 -n $((2 * batch)) -d '\n' "$putter" <"$work/puts.txt" \
    2>>"$work/tools.log" || rc=$?
  ((rc == 0)) && { await_hashed "$sub" "$files" || rc=$?; }
  end=$EPOCHREALTIME
  ((rc == 0)) || { ok=0 && fail_run folder "$1" curl "exit $rc"; }
  check_hashes folder "$2" || { ((ok == 0)) || fail_run folder "$1" curl "the service's checksums differ"; ok=0; }
  sample folder "$1" curl "$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')" "$ok" "$work/time.txt"
}

# ---- the rounds ----

echo "file of $((size / 1048576)) MiB ($nparts parts of $partMiB MiB): $runs rounds of quenta and curl, in turn"
for ((r = 1; r <= runs; r++)); do
  warm "$big" "$parts"/part-*
  for ((k = 0; k < 2; k++)); do
    fresh_token
    if (((k + r) % 2 == 0)); then
      run_quenta file "$r" "$big" "$(new_folder "quenta-file-$r")" 1
    else
      run_curl_file "$r" "$(new_folder "curl-file-$r")"
    fi
    drop_copies
  done
done

echo "folder of $files files of 1 MiB: $runs rounds of quenta and curl (xargs -P4, $batch files per curl), in turn"
for ((r = 1; r <= runs; r++)); do
  warm "${folderFiles[@]}"
  for ((k = 0; k < 2; k++)); do
    fresh_token
    if (((k + r) % 2 == 0)); then
      run_quenta folder "$r" "$folder" "$(new_folder "quenta-folder-$r")" "$files"
    else
      run_curl_folder "$r" "$(new_folder "curl-folder-$r")"
    fi
    drop_copies
  done
done

echo "folder of $files files of 1 MiB to an account of the GraphQL API: $runs rounds of quenta"
for ((r = 1; r <= runs; r++)); do
  warm "${folderFiles[@]}"
  fresh_token rt-gql
  run_quenta folder-gql "$r" "$folder" "$(new_folder "quenta-folder-$r" root-gql)" "$files" --v4 --account acc-gql
  drop_copies
done

# ---- the table ----

awk -F'\t' -v size="$size" -v files="$files" -v fsize="$fileSize" -v gib=$((1 << 30)) -v phases="$phases" '
  NR == 1 || $7 != 1 { next }
  { key = $1 SUBSEP $3
    wall[key] = wall[key] " " $4; cpu[key] = cpu[key] " " $5; rss[key] = rss[key] " " $6; acpu[key] = acpu[key] " " $8
    loads = loads " " $9
    rw[$1 SUBSEP $2 SUBSEP $3] = $4; rc[$1 SUBSEP $2 SUBSEP $3] = $5
    if ($10 != "" && $10 > 0) { perFile[key] = perFile[key] " " $10 / files; floor[key] = floor[key] " " $4 / ($10 * 0.3) }
    rounds[$1 SUBSEP $2] = 1; n[key]++ }
  function med(list,   a, k, i, j, t) {
    k = split(list, a, " ")
    for (i = 2; i <= k; i++) { t = a[i] + 0; for (j = i - 1; j >= 1 && a[j] + 0 > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
    if (k == 0) return -1
    return (k % 2) ? a[(k + 1) / 2] : (a[k / 2] + a[k / 2 + 1]) / 2
  }
  # The median over rounds of x(A)/x(B), x the wall time (w), the CPU (c),
  # or (s) the wall time, with the wall time of C added to the one of A.
  function pratio(sec, A, B, f, C,   r, list, x, y) {
    list = ""
    for (r = 1; r <= 1000; r++) {
      if (!((sec SUBSEP r) in rounds)) continue
      x = (f == "c") ? rc[sec SUBSEP r SUBSEP A] : rw[sec SUBSEP r SUBSEP A]
      y = (f == "c") ? rc[sec SUBSEP r SUBSEP B] : rw[sec SUBSEP r SUBSEP B]
      if (f == "s") x = (x == "" || rw[sec SUBSEP r SUBSEP C] == "") ? "" : x + rw[sec SUBSEP r SUBSEP C]
      if (x != "" && y != "" && y > 0) list = list " " x / y
    }
    return med(list)
  }
  function row(sec, t, bytes, label,   key, w, c) {
    key = sec SUBSEP t
    if (!(key in n)) { printf "%-10s %-22s %4d  (no successful run)\n", sec, label, 0; return }
    w = med(wall[key]); c = med(cpu[key])
    if (t == "curl-assets") {  # no bytes moved: the time and the CPU alone
      printf "%-10s %-22s %4d %8.3f %7s %10s %9.1f  (%.2f s CPU)\n", sec, label, n[key], w, "-", "-", med(rss[key]) / 1024, c
      return
    }
    printf "%-10s %-22s %4d %8.3f %7.3f %10.3f %9.1f\n", sec, label, n[key], w, bytes / w / 1e9, c / (bytes / gib), med(rss[key]) / 1024
    if (t == "quenta")
      printf "%-10s %-22s %4s %8s %7s %10.3f\n", sec, "  driver+worker", "", "", "", med(acpu[key]) / (bytes / gib)
  }
  # Throughput of A over that of B: the median of the wall time of B over the one of A.
  function speed(sec, A, B,   v) { v = pratio(sec, B, A, "w"); return v }
  function verdict(v, floor) { return v < 0 ? "n/a" : (v >= floor ? "PASS" : "MISS") }
  function atMost(v, ceiling) { return v < 0 ? "n/a" : (v <= ceiling ? "PASS" : "MISS") }
  # The worker against the pacing floor in a folder case: requests per file
  # and wall time over requests x 0.3 s, medians over rounds.
  function paced(sec, label,   key, v) {
    key = sec SUBSEP "quenta"
    v = (key in perFile) ? med(perFile[key]) : -1
    printf "%-10s %-36s %7.3f  <= 1.05   %s\n", sec, "API requests per file " label, v, atMost(v, 1.05)
    v = (key in floor) ? med(floor[key]) : -1
    printf "%-10s %-36s %7.3f  <= 1.15   %s\n", sec, "wall / pacing floor " label, v, atMost(v, 1.15)
  }
  END {
    fbytes = files * fsize
    printf "korvid-sim on 127.0.0.1 (plain storage, checksums at once); medians over successful runs; median 1-min load at run starts: %.2f\n", med(loads)
    printf "file: one %d MiB file; folder: %d files of 1 MiB\n", size / 1048576, files
    printf "quenta rows: the worker process alone (CPU, RSS); wall: the whole one-shot, from start to exit\n"
    printf "curl rows: from the first PUT until the service has every file hashed; curl assets: making the assets beforehand\n\n"
    printf "%-10s %-22s %4s %8s %7s %10s %9s\n", "case", "tool", "runs", "wall s", "GB/s", "CPU s/GiB", "RSS MiB"
    row("file", "quenta", size, "quenta"); row("file", "curl", size, "curl -T, parts in turn"); row("file", "curl-assets", size, "curl assets")
    row("folder", "quenta", fbytes, "quenta"); row("folder", "curl", fbytes, "curl -T, xargs -P4"); row("folder", "curl-assets", fbytes, "curl assets")
    row("folder-gql", "quenta", fbytes, "quenta")
    printf "\nratios (median of per-round ratios)              value  target   verdict\n"
    v = speed("file", "quenta", "curl")
    printf "file   throughput quenta/curl                  %7.3f  >= 1.00   %s\n", v, verdict(v, 1.0)
    v = pratio("file", "quenta", "curl", "c")
    printf "file   CPU/GiB worker/curl                     %7.3f\n", v
    v = pratio("file", "curl", "quenta", "s", "curl-assets")
    printf "file   throughput quenta/(curl with assets)    %7.3f\n", v
    paced("folder", "(REST)")
    paced("folder-gql", "(GraphQL)")
    v = speed("folder", "quenta", "curl")
    printf "folder throughput quenta/curl (curl unpaced)   %7.3f\n", v
    v = pratio("folder", "quenta", "curl", "c")
    printf "folder CPU/GiB worker/curl                     %7.3f\n", v
    v = pratio("folder", "curl", "quenta", "s", "curl-assets")
    printf "folder throughput quenta/(curl with assets)    %7.3f\n", v

  }' "$results"
printPhases "$phases" file folder folder-gql
echo
echo "samples: $results"
echo "         $phases"
