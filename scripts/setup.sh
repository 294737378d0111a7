#!/usr/bin/env bash
# Installs what building, testing and the demo need on a Debian 12 machine.
# Packages already present are skipped; the others are installed with
# apt-get, which needs root (or sudo). Further package names given as
# arguments are installed too (the bench's).
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# install_missing [APT-GET OPTION...] -- PACKAGE...: installs the packages that are
# missing; `missing` lists them afterwards (empty when none was).
install_missing() {
    local options=()
    while [ "$1" != "--" ]; do
        options+=("$1")
        shift
    done
    shift
    missing=()
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -gt 0 ] || return 0
    SUDO=""
    if [ "$(id -u)" -ne 0 ]; then
        command -v sudo >/dev/null ||
            require_root "it installs packages with apt-get: ${missing[*]}"
        SUDO="sudo"
    fi
    echo "Installing: ${missing[*]}"
    $SUDO apt-get -o DPkg::Lock::Timeout=600 update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
        ${options[@]+"${options[@]}"} "${missing[@]}" >/dev/null
}

install_missing -- build-essential cmake pkg-config liblog4cpp5-dev libjansson-dev libxml2-dev \
    libgtest-dev libgmock-dev tmux clang libclang-rt-14-dev \
    pandoc groff-base "$@"

# The metrics file's tests: promtool (package prometheus) and node-exporter,
# without what they recommend. Their packages start the services where they
# can; without systemd (a container, CI) an init script may have started
# them, listening on 9090 and 9100: they are stopped again, as the tests
# start node-exporter themselves on a free port.
install_missing --no-install-recommends -- prometheus prometheus-node-exporter
if [ ${#missing[@]} -gt 0 ] && [ ! -d /run/systemd/system ]; then
    for s in "${missing[@]}"; do
        if [ -x "/etc/init.d/$s" ]; then
            $SUDO "/etc/init.d/$s" stop >/dev/null 2>&1 || true
        fi
    done
    if command -v ss >/dev/null && ss -Hltn '( sport = :9090 or sport = :9100 )' | grep -q .; then
        echo "setup: something still listens on port 9090 or 9100 after installing ${missing[*]}" >&2
    fi
fi
