// Opening of a battery's serial bus.
#pragma once

#include "gateway/SerialConfig.h"
#include "gateway/cQlog.h"

#include <string>

// Asks the serial-port configuration to open the device of `port` (a bus
// name such as "/dev/ttyS1"), takes the bus, and only then has the
// configuration set the line up; then sets the descriptor up for the battery
// exchanges: a read waits at most one second for its first byte (VTIME 10,
// VMIN 0) and reads and writes block (O_NONBLOCK cleared). Returns the
// descriptor (0 or more), to be closed with closeBus (BusClaim.h; a
// SerialBus does that), or a negative value when the bus cannot be opened;
// each failure is logged once, at error level, through `log` (at debug level
// when `quiet`: a lost bus being reopened says itself when that fails). When
// the bus cannot be opened and `reason` is given, it receives why, naming the
// device actually opened and the system's reason where they apply.
//
// The bus is taken for this process alone: an advisory lock on the device
// that every program of ours takes, held for the process by one holder per
// device for as long as any of its descriptors from openBus is open (the
// batteries of one process share it; see BusClaim.h). A bus that another
// process holds is not set up at all: "Bus %s is in use by PROGRAM (pid N)"
// is logged, `reason` says "in use by PROGRAM (pid N)", and the result is
// BUS_IN_USE; the line's settings are as they were.
int openBus(qserial::SerialConfig* serialConfig, const cQlog& log, const char* port, bool quiet = false,
            std::string* reason = nullptr);

// openBus's result for a bus that another process holds.
const int BUS_IN_USE = -16;
