#!/bin/sh
# Installs the peer that bench_files runs beside the facade (a Debian package).
set -e
command -v rclone >/dev/null 2>&1 && exit 0
apt-get update -qq
apt-get install -y -qq rclone
