#!/usr/bin/env bash
# Checks a build's shipped programs for the test hooks: the environment
# variables that redirect the service addresses and trust another CA, the
# test commands, the sandbox probe. A release build must hold none of them
# (exit 1 naming what it found); with --hooked, a test build must hold
# them, which shows that the check can see them at all.
#
#   scripts/check-release.sh [--hooked] BUILD_DIR
set -euo pipefail

want_hooks=0
if [ "${1:-}" = "--hooked" ]; then
  want_hooks=1
  shift
fi
build=${1:?usage: check-release.sh [--hooked] BUILD_DIR}

pattern='QUENTA_TEST_|HOSTBRIDGE_TEST_|test-inspect|test-add-jobs|test-api-get|--sandbox-probe'
programs=(
  src/worker/quenta-worker
  src/worker/quenta-pac
  tools/sidebar-pin/SidebarPin
  tools/host-bridge/libHostBridge.so
)

status=0
for program in "${programs[@]}"; do
  path="$build/$program"
  if [ ! -f "$path" ]; then
    echo "check-release: $path is missing" >&2
    exit 2
  fi
  found=$(strings -a "$path" | grep -E -o "$pattern" | sort -u || true)
  if [ "$want_hooks" = 0 ] && [ -n "$found" ]; then
    echo "check-release: $path holds test hooks: $(echo "$found" | tr '\n' ' ')" >&2
    status=1
  fi
  if [ "$want_hooks" = 1 ] && [ "$program" = src/worker/quenta-worker ] && [ -z "$found" ]; then
    echo "check-release: $path holds no test hooks although it was built with them" >&2
    status=1
  fi
done
[ "$status" = 0 ] && echo "check-release: $build: $([ "$want_hooks" = 1 ] && echo "test hooks present, as built" || echo "no test hooks")"
exit "$status"
