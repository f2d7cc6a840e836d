#!/usr/bin/env bash
# The demo: korvid-sim serves the built-in demo project on 127.0.0.1; the
# demo lists it through the REST API, then `quenta` drives quenta-worker as
# the desktop app does (a fresh key on descriptor 3, signed lines, wakeup
# with preferences, credentials): downloads of folders and of a review link,
# a session of two downloads with limits, job order, pause and resume, and
# cancel, then the upload of a local folder tree into the project, shown
# verified by the job's log and by the service's own listing and checksums.
set -euo pipefail
build=${1:-build/default}
data="$build/demo-data"
mkdir -p "$data"
quenta=("$build/tools/quenta/quenta" --worker "$build/src/worker/quenta-worker" --worker-log "$data/quenta-worker.log")

fifo=$(mktemp -u) && mkfifo "$fifo"
"$build/sim/app/korvid-sim" --data-dir "$data" > "$fifo" &
sim=$!
trap 'kill $sim 2>/dev/null || true; rm -f "$fifo"' EXIT
read -r ready < "$fifo"
echo "korvid-sim: $ready"

api=$(jq -r .api_url <<<"$ready")
ca=$(jq -r .ca_file <<<"$ready")
credentials=$(jq -r .credentials_file <<<"$ready")
token=$(jq -r '.users[] | select(.id == "demo") | .access_token' "$credentials")
call() { curl -sf --cacert "$ca" -H "Authorization: $token" "$api$1"; }

