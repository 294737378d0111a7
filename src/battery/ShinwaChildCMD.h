// Decodes a telemetry answer's payload into a ShinwaTelemetry record.
//
// The payload is a list of blocks laid end to end: type (1 byte), count (1
// byte), then count 2-byte entries, big-endian. Types: 1 cell voltages,
// 2 current, 3 state of charge, 4 capacity, 5 temperatures, 6 alarm and
// status bytes, 7 cycles, 8 pack voltage, 9 state of health, 10 reserved;
// other types are skipped by their length.
#pragma once

#include "battery/ShinwaTelemetry.h"
#include "gateway/cQlog.h"

#include <cstdint>

class ShinwaChildCMD {
public:
    ShinwaChildCMD();
    virtual ~ShinwaChildCMD();
    ShinwaChildCMD(const ShinwaChildCMD&) = delete;
    ShinwaChildCMD& operator=(const ShinwaChildCMD&) = delete;

    // Applies the block at `block` (with `left` payload bytes from there on)
    // to `telemetry`. Returns the block's length, -1 when fewer than 2 bytes
    // are left, -2 when the block does not fit in what is left.
    int decodeBlock(ShinwaTelemetry& telemetry, const uint8_t* block, int left) const;

    // Applies the blocks of a payload in order, up to the first that does not
    // fit. Fields that no block carries keep their values.
    void decode(ShinwaTelemetry& telemetry, const uint8_t* payload, int length) const;

    cQlog log;
};
