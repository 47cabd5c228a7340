#!/usr/bin/env bash
# Installs what is missing (Debian packages, npm packages), builds everything and runs every test.
#   scripts/test.sh                 plain build in build/
#   TIDEWELL_SANITIZE=address scripts/test.sh   (or thread) sanitizer build in build-<kind>/
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(build-essential cmake ninja-build pkg-config libcurl4-openssl-dev libssl-dev zlib1g-dev
  libevent-dev libsqlite3-dev libsqlitecpp-dev libcpprest-dev nlohmann-json3-dev libfmt-dev
  libeasyloggingpp-dev libboost-dev libgtest-dev libgmock-dev libcpp-httplib-dev libicu-dev
  nodejs npm curl)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# npm and nodejs may come from elsewhere; only ask apt for them when the commands are absent.
if command -v node >/dev/null; then missing=("${missing[@]/nodejs}"); fi
if command -v npm >/dev/null; then missing=("${missing[@]/npm}"); fi
read -r -a missing <<<"${missing[*]}"
if ((${#missing[@]})); then
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ -f package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi

sanitize="${TIDEWELL_SANITIZE:-}"
build_dir="build${sanitize:+-$sanitize}"
jobs="$(nproc)"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTIDEWELL_SANITIZE="$sanitize"
cmake --build "$build_dir" -j "$jobs"

export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1}"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" ${TIDEWELL_CTEST_ARGS:-}

if compgen -G "tests/js/*.test.*js" >/dev/null; then
  if [ -n "$sanitize" ]; then
    # A sanitized module cannot be loaded into an uninstrumented node.
    echo "JavaScript tests skipped in the $sanitize build"
  else
    # --test-force-exit: a live TransferManager keeps node's loop alive by design.
    TIDEWELL_BUILD_DIR="$PWD/$build_dir" node --test --test-force-exit tests/js/
  fi
fi
