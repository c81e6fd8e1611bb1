#!/usr/bin/env bash
# The end-to-end benchmarks in one command: builds a Release nesko-worker and
# the micro-benchmarks into build-bench/, starts a private redis-server and
# measures drain throughput (as ratios to the Redis floor measured in the same
# run), CPU per task, low-load latency, worker memory and the micro-benchmarks.
# Prints one table and appends it to bench/RESULTS.md.
#
#   bench/run.sh              full settings (drains of about 7 s, 5 repetitions; ~15 min)
#   bench/run.sh --quick      short runs while developing (a few minutes)
#   bench/run.sh --profile    perf profile of one sync no-op drain at default settings
#   bench/run.sh --help       every option of bench/harness.py
#   bench/run.sh --cpu        the cpu lane's drains instead (bench/cpu.py; ~5 min, --quick too)
#
# Environment: NESKO_BENCH_BUILD (build directory, default build-bench),
# NESKO_BENCH_JOBS (ninja -j, default 1: the machine is usually shared),
# NESKO_BENCH_NICE (niceness of the build, default 10; the measurements
# themselves run at normal priority).
# The Redis floor comes from ../shared/bench/redis-floor/run.sh beside the
# clone (NESKO_BENCH_FLOOR names another copy); without it the figures are
# given without ratios.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${NESKO_BENCH_BUILD:-$root/build-bench}
jobs=${NESKO_BENCH_JOBS:-1}
niceness=${NESKO_BENCH_NICE:-10}

for a in "$@"; do
  case $a in
    -h|--help) exec /usr/bin/python3 bench/harness.py --help ;;
  esac
done

# Build prerequisites, the Redis server and client (installs only what is missing).
scripts/setup.sh --no-build

for a in "$@"; do
  if [[ $a == --profile ]] && ! command -v perf >/dev/null; then
    echo "bench: installing linux-perf for --profile"
    SUDO=(); [[ $(id -u) -ne 0 ]] && SUDO=(sudo)
    "${SUDO[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends linux-perf
  fi
done

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNESKO_BENCH=ON -DNESKO_WERROR=ON >/dev/null
nice -n "$niceness" ninja -C "$build" -j "$jobs" nesko-worker micro_log micro_pyrt micro_envelope

if [[ ${1:-} == --cpu ]]; then
  shift
  exec /usr/bin/python3 bench/cpu.py --build-dir "$build" "$@"
fi
exec /usr/bin/python3 bench/harness.py --build-dir "$build" "$@"
