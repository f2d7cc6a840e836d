#!/usr/bin/env bash
# The transfer engine beside established tools, all on 127.0.0.1:
# - download of a 2 GiB object from nginx (plain and TLS) by
#   quenta_transfer_bench (20 MiB parts, 4 in flight), aria2c -x4 -s4 -k20M
#   and curl, in rounds (each tool once per round, the order changing);
# - upload of the same file to korvid-sim in 20 MiB parts by
#   quenta_transfer_bench against curl -T.
# Each run is timed with /usr/bin/time (wall, user+sys CPU, peak RSS); the
# table gives medians and, for the comparisons, the median of the per-round
# ratios (the machine is shared, so only paired numbers mean much).
#
# From a clean checkout:
#   cmake --preset default && cmake --build --preset default
#   bench/transfer-vs-peers.sh build/default          (or: make bench-transfer)
# Needs nginx, aria2c, curl, jq, openssl and GNU time (/usr/bin/time).
# Environment: RUNS (download rounds, 8), UPLOAD_RUNS (upload rounds, 3),
# SIZE (bytes, 2 GiB). The data file is made once under BUILD/bench-data/;
# the raw samples are kept there (results-*.tsv).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$root/build/default}" && pwd)
runs=${RUNS:-8}
upRuns=${UPLOAD_RUNS:-3}
size=${SIZE:-2147483648}
partMiB=20
partSize=$((partMiB * 1024 * 1024))
concurrency=4

bench=$build/bench/quenta_transfer_bench
sim=$build/sim/app/korvid-sim
nginx=/usr/sbin/nginx
for exe in "$bench" "$sim" "$nginx" /usr/bin/time; do
  [[ -x $exe ]] || { echo "missing $exe" >&2; exit 1; }
done
for tool in aria2c curl jq openssl ss; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done
((size >= 2 * partSize)) || { echo "SIZE must be at least two parts ($((2 * partSize)) bytes)" >&2; exit 1; }
# curl sends each half of the file in one request, and the simulator takes
# at most 1 GiB in one request.
((size <= 2 * (1 << 30))) || { echo "SIZE must be at most 2 GiB" >&2; exit 1; }


data=$build/bench-data/transfer
mkdir -p "$data"
src=$data/data-$size.bin
half=$((size / 2))
work=$(mktemp -d "$data/run.XXXXXX")  # beside the data: one file system for all
dest=$work/dest
mkdir -p "$dest"
results=$data/results-$(date +%Y%m%d-%H%M%S).tsv
printf 'section\tscheme\tround\ttool\twall_s\tcpu_s\trss_kib\tok\n' >"$results"

# shellcheck source=bench/common.sh
source "$root/bench/common.sh"

# ---- data ----

if [[ ! -f $src || $(stat -c %s "$src") -ne $size ]]; then
  echo "creating $src"
  head -c "$size" /dev/urandom >"$src.tmp"
  mv "$src.tmp" "$src"
fi
# curl uploads the file as two parts (the simulator takes at most 1 GiB in
# one request); the halves are cached beside it.
for i in 0 1; do
  part=$src.half$i
  want=$((i == 0 ? half : size - half))
  if [[ ! -f $part || $(stat -c %s "$part") -ne $want ]]; then
    dd if="$src" of="$part.tmp" bs=1M iflag=skip_bytes,count_bytes skip=$((i * half)) count="$want" status=none
    mv "$part.tmp" "$part"
  fi
done

# ---- helpers ----

# A TCP port nobody listens on (checked, not reserved: good enough here).
free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 40000))
    ss -Htln "sport = :$port" | grep -q . || { echo "$port"; return; }
  done
}


# timed SECTION SCHEME ROUND TOOL CHECK -- COMMAND...: runs the command under
# GNU time and appends one sample; CHECK is a function that says whether the
# result is sound (the command's exit status must be 0 as well).
timed() {
  local section=$1 scheme=$2 round=$3 tool=$4 check=$5
  shift 6
  local tf=$work/time.txt start end rc=0 ok=1
  start=$EPOCHREALTIME
  /usr/bin/time -f '%U %S %M' -o "$tf" "$@" >>"$work/tools.log" 2>&1 || rc=$?
  end=$EPOCHREALTIME
  if ((rc != 0)) || ! "$check"; then
    ok=0
    echo "  $section $scheme round $round: $tool FAILED (exit $rc); see the log below" >&2
    tail -n 5 "$work/tools.log" >&2
  fi
  # GNU time prefixes "Command exited with non-zero status" on failure.
  read -r user sys rss < <(tail -n 1 "$tf")
  awk -v a="$start" -v b="$end" -v u="$user" -v s="$sys" -v m="$rss" -v sec="$section" -v sch="$scheme" \
    -v r="$round" -v t="$tool" -v ok="$ok" \
    'BEGIN { printf "%s\t%s\t%d\t%s\t%.4f\t%.2f\t%d\t%d\n", sec, sch, r, t, b - a, u + s, m, ok }' >>"$results"
}

