#!/usr/bin/env bash
# Builds the Debian package the way a release does (dpkg-buildpackage -us -uc
# -b, tests left out), fails on any lintian error, unpacks the package into a
# throw-away root with dpkg -x and checks what a gateway gets: the installed
# zelmord runs (--version, and with the installed configuration), the
# configuration is a conffile naming every key the daemon reads, the unit
# passes systemd-analyze verify, and the man pages and examples are there.
#   scripts/package-test.sh                     build in a temporary directory, then remove it
#   scripts/package-test.sh --keep              leave the .deb in build-deb/
#   scripts/package-test.sh --arch armhf [--keep]
#       the gateway's package, cross-built against the sysroot of
#       scripts/cross-armhf.sh; its programs run under qemu-user here, and its
#       files must be those of the native package when build-deb/ holds one
# JOBS: jobs at once for the package's build (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
src=$(pwd)
. scripts/lib.sh
keep=""
arch=""
while [ $# -gt 0 ]; do
    case "$1" in
        --keep) keep=1 ;;
        --arch) [ $# -ge 2 ] || usage "--arch needs an architecture"; arch="$2"; shift ;;
        *) usage "unknown argument \"$1\"" ;;
    esac
    shift
done
native=$(dpkg --print-architecture)
[ "$arch" = "$native" ] && arch=""
[ -z "$arch" ] || [ "$arch" = armhf ] || { echo "package-test: only armhf is cross-built" >&2; exit 2; }

# The package's Build-Depends, its checks, and systemd-analyze for the unit.
bash scripts/setup.sh debhelper dpkg-dev fakeroot lintian pandoc systemd man-db file
run=()
buildpackage=(dpkg-buildpackage -us -uc -b)
if [ "$arch" = armhf ]; then
    bash scripts/cross-armhf.sh --sysroot-only
    export ZELMOR_ARMHF_SYSROOT="$src/build-armhf-sysroot"
    # The cross build's own Build-Depends are the sysroot's: -d.
    buildpackage=(dpkg-buildpackage -aarmhf -d -us -uc -b)
    run=(qemu-arm-static -L "$ZELMOR_ARMHF_SYSROOT")
fi

work=$(mktemp -d /tmp/zelmord-package.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "package-test: $*" >&2; exit 1; }

# The sources as they are (tracked and new files, no build trees), so that
# dpkg-buildpackage writes nothing into this tree or beside it.
mkdir "$work/zelmord"
git ls-files -z --cached --others --exclude-standard |
    tar --null -T - --ignore-failed-read -cf - | tar -xf - -C "$work/zelmord"

echo "package-test: dpkg-buildpackage (log in $work/build.log)"
if ! (cd "$work/zelmord" &&
      DEB_BUILD_OPTIONS="nocheck parallel=$JOBS" "${buildpackage[@]}") >"$work/build.log" 2>&1; then
    tail -n 60 "$work/build.log"
    fail "dpkg-buildpackage failed"
fi
deb=$(ls "$work"/zelmord_*.deb)
echo "package-test: built $(basename "$deb")"
if [ "$arch" = armhf ]; then
    dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/sbin/zelmord >"$work/zelmord.bin"
    kind=$(file -b "$work/zelmord.bin")
    case "$kind" in *"ARM, EABI5"*) ;; *) fail "its zelmord is not an ARM program: $kind" ;; esac
    echo "package-test: zelmord: $kind"
    rm -f "$work/zelmord.bin"
fi

echo "package-test: lintian"
lintian --fail-on error --tag-display-limit 0 "$deb" || fail "lintian reports errors"

root="$work/root"
dpkg -x "$deb" "$root"
dpkg-deb -e "$deb" "$work/control"

for f in usr/sbin/zelmord etc/zelmord/zelmord.conf lib/systemd/system/zelmord.service \
         usr/lib/sysusers.d/zelmord.conf lib/udev/rules.d/60-zelmord.rules \
         usr/share/man/man8/zelmord.8.gz usr/share/man/man5/zelmord.conf.5.gz \
         usr/share/doc/zelmord/examples/serialconf.xml usr/share/doc/zelmord/examples/battery.xml \
         usr/share/doc/zelmord/configuration.md usr/share/doc/zelmord/service.md \
         usr/share/doc/zelmord/copyright; do
    # dh_compress gzips the longer docs
    [ -e "$root/$f" ] || [ -e "$root/$f.gz" ] || fail "missing in the package: /$f"
