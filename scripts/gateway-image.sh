#!/usr/bin/env bash
# Makes the emulated gateway's system image: a Debian 12 armhf root file
# system with systemd (mmdebstrap, under qemu-user through binfmt_misc),
# Debian's armmp kernel, and a small initramfs made here on the build
# machine (busybox and the few modules that the root mount needs: virtio
# PCI, virtio block, ext4), instead of generating Debian's initramfs under
# user-mode emulation, which takes far longer. The test agent
# (tests/system/guest) is installed and enabled; the package under test is
# not: scripts/gateway-test.sh installs it into a copy-on-write layer of
# each run.
#
#   scripts/gateway-image.sh        make the image unless the cache holds it
#   scripts/gateway-image.sh --new  make it again
#
# The image lives in $ZELMOR_GATEWAY_CACHE (default /var/cache/zelmord-gateway):
# rootfs.img (ext4), vmlinuz, initrd.img, and a stamp of the inputs it was
# made from; it is made again when the stamp differs (from the root file
# system kept in work/, when the package list is the same). Making it needs
# root and the Debian archive; the guest itself never gets a network device.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
. scripts/lib.sh
cache="${ZELMOR_GATEWAY_CACHE:-/var/cache/zelmord-gateway}"
new=""
[ "${1:-}" = "--new" ] && new=1

# The image is never booted here; the system test boots it with -nic none.
bash scripts/setup.sh mmdebstrap qemu-user-static qemu-system-arm qemu-utils e2fsprogs cpio kmod

