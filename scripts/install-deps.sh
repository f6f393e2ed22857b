#!/usr/bin/env bash
# Installs the Debian packages that building and testing the agent needs, when any is missing.
set -euo pipefail

packages=(
    cmake g++ make pkg-config
    qtbase5-dev qtbase5-dev-tools libqt5websockets5-dev qtwebengine5-dev
    libprotobuf-dev protobuf-compiler
    libcrypto++-dev rapidjson-dev
    libxcb1-dev libxcb-xtest0-dev
    xvfb xauth xdg-utils openbox jq
    clang libclang-rt-14-dev
    libssl-dev
)

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$package")
    fi
done

if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