done
if [ -d "$src/tools/zelmorctl" ]; then
    for f in usr/bin/zelmorctl usr/share/man/man1/zelmorctl.1.gz usr/share/doc/zelmord/troubleshooting.md; do
        [ -e "$root/$f" ] || [ -e "$root/$f.gz" ] || fail "missing in the package: /$f"
    done
fi
for f in usr/bin/zelmor-hubsim usr/bin/zelmor-packsim usr/bin/zelmor-boardview; do
    [ ! -e "$root/$f" ] || fail "a simulator is in the package: /$f"
done
grep -qx /etc/zelmord/zelmord.conf "$work/control/conffiles" || fail "/etc/zelmord/zelmord.conf is not a conffile"
grep -q "adduser --system" "$work/control/postinst" || fail "postinst does not create the system user"

# The installed program: its version is the package's.
version=$(dpkg-deb -f "$deb" Version)
out=$("${run[@]}" "$root/usr/sbin/zelmord" --version)
case "$out" in
    "zelmord $version (built "*) ;;
    *) fail "zelmord --version says \"$out\", the package is $version" ;;
esac
echo "package-test: $out"

# Every key the daemon reads is described in the installed configuration.
conf="$root/etc/zelmord/zelmord.conf"
for key in $(grep -rhoE '"(opxd|zelmord|ovd)\.[a-z0-9.]+"' "$src/src" | tr -d '"' | sort -u); do
    grep -qE "^#?$key =( |$)" "$conf" || fail "zelmord.conf does not describe $key"
done
# The installed configuration loads, and the daemon runs on it and stops on
# SIGTERM with status 0 (no hub, no batteries here: it just waits).
status=0
timeout --preserve-status -s TERM 3 "${run[@]}" "$root/usr/sbin/zelmord" "$conf" || status=$?
[ "$status" -eq 0 ] || fail "zelmord on the installed configuration ended with $status"

# The unit, with its program taken from the throw-away root.
mkdir "$work/unit"
sed "s#^ExecStart=/usr/sbin/zelmord #ExecStart=$root/usr/sbin/zelmord #" \
    "$root/lib/systemd/system/zelmord.service" >"$work/unit/zelmord.service"
systemd-analyze verify --man=no "$work/unit/zelmord.service" || fail "systemd-analyze verify"
for page in "8 zelmord" "5 zelmord.conf"; do
    MANPATH="$root/usr/share/man" man -w $page >/dev/null || fail "no man page $page"
done
systemd-analyze security --offline=yes --threshold=30 "$work/unit/zelmord.service" >"$work/security.txt" ||
    { cat "$work/security.txt"; fail "systemd-analyze security rates the unit above 3.0"; }
echo "package-test: $(grep 'Overall exposure' "$work/security.txt")"

# The gateway's package holds the same files as the build machine's (the
# multiarch directory aside), when that one was kept before.
if [ "$arch" = armhf ]; then
    other=$(ls build-deb/zelmord_*_"$native".deb 2>/dev/null | tail -n 1 || true)
    if [ -n "$other" ]; then
        files() { dpkg-deb -c "$1" | awk '{print $6}' | sed -e 's#/[a-z0-9_]*-linux-gnu[a-z]*/#/MULTIARCH/#' | sort; }
        diff <(files "$other") <(files "$deb") >"$work/files.diff" ||
            { cat "$work/files.diff"; fail "the armhf package's files differ from $(basename "$other")'s (made from these sources? scripts/package-test.sh --keep makes it anew)"; }
        echo "package-test: the same files as $(basename "$other")"
    else
        echo "package-test: no native package in build-deb/ to compare the files with"
    fi
fi

if [ -n "$keep" ]; then
    mkdir -p build-deb
    cp "$deb" build-deb/
    echo "package-test: $(basename "$deb") kept in build-deb/"
fi
echo "package-test: OK"
