/*
 * Keeps its own copy of a request's payload and lays it out as a frame: header, payload, then the
 * checksum over everything before it and the end byte.
 */
#include "battery/ShinwaRequest.h"

#include <cstring>
#include <new>

ShinwaRequest::ShinwaRequest(uint8_t address, uint8_t cid, const uint8_t* payload, uint8_t length)
    : data(nullptr), length(length), address(address), cid(cid)
{
    if (!payload) {
        this->length = 0;
        return;
    }
    if (length > 0) {
        data = new (std::nothrow) uint8_t[length];
        if (data)
            std::memcpy(data, payload, length);
        else
            this->length = 0;
    }
}

ShinwaRequest::~ShinwaRequest()
{
    delete[] data;
}

uint8_t ShinwaRequest::checksum(const uint8_t* bytes, int n)
{
    uint8_t x = 0;
    uint8_t s = 0;
    for (int i = 0; i < n; ++i) {
        // With 7E 01 01 00, the exclusive-or is 7E and the sum 80, which gives FE.
        x ^= bytes[i];
        s = static_cast<uint8_t>(s + bytes[i]);
    }
    return static_cast<uint8_t>(x ^ s);
}

int ShinwaRequest::encode(uint8_t* out, int capacity) const
{
    int n = static_cast<int>(length);
    // The frame needs N + 6 bytes, and a buffer of exactly that size is accepted.
    if (!out || n + 5 >= capacity)
        return -1;
    out[0] = SHINWA_START;
    out[1] = address;
    out[2] = cid;
    out[3] = static_cast<uint8_t>(length);
    if (n > 0)
        std::memcpy(out + 4, data, static_cast<size_t>(n));
    out[4 + n] = checksum(out, 4 + n);
    out[5 + n] = SHINWA_END;
    return n + 6;
}
