#!/usr/bin/env bash
# Installs every Debian package nesko-worker needs (idempotent,
# non-interactive, waits for a held dpkg lock) and builds into build/.
# Usage: scripts/setup.sh [--no-build] [--fuzz] [--package]
#   --fuzz also installs clang and its libFuzzer runtime (scripts/fuzz.sh);
#   --package what building and checking the Debian package needs
#   (dpkg-shlibdeps, file, lintian: scripts/package.sh, scripts/install-test.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache
  libboost1.81-dev libhiredis-dev libssl-dev libpython3.11-dev python3-dev
  libcli11-dev rapidjson-dev libfmt-dev libjemalloc-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  redis-server python3-redis python3-pytest python3-uvloop
  python3-pip python3-venv python3-setuptools python3-wheel python3-yaml
  chromium chromium-driver python3-selenium
)
if [[ " $* " == *" --fuzz "* ]]; then
  PACKAGES+=(clang-14 libclang-rt-14-dev)
fi
if [[ " $* " == *" --package "* ]]; then
  PACKAGES+=(dpkg-dev file lintian)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=()
  if [[ $(id -u) -ne 0 ]]; then SUDO=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  APT_OPTS=(-o DPkg::Lock::Timeout=600 -o Acquire::Retries=3)
  for attempt in 1 2 3; do
    if "${SUDO[@]}" apt-get "${APT_OPTS[@]}" update -qq &&
       "${SUDO[@]}" apt-get "${APT_OPTS[@]}" install -y -qq --no-install-recommends "${missing[@]}"; then
      break
    fi
    if [[ $attempt -eq 3 ]]; then
      echo "setup: apt-get failed three times" >&2
      exit 1
    fi
    sleep 5
  done
fi

if [[ " $* " != *" --no-build "* ]]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNESKO_WERROR=ON -DNESKO_TEST_HOOKS=ON >/dev/null
  cmake --build build
fi
