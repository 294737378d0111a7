// Reassembles an answer frame of the Shinwa protocol byte by byte and checks
// its checksum (frame layout in ShinwaRequest.h).
#pragma once

#include "gateway/cQlog.h"

#include <cstdint>

class ShinwaReply {
public:
    // `capacity`: size of the frame buffer. The daemon's exchanges use 128,
    // which holds frames of up to 122 payload bytes.
    explicit ShinwaReply(int capacity);
    virtual ~ShinwaReply();
    ShinwaReply(const ShinwaReply&) = delete;
    ShinwaReply& operator=(const ShinwaReply&) = delete;

    // Takes the next received byte. Returns 1 when it completes a frame with
    // a good checksum (the byte after the checksum byte completes it), else
    // 0. Bytes before a start byte are dropped; a checksum mismatch forgets
    // the frame and waits for the next start byte. A frame longer than the
    // buffer is dropped the same way when it ends. Once 1 has been returned,
    // the frame is kept and every further byte returns 1 again.
    int feed(int byte);

    // Copies the completed frame's payload into `out`; returns its length
    // (0 for none), or -1 when it exceeds `maximum` or no frame is there.
    int payload(uint8_t* out, int maximum) const;

    int state;
    cQlog log;
    uint8_t* buffer;
    int capacity;
    int remaining;
    int count;
    uint8_t address;
    uint8_t cid;

private:
    void store(int byte);
    void restart();

    // The frame being received did not fit: the write position went back to
    // the start of the buffer while it was being stored.
    bool overflow;
};