project=$(call /v2/projects/proj-harbor-lights)
echo
echo "Project: $(jq -r .name <<<"$project")"
root=$(jq -r .root_asset_id <<<"$project")
# A folder's tree as the service lists it (folders before their contents)
# with sizes in MB; with "hashes", each file's xxHash64 as the service
# computed it.
show_tree() {  # FOLDER-ID [hashes]
  call "/v2/assets/$1/tree?depth=20" | jq -r --arg root "$1" --arg hashes "${2:-}" '
    def size($a): if $a.filesize < 1e6 then "\($a.filesize) B" else "\($a.filesize / 1e6 | floor) MB" end;
    def show($id; $depth):
      (.[$id] // [])[] as $a
      | "\("  " * $depth)\($a.name)\(if $a.type == "folder" then "/" else "  (\(size($a))\(
          if $hashes == "" then "" else ", xxHash64 \($a.checksums.xx_hash // "pending")" end))" end)",
        (if $a.type == "folder" then show($a.id; $depth + 1) else empty end);
    show($root; 1)'
}
show_tree "$root"

# quenta reaches the service through these (flags work as well).
export QUENTA_API_URL="$api"
export QUENTA_SOCKET_URL=$(jq -r .socket_url <<<"$ready")
export QUENTA_CA_FILE="$ca"
export QUENTA_TOKEN_URL=$(jq -r .token_url "$credentials")
export QUENTA_ACCESS_TOKEN="$token"
export QUENTA_REFRESH_TOKEN=$(jq -r '.users[] | select(.id == "demo") | .refresh_token' "$credentials")

downloads="$data/downloads"
rm -rf "$downloads" && mkdir -p "$downloads"

echo
echo "Downloading the audio and graphics folders (quenta download):"
"${quenta[@]}" download "$downloads/folders" hl-audio hl-graphics
echo
echo "Downloading everything behind the review link rl-harbor-dailies (its password from the environment):"
QUENTA_REVIEW_LINK_PASSWORD=lighthouse "${quenta[@]}" download --link rl-harbor-dailies "$downloads/dailies"
echo
echo "On disk:"
(cd "$downloads" && find . -type f ! -name '*.log' | sort | sed 's/^/  /')
echo
echo "The end of the first job's log:"
tail -n 12 "$(ls "$downloads"/folders/*.log)" | sed 's/^/  /'

# Each line waits for the answer the next one depends on: the worker runs
# every command in a task of its own.
session=$(cat <<LINES
# two downloads in one worker, limited to 80 Mbit/s
throttle 80 0
download --job day01 $downloads/session hl-day01
# Day_02's take may leave the service only as proxies: its original is refused, and quenta says why
download --job day02 $downloads/session hl-day02
wait download-reply
wait download-reply
reorder day02 before day01
pause day01
wait pause-reply
resume day01
wait resume-reply
# a job that does not exist: the worker refuses to pause it
pause no-such-job
wait pause-reply
cancel day01
wait job-progress isCanceled=true
quit
LINES
)
echo
echo "A quenta session (the worker's diagnostics go to quenta-worker.log):"
echo "$session" | sed 's/^/  > /'
echo
echo "$session" | "${quenta[@]}" --conflict keep-both session || true
echo
echo "A short session as the worker's own JSON lines (quenta --json; progress left out), again"
echo "pausing a job that does not exist: the worker answers with the error and a notice:"
printf 'throttle 40 10\nconflict skip\npause no-such-job\nwait message\nquit\n' | "${quenta[@]}" --json session 2>&1 | grep -v '"job-progress"' || true

# An upload: a small tree made here (a file of several parts, a subfolder,
# a hidden file; ".DS_Store" is never uploaded) into the project's Graphics
# folder.
local_tree="$data/to-upload/Set_Stills"
rm -rf "$data/to-upload" && mkdir -p "$local_tree/Behind_the_scenes"
head -c $((24 * 1048576 + 4321)) /dev/urandom > "$local_tree/lighthouse_plate.exr"  # two parts of the service's 16 MiB
head -c 250000 /dev/urandom > "$local_tree/Behind_the_scenes/bts_001.jpg"
head -c 180000 /dev/urandom > "$local_tree/Behind_the_scenes/bts_002.jpg"
printf 'Shot list, day 3\n1. Lighthouse plate\n2. Keeper at the lamp\n' > "$local_tree/shot_list.txt"
printf 'Keep plate v2.\n' > "$local_tree/.review-notes"
printf 'finder state\n' > "$local_tree/.DS_Store"
echo
echo "Uploading a local folder into Graphics (quenta upload; allowed root: the folder that holds it;"
echo "hidden files go too, .DS_Store never):"
(cd "$local_tree" && find . -type f | sort | sed 's/^/  /')
echo
"${quenta[@]}" upload "$local_tree" --folder hl-graphics
echo
echo "The end of the upload's log:"
tail -n 12 "$(ls "$data"/to-upload/*.log)" | sed 's/^/  /'
echo
echo "Graphics as the service lists it now (its xxHash64 of each file):"
show_tree hl-graphics hashes
echo
echo "The same files hashed here:"
(cd "$data/to-upload" && find Set_Stills -type f ! -name .DS_Store | sort | xargs xxhsum -H1 2>/dev/null | sed 's/^/  /')

# A conform: the media of an edit list (a Final Cut Pro 7 XML assembly
# shipped with the demo) found in the project by name and downloaded. One
# clip was never uploaded, so it stays missing; the image sequence
# lighthouse_plate_0001.exr finds the plate uploaded above.
list="$(dirname "$0")/demo-lists/HarborLights_Assembly.xml"
conformed="$downloads/conform"
mkdir -p "$conformed"
echo
echo "Conforming $(basename "$list") against the whole project (quenta conform); one clip it names,"
echo "A002_C011_0814.mov, was never uploaded, so it fails as missing:"
status=0
"${quenta[@]}" conform "$list" --folder "$root" --account acct-northwind --to "$conformed" || status=$?
# 3: the job ran and reported the missing clip.
[ "$status" -eq 0 ] || [ "$status" -eq 3 ]
echo
echo "The search as the job's log reports it:"
sed -n '/BEGIN SEARCH FOR/,/Downloading ----/p' "$(ls "$conformed"/*.log)" | sed -E 's|^[0-9/]{10} [0-9:]{8} ||; s/^/  /'
echo
echo "On disk:"
(cd "$conformed" && find . -type f ! -name '*.log' | sort | sed 's/^/  /')
