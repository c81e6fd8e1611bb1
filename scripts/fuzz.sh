#!/usr/bin/env bash
# Builds the libFuzzer targets (worker/fuzz) with clang-14 into build-fuzz/
# and runs them one after another, each for a bounded time, over its
# committed seed corpus (worker/fuzz/corpus/<target>) and what earlier runs
# found (build-fuzz/fuzz-work/<target>/corpus, kept between runs).
#
# Exits 1 when any target found an input that crashes, trips a sanitizer or
# breaks a property; that input is in build-fuzz/fuzz-work/<target>/findings/
# and the command replaying it is printed. A finding belongs in the seed
# corpus and in a unit test once fixed (worker/fuzz/README.md).
#
# Usage: scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]
#   SECONDS_PER_TARGET  default 60; TARGET  default every directory of
#   worker/fuzz/corpus (resp_reader envelope json cpu_lines redis_url
#   log_filter)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
if [[ ! $seconds =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]" >&2
  exit 2
fi
shift || true
targets=("$@")
if ((${#targets[@]} == 0)); then
  for d in worker/fuzz/corpus/*/; do targets+=("$(basename "$d")"); done
fi

scripts/setup.sh --no-build --fuzz
cmake -S . -B build-fuzz -G Ninja -DNESKO_FUZZ=ON -DNESKO_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
nice -n 19 cmake --build build-fuzz -j 2
# What was built: the commit, and whether sources under worker/ differed.
built=$(git rev-parse --short HEAD 2>/dev/null || echo '?')
if [[ -n $(git status --porcelain -- worker 2>/dev/null) ]]; then built+=" with uncommitted changes in worker/"; fi

# Leaks are findings too; UBSan stops at the first report (built with
# -fno-sanitize-recover).
# Freed memory stays with the allocator: returning it to the kernel
# (madvise) stalled single runs past the time-out on a loaded machine.
export ASAN_OPTIONS=detect_leaks=1:allocator_release_to_os_interval_ms=-1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

failed=()
summary=()
for t in "${targets[@]}"; do
  bin=build-fuzz/worker/fuzz/fuzz_$t
  if [[ ! -x $bin || ! -d worker/fuzz/corpus/$t ]]; then
    echo "fuzz: no target $t" >&2
    exit 2
  fi
  work=build-fuzz/fuzz-work/$t
  mkdir -p "$work/corpus" "$work/findings"
  args=(-max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
        -artifact_prefix="$work/findings/")
  if [[ -f worker/fuzz/dict/$t.dict ]]; then args+=(-dict="worker/fuzz/dict/$t.dict"); fi

  echo "fuzz: $t for ${seconds}s (log: $work/log)"
  status=0
  nice -n 19 "$bin" "${args[@]}" "$work/corpus" "worker/fuzz/corpus/$t" >"$work/log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -n 1)
  if ((status == 0)); then
    summary+=("$t: ${runs:-?} executions in ${seconds}s, no finding")
  else
    failed+=("$t")
    summary+=("$t: FINDING (exit $status) after ${runs:-?} executions")
    echo "fuzz: $t found a problem; the end of its log:" >&2
    tail -n 40 "$work/log" >&2
    for f in "$work"/findings/*; do
      [[ -e $f ]] && echo "fuzz: replay with: $bin $f" >&2
    done
  fi
done

echo "fuzz: summary, built from $built"
printf '  %s\n' "${summary[@]}"
if ((${#failed[@]})); then
  echo "fuzz: findings in ${failed[*]}" >&2
  exit 1
fi
