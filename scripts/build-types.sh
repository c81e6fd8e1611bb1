#!/usr/bin/env bash
# Builds the build types a user or packager picks besides the test build
# (RelWithDebInfo, scripts/test.sh): Debug and Release, every target, with
# warnings as errors, and checks each binary starts. A compiler that warns
# only at -O3 or -O0 shows up here, not in a user's build.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --no-build
for type in Debug Release; do
  dir=build-${type,,}
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DNESKO_WERROR=ON >/dev/null
  cmake --build "$dir"
  "$dir/worker/nesko-worker" --version
done
