#!/usr/bin/env bash
# Installs what building, testing and the demo need on a Debian 12 machine.
# Packages already present are skipped; the others are installed with
# apt-get, which needs root (or sudo). Further package names given as
# arguments are installed too (the bench's).
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

packages=(build-essential cmake pkg-config liblog4cpp5-dev libjansson-dev libxml2-dev
          libgtest-dev libgmock-dev libsystemd-dev tmux clang libclang-rt-14-dev
          pandoc groff-base "$@")
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    SUDO=""
    if [ "$(id -u)" -ne 0 ]; then
        command -v sudo >/dev/null ||
            require_root "it installs packages with apt-get: ${missing[*]}"
        SUDO="sudo"
    fi
    echo "Installing: ${missing[*]}"
    $SUDO apt-get -o DPkg::Lock::Timeout=600 update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -qq "${missing[@]}" >/dev/null
fi
