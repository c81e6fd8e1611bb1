#!/usr/bin/env bash
# Builds the Debian package: a Release build of the worker (warnings as
# errors) in build-release/ (the directory scripts/build-types.sh uses, so
# either reuses the other's objects), then CPack's DEB generator. Prints the
# path of the .deb on its last line.
#
# Usage: scripts/package.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-release}

scripts/setup.sh --no-build --package

# Installing must not build every target (the unit tests): only the worker
# goes into the package, and it is built explicitly below.
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNESKO_WERROR=ON \
  -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >/dev/null
nice -n 10 cmake --build "$dir" --target nesko-worker
"$dir/worker/nesko-worker" --version

rm -f "$dir"/nesko-worker_*.deb
(cd "$dir" && cpack -G DEB >cpack.log 2>&1) || { cat "$dir/cpack.log" >&2; echo "package: cpack failed" >&2; exit 1; }
debs=("$dir"/nesko-worker_*.deb)
if [[ ${#debs[@]} -ne 1 || ! -f ${debs[0]} ]]; then
  echo "package: expected one nesko-worker_*.deb in $dir, found: ${debs[*]}" >&2
  exit 1
fi
dpkg-deb --info "${debs[0]}" | sed -n 's/^ \(Version\|Depends\|Installed-Size\):/package: \1:/p'
realpath "${debs[0]}"
