#!/usr/bin/env bash
# Installs what is missing (Debian packages, npm packages), builds everything and runs every test.
#   scripts/test.sh                 plain build in build/
#   TIDEWELL_SANITIZE=address scripts/test.sh   (or thread) sanitizer build in build-<kind>/
set -euo pipefail
cd "$(dirname "$0")/.."

# Debian and npm packages.
source scripts/setup.sh

sanitize="${TIDEWELL_SANITIZE:-}"
build_dir="build${sanitize:+-$sanitize}"
jobs="$(nproc)"
read -r -a ctest_args <<<"${TIDEWELL_CTEST_ARGS:-}"
# A run that selects tests by label (-L / -LE) builds only the suites it runs.
labels="" exclude_labels=""
for ((i = 0; i + 1 < ${#ctest_args[@]}; i++)); do
  case "${ctest_args[i]}" in
    -L | --label-regex) labels="${ctest_args[i + 1]}" ;;
    -LE | --label-exclude) exclude_labels="${ctest_args[i + 1]}" ;;
  esac
done
# Sanitizer builds leave the benchmarks out: they measure the plain build only. The thread build
# leaves the Node module out: node cannot load the sanitizer runtime, so its suites do not run there.
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTIDEWELL_SANITIZE="$sanitize" \
  -DTIDEWELL_BUILD_BENCH="$([ -n "$sanitize" ] && echo OFF || echo ON)" \
  -DTIDEWELL_BUILD_MODULE="$([ "$sanitize" = thread ] && echo OFF || echo ON)" \
  -DTIDEWELL_TEST_LABELS="$labels" -DTIDEWELL_TEST_EXCLUDE_LABELS="$exclude_labels"
cmake --build "$build_dir" -j "$jobs"

export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1}"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" "${ctest_args[@]}"

if compgen -G "tests/js/*.test.*js" >/dev/null; then
  # One folder holds every temp folder of the JavaScript run; it goes on every way out.
  TIDEWELL_JS_RUN_DIR="$(mktemp -d "${TMPDIR:-/tmp}/tidewell-js-run-XXXXXX")"
  export TIDEWELL_JS_RUN_DIR
  trap 'rm -rf "$TIDEWELL_JS_RUN_DIR"' EXIT
  # --test-force-exit: a live TransferManager keeps node's loop alive by design.
  if [ "$sanitize" = "thread" ]; then
    echo "JavaScript tests skipped in the thread build (node cannot load the sanitizer runtime)"
  elif [ "$sanitize" = "address" ]; then
    # The sanitizer runtimes go first into the uninstrumented node; node's own exit-time leaks
    # are not ours.
    LD_PRELOAD="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libubsan.so)" \
      ASAN_OPTIONS=detect_leaks=0 TIDEWELL_BUILD_DIR="$PWD/$build_dir" node --test --test-force-exit tests/js/
  else
    TIDEWELL_BUILD_DIR="$PWD/$build_dir" node --test --test-force-exit tests/js/
  fi
fi
