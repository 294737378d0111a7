#!/usr/bin/env bash
# The system test: the armhf package on an emulated gateway. Builds the
# armhf package (scripts/package-test.sh --arch armhf, lintian included),
# the hub simulator for armhf and the pack simulator for this machine, makes
# or reuses the gateway's image (scripts/gateway-image.sh), boots it with
# qemu-system-arm (systemd as PID 1, -nic none: no network device) and runs the checks
# of tests/system/gateway_test.py: install with apt from the file, the unit
# and its confinement, zelmorctl, kill -9, the watchdog, stop, reboot, an
# unreadable configuration, a stop with 86 batteries, upgrade and purge.
#
#   scripts/gateway-test.sh                      everything
#   scripts/gateway-test.sh -- --only c_kill9    the install and some checks only
#
# Making the image needs root (scripts/gateway-image.sh says so when it is
# not cached). The run's files (console log, journal on failure, simulator
# logs) are in build-gateway/. JOBS: jobs at once for the builds (default:
# every core).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
. scripts/lib.sh
[ "${1:-}" = "--" ] && shift
started=$(date +%s)
stamp() { echo "gateway-test: $1 after $(( $(date +%s) - started )) s"; }

bash scripts/setup.sh qemu-system-arm qemu-utils e2fsprogs python3

# The package, and the simulators: the hub's for the guest, the packs' here.
bash scripts/package-test.sh --arch armhf --keep
deb=$(ls -t build-deb/zelmord_*_armhf.deb | head -n 1)
bash scripts/cross-armhf.sh --build-only --target zelmor-hubsim
cmake -S . -B build -DZELMOR_WERROR=ON >/dev/null
cmake --build build --target zelmor-packsim -j"$JOBS"
stamp "package and simulators built"

bash scripts/gateway-image.sh
stamp "image ready"

run="$top/build-gateway"
rm -rf "$run"
mkdir -p "$run"
# A newer build of the same package, for the upgrade: its version raised.
version=$(dpkg-deb -f "$deb" Version)
dpkg-deb -R "$deb" "$run/newer"
sed -i "s/^Version: .*/Version: $version+rebuild1/" "$run/newer/DEBIAN/control"
dpkg-deb -b "$run/newer" "$run/zelmord_${version}+rebuild1_armhf.deb" >/dev/null
rm -rf "$run/newer"

status=0
python3 tests/system/gateway_test.py --image "${ZELMOR_GATEWAY_CACHE:-/var/cache/zelmord-gateway}" \
    --deb "$deb" --deb-newer "$run/zelmord_${version}+rebuild1_armhf.deb" \
    --hubsim build-armhf/bin/zelmor-hubsim --packsim build/bin/zelmor-packsim \
    --run "$run/run" "$@" || status=$?
stamp "checks done"
exit "$status"
