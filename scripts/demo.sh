#!/usr/bin/env bash
# The main job: a folder goes up to a fake of the service through the Node module and comes back.
#   scripts/demo.sh [FOLDER]
# Without FOLDER a tree of a few hundred files of mixed sizes is generated. Sets everything up
# first (Debian and npm packages, the build), as scripts/test.sh does. The fake service runs on
# 127.0.0.1 and is stopped on every way out. Exit status 0 only when the copy is identical.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -gt 1 ]; then
  echo "usage: scripts/demo.sh [FOLDER]" >&2
  exit 2
fi
if [ $# -eq 1 ] && [ ! -d "$1" ]; then
  echo "demo: $1 is not a folder" >&2
  exit 2
fi

source scripts/setup.sh

build_dir="build"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir" -j "$(nproc)" --target tidewell_module fake_service

service_pid=""
service_out="$(mktemp)"
stop_service() {
  if [ -n "$service_pid" ] && kill -0 "$service_pid" 2>/dev/null; then
    kill -TERM "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  rm -f "$service_out"
}
trap stop_service EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

"$build_dir/fake_service" --no-record >"$service_out" &
service_pid=$!
port=""
for _ in $(seq 1 100); do
  port="$(head -n 1 "$service_out" 2>/dev/null || true)"
  [ -n "$port" ] && break
  kill -0 "$service_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "demo: the fake service did not start" >&2
  exit 1
fi
echo "fake service on http://127.0.0.1:$port"

TIDEWELL_BUILD_DIR="$PWD/$build_dir" node scripts/demo.js "http://127.0.0.1:$port" "$@"
