#!/usr/bin/env bash
# Cross-builds zelmord, its tools and its tests for the 32-bit ARM gateway
# (Debian armhf, 64-bit file offsets and time) and runs the test suite under
# qemu-user. Needs network access to the Debian archive the first time.
#
#   scripts/cross-armhf.sh                  sysroot, build, whole suite
#   scripts/cross-armhf.sh --build-only     sysroot and build
#   scripts/cross-armhf.sh --sysroot-only   sysroot only (the armhf package's build uses it)
#   scripts/cross-armhf.sh --build-only --target zelmor-hubsim   some targets only
#   scripts/cross-armhf.sh -- -R Lifecycle  only some tests (ctest arguments)
# JOBS: jobs at once for the build and for ctest (default: every core).
#
# The sysroot (build-armhf-sysroot/) is made from Debian's armhf packages,
# fetched with apt-get download into a private apt state of its own and
# unpacked with dpkg -x: nothing of armhf is installed on this machine, and
# its apt configuration stays as it is. Delete the directory to refresh it.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
. scripts/lib.sh

run_tests=1
build_only=""
targets=()
case "${1:-}" in
    --build-only) run_tests=""; shift ;;
    --sysroot-only) run_tests=""; build_only=none; shift ;;
esac
while [ "${1:-}" = "--target" ]; do
    [ $# -ge 2 ] || usage "--target needs a target name"
    targets+=(--target "$2")
    shift 2
done
[ "${1:-}" = "--" ] && shift

bash scripts/setup.sh gcc-arm-linux-gnueabihf g++-arm-linux-gnueabihf qemu-user-static file

# What the build links against and what its programs load at run time.
packages=(
    libc6 libc6-dev linux-libc-dev libgcc-s1 libstdc++6
    liblog4cpp5v5 liblog4cpp5-dev
    libjansson4 libjansson-dev
    libxml2 libxml2-dev libicu72 libicu-dev liblzma5 zlib1g
    libsystemd0 libsystemd-dev libcap2 libgcrypt20 libgpg-error0 liblz4-1 libzstd1
    libgtest-dev libgmock-dev
)
sysroot="$top/build-armhf-sysroot"
if [ ! -e "$sysroot/.complete" ]; then
    echo "Making the armhf sysroot in $sysroot"
    rm -rf "$sysroot"
    apt_dir="$sysroot.apt"
    rm -rf "$apt_dir"
    mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/sources" "$apt_dir/debs"
    touch "$apt_dir/status"
    # The host's Debian sources (deb822 or one-line lists), for armhf.
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] && grep -q "debian" "$f" && cp "$f" "$apt_dir/sources/"
    done
    apt=(-o APT::Architecture=armhf -o APT::Architectures::=armhf
         -o Dir::State="$apt_dir" -o Dir::State::Lists="$apt_dir/lists"
         -o Dir::State::status="$apt_dir/status" -o Dir::Cache="$apt_dir/cache"
         -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$apt_dir/sources"
         -o Debug::NoLocking=1 -o APT::Sandbox::User=root)
    apt-get "${apt[@]}" update -qq
    (cd "$apt_dir/debs" && apt-get "${apt[@]}" download "${packages[@]/%/:armhf}" >/dev/null)
    mkdir -p "$sysroot"
    # A dpkg database of the unpacked packages (their control files, and file
    # lists naming the files' places in the sysroot), so that dpkg-shlibdeps
    # --admindir finds which package each library comes from when the armhf
    # package is built (scripts/package-test.sh --arch armhf).
    db="$sysroot/var/lib/dpkg"
    mkdir -p "$db/info" "$db/updates"
    : >"$db/status"
    echo 1 >"$db/info/format"  # multiarch names: info/<package>:armhf.*
    for deb in "$apt_dir"/debs/*.deb; do
        dpkg -x "$deb" "$sysroot"
        name=$(dpkg-deb -f "$deb" Package)
        ma=$(dpkg-deb -f "$deb" Multi-Arch)
        key="$name"
        [ "$ma" = "same" ] && key="$name:armhf"
        ctl=$(mktemp -d)
        dpkg-deb -e "$deb" "$ctl"
        for f in shlibs symbols; do
            [ -f "$ctl/$f" ] && cp "$ctl/$f" "$db/info/$key.$f"
        done
        rm -rf "$ctl"
        dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -e 's#^\./#/#' -e 's#/$##' -e '/^$/d' -e '/^\.$/d' |
            sed "s#^#$sysroot#" >"$db/info/$key.list"
        { dpkg-deb -f "$deb" | sed '/^Status:/d' | awk -v s="Status: install ok installed" 'NR==2{print s} {print}'; echo; } >>"$db/status"
    done
    # Absolute symbolic links (libfoo.so -> /lib/...) must point into the sysroot.
    find "$sysroot" -type l -lname '/*' | while read -r link; do
        ln -sfn "$sysroot$(readlink "$link")" "$link"
    done
    rm -rf "$apt_dir"
    touch "$sysroot/.complete"
fi

[ "$build_only" = "none" ] && exit 0

build="$top/build-armhf"
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/armhf.cmake" \
      -DZELMOR_ARMHF_SYSROOT="$sysroot" -DZELMOR_WERROR=ON >/dev/null
cmake --build "$build" -j"$JOBS" "${targets[@]}"
[ ${#targets[@]} -eq 0 ] || exit 0

file -L "$build/bin/zelmord" | grep -q "ARM, EABI5" || { file -L "$build/bin/zelmord"; echo "not an ARM EABI5 program" >&2; exit 1; }
echo "$(file -L "$build/bin/zelmord")"

[ -n "$run_tests" ] || exit 0
cd "$build"
ctest --output-on-failure -j"$JOBS" --timeout 900 "$@"