# The packages of the image: systemd as init, the package's dependencies
# (installed from the local .deb without a network), and what the checks use.
packages=systemd,systemd-sysv,udev,procps,kmod,adduser,libcap2-bin
packages+=,liblog4cpp5v5,libjansson4,libxml2,libsystemd0,libstdc++6
mirror="http://deb.debian.org/debian"
stamp=$(cat scripts/gateway-image.sh tests/system/guest/* | sha256sum | cut -c1-16)

if [ -z "$new" ] && [ -f "$cache/stamp" ] && [ "$(cat "$cache/stamp")" = "$stamp" ] &&
   [ -f "$cache/rootfs.img" ] && [ -f "$cache/vmlinuz" ] && [ -f "$cache/initrd.img" ]; then
    echo "gateway-image: cached in $cache"
    exit 0
fi

require_root "it makes the image with mmdebstrap in root mode, registers qemu-arm with binfmt_misc and uses chroot"

# armhf programs run under qemu-user for mmdebstrap's chroot.
if [ ! -e /proc/sys/fs/binfmt_misc/register ]; then
    mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
fi
if [ ! -e /proc/sys/fs/binfmt_misc/qemu-arm ]; then
    cat /usr/lib/binfmt.d/qemu-arm.conf >/proc/sys/fs/binfmt_misc/register
fi

started=$(date +%s)
mkdir -p "$cache"
work="$cache/work"
rm -f "$cache/stamp"
# A root file system made before, by the same mmdebstrap call, is taken up
# again (the slow part); the rest is made anew.
if [ -n "$new" ] || [ "$(cat "$work/mmdebstrap.done" 2>/dev/null)" != "$packages" ]; then
    rm -rf "$work"
    mkdir -p "$work"
    echo "gateway-image: Debian 12 armhf root file system (mmdebstrap; log in $work/mmdebstrap.log)"
    # The kernel and busybox are only fetched in the chroot (their .debs),
    # and unpacked here: no initramfs is generated under emulation.
    if ! mmdebstrap --arch=armhf --variant=apt --mode=root --include="$packages" \
            --customize-hook='chroot "$1" sh -c "mkdir -p /root/debs && cd /root/debs && apt-get download busybox-static \$(apt-cache depends linux-image-armmp | sed -n \"s/.*Depends: \\(linux-image-[^ ]*\\)/\\1/p\")"' \
            --customize-hook='chroot "$1" apt-get clean' \
            bookworm "$work/rootfs" \
            "deb $mirror bookworm main" "deb $mirror bookworm-updates main" \
            "deb $mirror-security bookworm-security main" >"$work/mmdebstrap.log" 2>&1; then
        tail -n 30 "$work/mmdebstrap.log"
        echo "gateway-image: mmdebstrap failed" >&2
        exit 1
    fi
    mv "$work/rootfs/root/debs" "$work/debs"
    echo "$packages" >"$work/mmdebstrap.done"
fi
root="$work/rootfs"

# The kernel and its modules, unpacked into the image (no dpkg record: the
# image's kernel is not upgraded from inside).
# (unpacked aside: /lib is a link into /usr in the image, which unpacking
# over it would replace).
rm -rf "$work/kernel" "$root/usr/lib/modules"
dpkg -x "$work"/debs/linux-image-*.deb "$work/kernel"
kver=$(ls "$work/kernel/lib/modules")
mkdir -p "$root/usr/lib/modules"
cp -a "$work/kernel/lib/modules/$kver" "$root/usr/lib/modules/"
depmod -b "$root" "$kver"
cp "$work/kernel/boot/vmlinuz-$kver" "$work/vmlinuz"
rm -rf "$work/kernel"

# The initramfs: busybox, the root mount's modules, and an /init that loads
# them, mounts /dev/vda and hands over to systemd.
ird="$work/initramfs"
rm -rf "$ird"
mkdir -p "$ird/bin" "$ird/dev" "$ird/proc" "$ird/sys" "$ird/newroot" "$ird/modules"
dpkg-deb --fsys-tarfile "$work"/debs/busybox-static_*.deb | tar -xOf - ./bin/busybox >"$ird/bin/busybox"
chmod 755 "$ird/bin/busybox"
: >"$ird/modules/order"
for m in virtio_pci virtio_blk ext4; do
    modprobe -d "$root" -S "$kver" --show-depends "$m" | awk '$1 == "insmod" {print $2}' |
        while read -r ko; do
            name=$(basename "$ko")
            grep -qx "$name" "$ird/modules/order" && continue
            cp "$ko" "$ird/modules/$name"
            echo "$name" >>"$ird/modules/order"
        done
done
cat >"$ird/init" <<'INIT'
#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
# A module this CPU cannot use (an ARMv8 checksum) fails: the generic one does.
for m in $(cat /modules/order); do insmod "/modules/$m" 2>/dev/null; done
i=0
while [ ! -b /dev/vda ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
if ! mount -t ext4 -o rw /dev/vda /newroot; then
    echo "initramfs: cannot mount /dev/vda"
    exec sh
fi
umount /proc /sys
mount --move /dev /newroot/dev
exec switch_root /newroot /sbin/init
INIT
chmod 755 "$ird/init"
(cd "$ird" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/initrd.img"

# The gateway's own settings.
echo gateway >"$root/etc/hostname"
printf '127.0.0.1\tlocalhost\n127.0.1.1\tgateway\n' >"$root/etc/hosts"
echo "/dev/vda / ext4 rw,errors=remount-ro 0 1" >"$root/etc/fstab"
chroot "$root" passwd -d root >/dev/null
# Nothing runs on a timer of its own during the checks; no network is there.
for unit in apt-daily.timer apt-daily-upgrade.timer e2scrub_all.timer fstrim.timer; do
    ln -sf /dev/null "$root/etc/systemd/system/$unit"
done
install -m 755 tests/system/guest/zelmor-agent "$root/usr/local/sbin/zelmor-agent"
install -m 644 tests/system/guest/zelmor-agent.service tests/system/guest/zelmor-hubsim.service \
    "$root/etc/systemd/system/"
mkdir -p "$root/etc/systemd/system/multi-user.target.wants" "$root/var/lib/zelmor-test"
ln -sf ../zelmor-agent.service "$root/etc/systemd/system/multi-user.target.wants/zelmor-agent.service"

echo "gateway-image: ext4 image"
truncate -s 3G "$work/rootfs.img"
mke2fs -q -t ext4 -L gateway -d "$root" "$work/rootfs.img"

mv "$work/rootfs.img" "$work/vmlinuz" "$work/initrd.img" "$cache/"
rm -rf "$ird"
echo "$stamp" >"$cache/stamp"
echo "gateway-image: made in $(( $(date +%s) - started )) s, cached in $cache"
