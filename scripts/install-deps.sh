#!/usr/bin/env bash
# Installs every package the program, its tests and its benchmarks need (Debian 12, as root).
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends \
  build-essential cmake ninja-build pkg-config git lld \
  qt6-base-dev qt6-multimedia-dev libqt6sql6-sqlite libqt6opengl6-dev qt6-qpa-plugins \
  libavformat-dev libavcodec-dev libavdevice-dev libavfilter-dev libswscale-dev \
  libswresample-dev libavutil-dev ffmpeg \
  xvfb xauth x11-utils xdotool imagemagick fonts-dejavu-core \
  nginx libnginx-mod-rtmp pulseaudio pulseaudio-utils \
  dpkg-dev file desktop-file-utils systemd postgresql libqt6sql6-psql \
  srt-tools python3 python3-gi gir1.2-gst-rtsp-server-1.0 gstreamer1.0-plugins-good \
  libcpp-httplib-dev libsodium-dev chromium chromium-driver python3-selenium openssl curl \
  espeak-ng sox qt6-translations-l10n \
  >/dev/null
