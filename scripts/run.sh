#!/usr/bin/env bash
# Sets up, builds and runs the demo: a worker on a throwaway local Redis with
# the example application in examples/, processing a batch of real tasks.
# Pass --redis-url URL (or set NESKO_REDIS_URL) to use an existing Redis.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
exec /usr/bin/python3 examples/run_demo.py --worker build/worker/nesko-worker "$@"
