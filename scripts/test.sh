#!/usr/bin/env bash
# Sets up, builds and runs every test: the unit tests and the end-to-end
# tests against the real binary and a real redis-server.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
ctest --test-dir build --output-on-failure -j2 --timeout 600
