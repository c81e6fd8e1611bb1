#!/usr/bin/env bash
# Builds the build types a user or packager picks besides the test build
# (RelWithDebInfo, scripts/test.sh): Debug and Release, with warnings as
# errors, and checks each binary starts. A warning g++ gives only at -O3 or
# -O0 shows up here, not in a user's build.
#
# Usage: scripts/build-types.sh [--all]
#   the worker binary and everything it links (what CI builds); --all builds
#   every target, the tests too (about three times as long).
set -euo pipefail
cd "$(dirname "$0")/.."
target=(--target nesko-worker)
[[ ${1:-} == --all ]] && target=()
scripts/setup.sh --no-build
for type in Debug Release; do
  dir=build-${type,,}
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DNESKO_WERROR=ON >/dev/null
  cmake --build "$dir" "${target[@]}"
  "$dir/worker/nesko-worker" --version
done