# ---- nginx: plain and TLS over one cached object ----

pki=$work/pki
mkdir -p "$pki" "$work/www" "$work/nginx"
ln "$src" "$work/www/object.bin" 2>/dev/null || ln -s "$src" "$work/www/object.bin"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=quenta-bench-ca \
  -keyout "$pki/ca.key" -out "$pki/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 \
  -keyout "$pki/server.key" -out "$pki/server.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >"$pki/ext.cnf"
openssl x509 -req -in "$pki/server.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -CAcreateserial -days 2 \
  -extfile "$pki/ext.cnf" -out "$pki/server.pem" 2>/dev/null
ca=$pki/ca.pem

httpPort=$(free_port)
httpsPort=$(free_port)
while [[ $httpsPort == "$httpPort" ]]; do httpsPort=$(free_port); done
n=$work/nginx
userLine=""
[[ $(id -u) -eq 0 ]] && userLine="user root;"
cat >"$n/nginx.conf" <<CONF
$userLine
daemon off;
worker_processes 2;
pid $n/nginx.pid;
error_log $n/error.log warn;
events { worker_connections 256; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000;
  default_type application/octet-stream;
  client_body_temp_path $n/client_body;
  proxy_temp_path $n/proxy;
  fastcgi_temp_path $n/fastcgi;
  uwsgi_temp_path $n/uwsgi;
  scgi_temp_path $n/scgi;
  server {
    listen 127.0.0.1:$httpPort;
    root $work/www;
  }
  server {
    # One cipher for every client, so that the tools are compared and not
    # their libraries' preferences.
    listen 127.0.0.1:$httpsPort ssl;
    ssl_certificate $pki/server.pem;
    ssl_certificate_key $pki/server.key;
    ssl_protocols TLSv1.3;
    ssl_conf_command Ciphersuites TLS_AES_256_GCM_SHA384;
    root $work/www;
  }
}
CONF
"$nginx" -p "$n" -c "$n/nginx.conf" -e "$n/error.log" &
pids+=($!)
for ((i = 0; i < 100; i++)); do
  curl -sf -o /dev/null -r 0-0 "http://127.0.0.1:$httpPort/object.bin" &&
    curl -sf -o /dev/null -r 0-0 --cacert "$ca" "https://127.0.0.1:$httpsPort/object.bin" && break
  sleep 0.1
done
((i < 100)) || { echo "nginx did not start:" >&2; cat "$n/error.log" >&2; exit 1; }

# ---- downloads ----

out=$dest/object.bin
tools=(quenta aria2c curl)
# Every order of the three, in turn: each tool follows each other tool
# equally often. A run leaves the page cache and the free memory in a state
# that changes the next run's speed, so a fixed cycle would favour one tool.
orders=("quenta aria2c curl" "aria2c curl quenta" "curl quenta aria2c"
  "quenta curl aria2c" "curl aria2c quenta" "aria2c quenta curl")

out_complete() { [[ -f $out && $(stat -c %s "$out") -eq $size ]]; }
out_identical() { out_complete && cmp -s "$src" "$out"; }

download_cmd() {  # TOOL SCHEME URL → the command in $cmd
  local tool=$1 scheme=$2 url=$3
  case $tool in
    quenta) cmd=("$bench" download "$url" "$out" --part-size "$partSize" --concurrency "$concurrency" --size "$size") ;;
    aria2c)
      cmd=(aria2c -x4 -s4 -k20M --file-allocation=none --quiet=true --console-log-level=error --summary-interval=0
        --download-result=hide --allow-overwrite=true --auto-file-renaming=false -d "$dest" -o object.bin)
      [[ $scheme == https ]] && cmd+=("--ca-certificate=$ca")
      cmd+=("$url")
      ;;
    curl)
      cmd=(curl -sS --fail -o "$out")
      [[ $scheme == https ]] && cmd+=(--cacert "$ca")
      cmd+=("$url")
      ;;
  esac
}

