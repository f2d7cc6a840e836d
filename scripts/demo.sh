#!/usr/bin/env bash
# The demo: korvid-sim serves the built-in demo project on 127.0.0.1; the
# demo lists it through the REST API as the worker will, then the quenta
# driver starts quenta-worker as the desktop app does (a fresh key on
# descriptor 3, signed lines on standard input), sends "wakeup" and shows
# the answer.
set -euo pipefail
build=${1:-build/default}
data="$build/demo-data"
mkdir -p "$data"

fifo=$(mktemp -u) && mkfifo "$fifo"
"$build/sim/app/korvid-sim" --data-dir "$data" > "$fifo" &
sim=$!
trap 'kill $sim 2>/dev/null || true; rm -f "$fifo"' EXIT
read -r ready < "$fifo"
echo "korvid-sim: $ready"

api=$(jq -r .api_url <<<"$ready")
ca=$(jq -r .ca_file <<<"$ready")
token=$(jq -r '.users[] | select(.id == "demo") | .access_token' "$(jq -r .credentials_file <<<"$ready")")
call() { curl -sf --cacert "$ca" -H "Authorization: $token" "$api$1"; }

project=$(call /v2/projects/proj-harbor-lights)
echo
echo "Project: $(jq -r .name <<<"$project")"
root=$(jq -r .root_asset_id <<<"$project")
# The project's tree (folders before their contents) with sizes in MB.
call "/v2/assets/$root/tree?depth=20" | jq -r --arg root "$root" '
  def show($id; $depth):
    (.[$id] // [])[] as $a
    | "\("  " * $depth)\($a.name)\(if $a.type == "folder" then "/" else "  (\($a.filesize / 1e6 | floor) MB)" end)",
      (if $a.type == "folder" then show($a.id; $depth + 1) else empty end);
  show($root; 1)'

echo
"$build/tools/quenta/quenta" --worker "$build/src/worker/quenta-worker" wakeup 1.0.0
