// Who holds a bus device: one holder per device in the process, for as long
// as any battery of the process uses it.
//
// The batteries of one bus each open the device. The bus is taken on a
// descriptor of the holder's own (a duplicate of the first user's), with an
// flock lock: that lock belongs to the holder's open file, so closing a
// battery's descriptor (a bus lost and reopened, a set-up that failed) does
// not give it up; the last user's closeBus() does. Another process asking
// for the device is refused the whole time. The holder also takes an fcntl
// record lock, which names its process to the refused one (F_GETLK); that
// lock belongs to the process and goes with any close of a descriptor of the
// device, so closeBus() takes it again while the device stays held.
#pragma once

// Counts `fd`, a descriptor just opened on a bus device (not yet set up), as
// a user of its device (its identity: device and inode, links followed). The
// device's first user takes it for this process. Returns 0 when `fd` counts
// as a user (also on a device that takes no locks), else the pid of the
// process that holds the device (-1 when it cannot be told); `fd` is then
// not counted, and the caller closes it. Thread-safe.
long claimBus(int fd);

// Closes `fd` (a descriptor that claimBus counted; any other is just
// closed); with the device's last user the device is given up. Thread-safe.
void closeBus(int fd);