export QUENTA_TEST_CA_FILE=$ca
for scheme in http https; do
  if [[ $scheme == http ]]; then url=http://127.0.0.1:$httpPort/object.bin; else url=https://127.0.0.1:$httpsPort/object.bin; fi
  echo "download over $scheme: $runs rounds of ${tools[*]}, each order in turn"
  for ((r = 1; r <= runs; r++)); do
    cat "$src" >/dev/null  # the object stays in the page cache
    for tool in ${orders[$(((r - 1) % ${#orders[@]}))]}; do
      rm -f "$out" "$out.aria2"
      sync -f "$dest"
      download_cmd "$tool" "$scheme" "$url"
      # The first round also compares the bytes, once per tool.
      check=out_complete
      ((r == 1)) && check=out_identical
      timed download "$scheme" "$r" "$tool" "$check" -- "${cmd[@]}"
    done
    rm -f "$out" "$out.aria2"
  done
done
unset QUENTA_TEST_CA_FILE

# ---- uploads to korvid-sim ----

cat >"$work/fixture.json" <<JSON
{"seed": 1,
 "accounts": [{"id": "acc-bench", "version": 2, "display_name": "Bench"}],
 "teams": [{"id": "team-bench", "account": "acc-bench", "name": "Bench"}],
 "projects": [{"id": "proj-bench", "team": "team-bench", "name": "Bench",
   "tree": {"id": "root-bench", "children": []}}],
 "users": [{"id": "bench", "email": "bench@example.test", "account": "acc-bench", "refresh_token": "rt-bench"}]}
JSON

# start_sim NAME PART_MIB: a simulator whose uploads have parts of PART_MIB;
# sets SIM_API_<NAME>, SIM_CA_<NAME>, SIM_TOKEN_<NAME>, SIM_DATA_<NAME>.
start_sim() {
  local name=$1 mib=$2 fifo ready dir=$work/sim-$1
  mkdir -p "$dir"
  fifo=$work/ready-$name
  mkfifo "$fifo"
  "$sim" --data-dir "$dir" --fixture "$work/fixture.json" --plain-storage --hash-delay-ms 0 \
    --part-size-mib "$mib" >"$fifo" 2>>"$work/tools.log" &
  pids+=($!)
  read -r ready <"$fifo"
  rm -f "$fifo"
  printf -v "SIM_API_$name" '%s' "$(jq -r .api_url <<<"$ready")"
  printf -v "SIM_CA_$name" '%s' "$(jq -r .ca_file <<<"$ready")"
  printf -v "SIM_TOKEN_$name" '%s' "$(jq -r '.users[0].access_token' "$(jq -r .credentials_file <<<"$ready")")"
  printf -v "SIM_DATA_$name" '%s' "$dir"
}

api() {  # NAME METHOD PATH [BODY]
  local a=SIM_API_$1 c=SIM_CA_$1 t=SIM_TOKEN_$1
  curl -sf --cacert "${!c}" -H "Authorization: ${!t}" -H 'Content-Type: application/json' -X "$2" \
    ${4:+-d "$4"} "${!a}$3"
}

# A new file asset of SIZE bytes; its id in $asset, its part addresses in $urls.
new_asset() {  # NAME LABEL
  local resp
  resp=$(api "$1" POST /v2/assets/root-bench/children "{\"name\":\"$2.bin\",\"type\":\"file\",\"filesize\":$size}")
  asset=$(jq -r .id <<<"$resp")
  urls=$work/urls.txt
  jq -r '.upload_urls[]' <<<"$resp" >"$urls"
}

# Waits until the simulator has put the upload together and hashed it (so
# that its work does not fall into the next run); true when the upload
# succeeded with the source's size.
upload_settled=0
settle_upload() {  # NAME
  local d=SIM_DATA_$1 record
  upload_settled=0
  for ((w = 0; w < 1200; w++)); do
    record=$(api "$1" GET "/v2/assets/$asset")
    if [[ $(jq -r '.upload_failed_at // empty' <<<"$record") != "" ]]; then break; fi
    if [[ $(jq -r '.checksums.xx_hash // empty' <<<"$record") != "" ]]; then upload_settled=1; break; fi
    sleep 0.1
  done
  rm -f "${!d}/uploads/$asset.bin"  # the assembled copy: not needed, 2 GiB each
}

start_sim q "$partMiB"
start_sim c $(((size - half + 1048575) / 1048576))

upload_ok() { return 0; }  # judged after the simulator settles
echo "upload: $upRuns rounds of quenta (${partMiB} MiB parts, $concurrency in flight) and curl -T (two PUTs of half the file, in turn)"
for ((r = 1; r <= upRuns; r++)); do
  cat "$src" "$src.half0" "$src.half1" >/dev/null
  for ((k = 0; k < 2; k++)); do
    if (((k + r) % 2 == 0)); then
      new_asset q "quenta-$r"
      if [[ $(wc -l <"$urls") -ne $(((size + partSize - 1) / partSize)) ]]; then
        echo "the simulator planned $(wc -l <"$urls") parts; expected parts of $partMiB MiB" >&2
        exit 1
      fi
      timed upload http "$r" quenta upload_ok -- "$bench" upload "$src" --urls-file "$urls" \
        --part-size "$partSize" --concurrency "$concurrency"
      settle_upload q
    else
      new_asset c "curl-$r"
      [[ $(wc -l <"$urls") -eq 2 ]] || { echo "the simulator planned $(wc -l <"$urls") parts, not 2" >&2; exit 1; }
      mapfile -t u <"$urls"
      timed upload http "$r" curl upload_ok -- curl -sS --fail -o /dev/null -o /dev/null \
        -T "$src.half0" "${u[0]}" -T "$src.half1" "${u[1]}"
      settle_upload c
    fi
    if ((!upload_settled)); then
      echo "  upload round $r: the simulator did not assemble the upload" >&2
      # Mark the sample just written as failed.
      sed -i '$ s/\t1$/\t0/' "$results"
    fi
  done
done

# ---- the table ----

awk -F'\t' -v size="$size" -v gib=$((1 << 30)) '
  NR == 1 || $8 != 1 { next }
  { key = $1 SUBSEP $2 SUBSEP $4
    wall[key] = wall[key] " " $5; cpu[key] = cpu[key] " " $6; rss[key] = rss[key] " " $7
    rw[$1 SUBSEP $2 SUBSEP $3 SUBSEP $4] = $5; rc[$1 SUBSEP $2 SUBSEP $3 SUBSEP $4] = $6
    rounds[$1 SUBSEP $2 SUBSEP $3] = 1; n[key]++ }
  function med(list,   a, k, i, j, t) {
    k = split(list, a, " ")
    for (i = 2; i <= k; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
    if (k == 0) return -1
    return (k % 2) ? a[(k + 1) / 2] : (a[k / 2] + a[k / 2 + 1]) / 2
  }
  # The median over rounds of A/B for field f (w: wall, c: CPU).
  function pratio(sec, sch, A, B, f,   r, list, x, y) {
    list = ""
    for (r = 1; r <= 1000; r++) {
      if (!((sec SUBSEP sch SUBSEP r) in rounds)) continue
      x = (f == "w") ? rw[sec SUBSEP sch SUBSEP r SUBSEP A] : rc[sec SUBSEP sch SUBSEP r SUBSEP A]
      y = (f == "w") ? rw[sec SUBSEP sch SUBSEP r SUBSEP B] : rc[sec SUBSEP sch SUBSEP r SUBSEP B]
      if (x != "" && y != "" && y > 0) list = list " " x / y
    }
    return med(list)
  }
  function verdict(v, limit) { return v < 0 ? "n/a" : (v <= limit ? "met" : "MISSED") }
  function row(sec, sch, t,   key, w, c) {
    key = sec SUBSEP sch SUBSEP t
    if (!(key in n)) { printf "%-8s %-5s %-7s %4s  (no successful run)\n", sec, sch, t, 0; return }
    w = med(wall[key]); c = med(cpu[key])
    printf "%-8s %-5s %-7s %4d %8.3f %7.2f %10.3f %9.1f\n", sec, sch, t, n[key], w, size / w / 1e9, \
      c / (size / gib), med(rss[key]) / 1024
    return
  }
  END {
    printf "%d MiB object, 127.0.0.1; medians over successful runs\n\n", size / 1048576
    printf "%-8s %-5s %-7s %4s %8s %7s %10s %9s\n", "", "", "tool", "runs", "wall s", "GB/s", "CPU s/GiB", "RSS MiB"
    split("http https", schemes, " ")
    for (s = 1; s <= 2; s++) for (t = 1; t <= 3; t++) row("download", schemes[s], (t == 1) ? "quenta" : (t == 2) ? "aria2c" : "curl")
    row("upload", "http", "quenta"); row("upload", "http", "curl")
    printf "\nratios (median of per-round ratios)   value  target   verdict\n"
    for (s = 1; s <= 2; s++) {
      sch = schemes[s]
      v = pratio("download", sch, "quenta", "aria2c", "w")
      printf "download %-5s wall quenta/aria2c     %6.3f  <= 0.90  %s\n", sch, v, verdict(v, 0.9)
      v = pratio("download", sch, "quenta", "curl", "w")
      printf "download %-5s wall quenta/curl       %6.3f  <= 1.00  %s\n", sch, v, verdict(v, 1.0)
      v = pratio("download", sch, "quenta", "curl", "c")
      printf "download %-5s CPU/GiB quenta/curl    %6.3f  <= 1.20  %s\n", sch, v, verdict(v, 1.2)
      key = "download" SUBSEP sch SUBSEP "quenta"
      v = (key in n) ? med(rss[key]) / 1024 : -1
      printf "download %-5s peak RSS quenta MiB  %7.1f  <= 120   %s\n", sch, v, verdict(v, 120)
    }
    v = pratio("upload", "http", "quenta", "curl", "w")
    printf "upload   http  wall quenta/curl       %6.3f  (curl: two PUTs of half the file, in turn)\n", v
    v = pratio("upload", "http", "quenta", "curl", "c")
    printf "upload   http  CPU quenta/curl        %6.3f\n", v
  }' "$results"
echo
echo "samples: $results"
