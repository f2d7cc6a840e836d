#!/usr/bin/env bash
# The demo: the quenta driver starts quenta-worker as the desktop app does
# (a fresh key on descriptor 3, signed lines on standard input), sends
# "wakeup" and shows the answer.
set -euo pipefail
build=${1:-build/default}
"$build/tools/quenta/quenta" --worker "$build/src/worker/quenta-worker" wakeup 1.0.0
