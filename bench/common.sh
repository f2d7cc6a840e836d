# Shared by the comparison scripts (sourced, not run): every tool talks to
# 127.0.0.1 directly, processes started into pids end with the script and
# the run folder $work goes, the median of numbers on standard input, and
# the table of the worker's phases.

unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
export no_proxy=127.0.0.1,localhost NO_PROXY=127.0.0.1,localhost

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  [[ -n ${work:-} ]] && rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "nan"; else print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# printPhases PHASES SECTION...: the worker's phases (seconds from quenta's
# start, medians over runs) of each section found in the PHASES samples.
printPhases() {
  local phases=$1
  shift
  awk -F'\t' -v sections="$*" '
    function med(list,   a, k, i, j, t) {
      k = split(list, a, " ")
      for (i = 2; i <= k; i++) { t = a[i] + 0; for (j = i - 1; j >= 1 && a[j] + 0 > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
      return (k % 2) ? a[(k + 1) / 2] : (a[k / 2] + a[k / 2 + 1]) / 2
    }
    $1 != "section" {
      ps[$1] = 1
      for (i = 3; i <= 8; i++) if ($i != "") ph[$1 SUBSEP i] = ph[$1 SUBSEP i] " " $i
    }
    END {
      printf "\nquenta: seconds from start (medians)   awake    answer  1st part last byte  complete      exit\n"
      n = split(sections, secs, " ")
      for (s = 1; s <= n; s++) {
        if (!(secs[s] in ps)) continue
        printf "%-36s", secs[s]
        for (i = 3; i <= 8; i++) {
          k = secs[s] SUBSEP i
          if (k in ph) printf " %9.3f", med(ph[k]); else printf " %9s", "-"
        }
        printf "\n"
      }
    }' "$phases"
}

load1() { cut -d' ' -f1 /proc/loadavg; }

# oneFileFixture FILE ID NAME SIZE SEED [MEMBERS]: writes a fixture of one
# account, team, project and user whose project holds one file (MEMBERS:
# more JSON members of its node).
oneFileFixture() {
  cat >"$1" <<EOF
{"seed": 1,
 "accounts": [{"id": "acc-bench", "version": 2, "display_name": "Bench"}],
 "teams": [{"id": "team-bench", "account": "acc-bench", "name": "Bench"}],
 "projects": [{"id": "proj-bench", "team": "team-bench", "name": "Bench",
   "tree": {"id": "root-bench", "children": [
     {"id": "$2", "name": "$3", "size": $4, "seed": $5${6:+, $6}}]}}],
 "users": [{"id": "bench", "email": "bench@example.test", "account": "acc-bench", "refresh_token": "rt-bench"}]}
EOF
}

# workerUnderTime FILE: writes a worker launcher that runs $BENCH_WORKER
# under GNU time (user, system, peak RSS into $BENCH_WORKER_TIME); quenta
# starts it as $QUENTA_WORKER.
workerUnderTime() {
  printf '#!/bin/sh\nexec /usr/bin/time -f "%%U %%S %%M" -o "$BENCH_WORKER_TIME" "$BENCH_WORKER"\n' >"$1"
  chmod +x "$1"
}

# reader LOG TIMES REPLY: copies the driver's lines to LOG and notes in TIMES
# when "awake" and the REPLY event pass (awk reads the pipe in blocks, so it
# never holds the driver back, and forks date only at those two lines). mawk
# waits for a full buffer before it looks at a line unless told to be
# interactive.
liveAwk=(awk)
[[ $(awk -W version 2>&1 </dev/null) == *mawk* ]] && liveAwk=(awk -W interactive)
reader() {
  "${liveAwk[@]}" -v out="$1" -v times="$2" -v reply="{\"type\":\"$3\"" '
    { print > out }
    !awake && /^\{"type":"awake"/ { awake = 1; system("date +\"awake %s.%N\" >> \"" times "\"") }
    !replied && index($0, reply) == 1 { replied = 1; system("date +\"reply %s.%N\" >> \"" times "\"") }'
}

# startSim ARG...: starts korvid-sim ($sim) on $simData with the fixture
# $work/fixture.json, the plain storage port, checksums at once, long
# lifetimes and ARG...; sets api, ca, socket and tokenURL from its ready line.
startSim() {
  local fifo=$work/ready ready=""
  mkfifo "$fifo"
  "$sim" --data-dir "$simData" --fixture "$work/fixture.json" --plain-storage --hash-delay-ms 0 \
    --token-lifetime 86400 --url-lifetime 86400 "$@" >"$fifo" 2>>"$work/sim.log" &
  pids+=($!)
  read -r ready <"$fifo" || true
  rm -f "$fifo"
  [[ -n $ready ]] || { echo "korvid-sim did not start:" >&2; cat "$work/sim.log" >&2; exit 1; }
  api=$(jq -r .api_url <<<"$ready")
  ca=$(jq -r .ca_file <<<"$ready")
  socket=$(jq -r .socket_url <<<"$ready")
  tokenURL=$(jq -r .token_url "$(jq -r .credentials_file <<<"$ready")")
  controlKey=$(jq -r '.control_key // empty' <<<"$ready")
}

# api_requests: the API requests (REST and GraphQL) the simulator counted
# since the counters were last reset (it must run with --control);
# reset_counters starts the count again.
simControl() {  # METHOD PATH
  curl -sf --cacert "$ca" -H "x-sim-control: $controlKey" -X "$1" "$api$2"
}
reset_counters() { simControl DELETE /_sim/counters >/dev/null; }
api_requests() {
  simControl GET /_sim/counters | jq '[.routes | to_entries[] | select(.key | test("^(rest|graphql)\\.")) | .value] | add // 0'
}

# fresh_token: a new access token of the user with the refresh token given
# ("rt-bench" by default), in $token (as a header value) and
# $QUENTA_ACCESS_TOKEN; $refresh keeps the refresh token.
token=""
refresh=rt-bench
fresh_token() {  # [REFRESH-TOKEN]
  refresh=${1:-rt-bench}
  token="Bearer $(curl -sf --cacert "$ca" -d grant_type=refresh_token -d refresh_token="$refresh" "$tokenURL" | jq -r .access_token)"
  [[ $token != "Bearer " && $token != "Bearer null" ]] || { echo "no access token from $tokenURL" >&2; exit 1; }
  QUENTA_ACCESS_TOKEN=$token
}

# recordPhases SECTION ROUND START END AWAKE REPLY: appends to $phases where
# the worker's time went, from the timestamps of its reports in
# $work/driver.jsonl: seconds from START to "awake", the reply, the first
# file started, the last byte, completion and END (empty where unknown).
recordPhases() {
  jq -Rnr --arg sec "$1" --arg r "$2" --arg start "$3" --arg stop "$4" --arg awake "$5" --arg reply "$6" '
    def ts: capture("^(?<s>[^.Z]+)(\\.(?<f>[0-9]+))?Z$") | ((.s + "Z") | fromdateiso8601) + (("0." + (.f // "0")) | tonumber);
    def rel(x): if x == null then "" else ((x - ($start | tonumber)) * 10000 | round / 10000 | tostring) end;
    [inputs | fromjson? | objects] as $all
    | [$all[] | select(.type == "track-file-progress" and .data.state == "started") | .data.timestamp | ts] as $started
    | ([$all[] | select(.type == "job-progress" and .data.isComplete == true)] | first | .data.totalBytes // 0) as $total
    | [$all[] | select(.type == "job-progress" and $total > 0 and .data.bytes == $total) | .data.timestamp | ts] as $full
    | [$all[] | select(.type == "job-progress" and .data.isComplete == true) | .data.timestamp | ts] as $done
    | [$sec, $r, (if $awake == "" then "" else rel($awake | tonumber) end),
       (if $reply == "" then "" else rel($reply | tonumber) end), rel($started | min), rel($full | min),
       rel($done | min), rel($stop | tonumber)] | @tsv' "$work/driver.jsonl" >>"$phases" 2>/dev/null ||
    printf '%s\t%s\t\t\t\t\t\t\n' "$1" "$2" >>"$phases"
}
