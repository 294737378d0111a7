#!/usr/bin/env bash
# Installs what building, testing and the demo need on a Debian 12 machine.
# Run as root (or with sudo available). Packages already present are skipped.
# Further package names given as arguments are installed too (the bench's).
set -euo pipefail

packages=(build-essential cmake pkg-config liblog4cpp5-dev libjansson-dev libxml2-dev
          libgtest-dev libgmock-dev libsystemd-dev tmux clang libclang-rt-14-dev "$@")
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO="sudo"
    echo "Installing: ${missing[*]}"
    $SUDO apt-get -o DPkg::Lock::Timeout=600 update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -qq "${missing[@]}" >/dev/null
fi
