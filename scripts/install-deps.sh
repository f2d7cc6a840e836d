#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests, the fuzz targets and
# the benchmarks need. Safe to run again: it installs only what is missing and
# returns at once when everything is present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  ccache                       # compiler cache, shared by every clone on the machine
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  nlohmann-json3-dev libssl-dev libcurl4-openssl-dev
  duktape-dev libseccomp-dev   # proxy scripts: engine source and the sandbox
  squid                        # proxy tests (Basic, NTLM, Negotiate, https proxy)
  krb5-kdc krb5-admin-server krb5-user  # Negotiate proxy tests: a test realm's KDC, kadmin.local, kinit
  libxxhash-dev libre2-dev     # file hashing, path patterns
  libmagic-dev                 # content types of uploaded files
  libzip-dev                   # support bundles
  xxhash                       # the hashing benchmark's reference
  clang libclang-rt-14-dev   # libFuzzer targets
  libboost-dev libboost-system-dev  # Beast: the simulated service and the realtime client
  libcli11-dev                      # command lines of the programs
  curl jq                           # simulated-service benchmarks
  libpugixml-dev                    # storage error documents, edit lists
  nginx aria2 time                  # storage tests and the transfer benchmarks
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"

# The nginx package starts a system-wide server on port 80 where an init
# system runs; tests and benchmarks start their own on 127.0.0.1 instead.
# The Kerberos packages enable a system KDC and admin server, which end at
# once without a realm database; tests run their own realm on a free port
# with their own configuration, so neither is wanted running.
if command -v systemctl >/dev/null 2>&1; then
  for service in nginx krb5-kdc krb5-admin-server; do
    if systemctl is-enabled --quiet "$service" 2>/dev/null || systemctl is-active --quiet "$service" 2>/dev/null; then
      $SUDO systemctl disable --now "$service" >/dev/null 2>&1 || true
    fi
  done
fi
