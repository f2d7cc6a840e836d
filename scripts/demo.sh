#!/usr/bin/env bash
# The demo: korvid-sim serves the built-in demo project on 127.0.0.1; the
# demo lists it through the REST API, then `quenta` drives quenta-worker as
# the desktop app does (a fresh key on descriptor 3, signed lines, wakeup
# with preferences, credentials) and the worker serves a session of
# commands: limits, the conflict rule, job order, pause and resume, cancel.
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
# The project's tree (folders before their contents) with sizes in MB.
call "/v2/assets/$root/tree?depth=20" | jq -r --arg root "$root" '
  def show($id; $depth):
    (.[$id] // [])[] as $a
    | "\("  " * $depth)\($a.name)\(if $a.type == "folder" then "/" else "  (\($a.filesize / 1e6 | floor) MB)" end)",
      (if $a.type == "folder" then show($a.id; $depth + 1) else empty end);
  show($root; 1)'

# quenta reaches the service through these (flags work as well).
export QUENTA_API_URL="$api"
export QUENTA_SOCKET_URL=$(jq -r .socket_url <<<"$ready")
export QUENTA_CA_FILE="$ca"
export QUENTA_TOKEN_URL=$(jq -r .token_url "$credentials")
export QUENTA_ACCESS_TOKEN="$token"
export QUENTA_REFRESH_TOKEN=$(jq -r '.users[] | select(.id == "demo") | .refresh_token' "$credentials")

session=$(cat <<'LINES'
# jobs that stand in for transfers until downloads and uploads arrive
send test-add-jobs {"transferType":"download","ids":["dailies","vfx-plates","sound"]}
wait test-added
throttle 40 10
conflict skip
reorder sound before dailies
pause vfx-plates
resume vfx-plates
pause no-such-job
cancel dailies
wait job-progress isCanceled=true
quit
LINES
)
echo
echo "A quenta session (the worker's diagnostics go to quenta-worker.log):"
echo "$session" | sed 's/^/  > /'
echo
echo "$session" | "${quenta[@]}" --download-limit 40 --conflict keep-both session || true
echo
echo "The same session, as the worker's own JSON lines (quenta --json):"
echo "$session" | "${quenta[@]}" --json session | grep -v '"job-progress"' || true
