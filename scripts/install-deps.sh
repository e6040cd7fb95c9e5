#!/usr/bin/env bash
# Installs every Debian package the build, the programs and the tests need. Idempotent; quiet when all is present.
set -euo pipefail

packages=(
  build-essential cmake pkg-config clang-format
  libglib2.0-dev
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev libgstrtspserver-1.0-dev
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
  gstreamer1.0-plugins-ugly gstreamer1.0-libav gstreamer1.0-rtsp
  libboost-dev libboost-system-dev libboost-regex-dev
  nlohmann-json3-dev libcxxopts-dev libcli11-dev zlib1g-dev libgtest-dev libgmock-dev libbenchmark-dev
  ffmpeg nginx libnginx-mod-rtmp srt-tools curl
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
# The nginx package starts a system-wide server on port 80; the tests run their own instances.
if command -v systemctl >/dev/null 2>&1; then $sudo systemctl disable --now nginx >/dev/null 2>&1 || true; fi
$sudo service nginx stop >/dev/null 2>&1 || true
