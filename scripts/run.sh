#!/usr/bin/env bash
# Sets up, builds and runs nesko-worker.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# The worker run is not wired end to end yet: show the execution plan this
# host would get.
exec build/worker/nesko-worker --print-plan "$@"
