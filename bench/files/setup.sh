#!/bin/sh
# Installs the peers that bench_files runs beside the facade (Debian packages): rclone for the
# download, curl for the upload.
set -e
missing=""
command -v rclone >/dev/null 2>&1 || missing="$missing rclone"
command -v curl >/dev/null 2>&1 || missing="$missing curl"
[ -z "$missing" ] && exit 0
apt-get update -qq
apt-get install -y -qq $missing
