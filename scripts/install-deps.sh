#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need; with "packaging", also those
# that making and checking the Debian packages needs (scripts/package.sh).
# As root it runs apt-get; otherwise it prints the line to run and stops.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang-format git
  qtbase5-dev qtbase5-dev-tools
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libcli11-dev
  xvfb xdotool x11-utils imagemagick fonts-liberation
  python3 python3-matplotlib tshark aravis-tools aravis-tools-cli clang libclang-rt-14-dev nftables
  iproute2 util-linux vde2
  libpng-dev libpugixml-dev libzip-dev libssl-dev libxml2-utils
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-tools
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-plugins-ugly
  gstreamer1.0-libav
  help2man bash-completion linux-perf
)
if [ "${1:-}" = packaging ]; then
  packages+=(debhelper dpkg-dev fakeroot lintian)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages. Install them as root with:" >&2
  echo "  apt-get update && apt-get install -y ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
