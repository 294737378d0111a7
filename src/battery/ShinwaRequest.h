// A request frame of the Shinwa protocol spoken by the battery packs.
//
// Frame: 7E, address, CID, LEN (N), N payload bytes, checksum, 0D. The
// checksum covers the start byte through the last payload byte: the
// exclusive-or of those bytes, exclusive-or'ed with their sum modulo 256.
// Payload values are big-endian.
#pragma once

#include <cstdint>

// Command codes sent to a pack.
enum ShinwaCid : uint8_t {
    SHINWA_CID_TELEMETRY = 0x01,      // read telemetry; repeated, wakes the pack
    SHINWA_CID_READ_LOCKTIME = 0x5E,  // read the anti-theft lockout time
    SHINWA_CID_WRITE_LOCKTIME = 0xF2, // set it (2 bytes, big-endian)
    SHINWA_CID_RELEASE_LOCK = 0xE4,   // release the anti-theft lock
};

const uint8_t SHINWA_START = 0x7E;
const uint8_t SHINWA_END = 0x0D;

class ShinwaRequest {
public:
    // Without a payload, `length` must be 0. When the payload copy cannot be
    // allocated, the request carries no payload.
    ShinwaRequest(uint8_t address, uint8_t cid, const uint8_t* payload, uint8_t length);
    virtual ~ShinwaRequest();
    ShinwaRequest(const ShinwaRequest&) = delete;
    ShinwaRequest& operator=(const ShinwaRequest&) = delete;

    // Writes the frame into `out`; returns its length (length + 6), or -1
    // when it does not fit in `capacity` bytes (nothing is written then).
    int encode(uint8_t* out, int capacity) const;

    // The frame checksum over `n` bytes (start byte through last payload byte).
    static uint8_t checksum(const uint8_t* bytes, int n);

    uint8_t* data;
    unsigned length;
    uint8_t address;
    uint8_t cid;
};
