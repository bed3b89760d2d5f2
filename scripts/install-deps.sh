#!/usr/bin/env bash
# Installs the Debian 12 packages that building and testing need.
# A no-op when every package is already present; needs root otherwise.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  clang-14 libclang-rt-14-dev clang-format-14
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libboost1.81-dev libssl-dev openssl libre2-dev libfmt-dev
  libcli11-dev libhowardhinnant-date-dev tzdata libsimdjson-dev
  tinyproxy microsocks util-linux
)
command -v npm >/dev/null 2>&1 || packages+=(npm)  # the MCP clients of the end-to-end tests

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
