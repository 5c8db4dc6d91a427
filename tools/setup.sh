#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Corvale need.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  build-essential cmake pkg-config ccache git curl ca-certificates iproute2 procps patch
  juce-modules-source
  libcurl4-openssl-dev
  libcpp-httplib-dev libmicrohttpd-dev nlohmann-json3-dev libssl-dev libbluetooth-dev
  libopus-dev libsamplerate0-dev libqrcodegencpp-dev libglib2.0-dev
  libgtest-dev libgmock-dev
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev libnice-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-nice gstreamer1.0-tools
  python3 python3-aiortc
  xvfb xauth x11-apps netpbm zbar-tools
  dbus-daemon gsettings-desktop-schemas
  fonts-open-sans fonts-dejavu-core
  unicode-data
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
  exit 0
fi

echo "setup: installing ${#missing[@]} packages"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
