/*
 * Rebuilds one answer frame from single bytes with a state machine: start, address, command,
 * length, data, end. Every byte from the start byte through the checksum is stored in the buffer,
 * and at the end byte the checksum of the stored bytes before the last is compared with the last.
 * A good frame leaves the state at END, where payload() reads it; a bad or overflowed frame sends
 * the machine back to waiting for a start byte.
 */
#include "battery/ShinwaReply.h"

#include "battery/ShinwaRequest.h"

#include <cstring>
#include <new>

namespace {

enum {
    WAIT_START = 0,
    ADDRESS = 1,
    COMMAND = 2,
    LENGTH = 3,
    DATA = 4,
    END = 5,
};

}  // namespace

ShinwaReply::ShinwaReply(int capacity)
    : state(WAIT_START),
      log("ShinwaReply"),
      buffer(nullptr),
      capacity(0),
      remaining(0),
      count(0),
      address(0),
      cid(0),
      overflow(false)
{
    if (capacity > 0) {
        // A failed allocation leaves the capacity at 0, and feed() then takes no byte.
        buffer = new (std::nothrow) uint8_t[static_cast<size_t>(capacity)];
        if (buffer)
            this->capacity = capacity;
    }
}

ShinwaReply::~ShinwaReply()
{
    delete[] buffer;
}

void ShinwaReply::store(int byte)
{
    if (count < capacity)
        buffer[count++] = static_cast<uint8_t>(byte);
}

void ShinwaReply::restart()
{
    count = 0;
    overflow = false;
    state = WAIT_START;
}

int ShinwaReply::feed(int byte)
{
    if (capacity <= 0)
        return 0;  // no buffer: nothing can be stored
    switch (state) {
    case WAIT_START:
        if (byte == SHINWA_START) {
            log.debug("Start");
            count = 0;
            overflow = false;
            store(byte);
            state = ADDRESS;
        }
        break;
    case ADDRESS:
        address = static_cast<uint8_t>(byte);
        store(byte);
        state = COMMAND;
        break;
    case COMMAND:
        cid = static_cast<uint8_t>(byte);
        store(byte);
        state = LENGTH;
        break;
    case LENGTH:
        log.debug("LEN: %d", byte & 0xFF);
        remaining = byte & 0xFF;
        store(byte);
        state = DATA;
        break;
    case DATA:
        store(byte);
        // The data state stores the payload bytes and then the checksum: with LEN 2, two bytes
        // count down from 2 to 0 and the third, the checksum, moves on to END, so count ends at
        // LEN + 5.
        if (remaining > 0)
            --remaining;
        else
            state = END;
        break;
    case END: {
        // The end byte is neither stored nor examined.
        if (overflow || count < 5) {
            log.debug("Frame longer than the buffer dropped");
            restart();
            return 0;
        }
        uint8_t received = buffer[count - 1];
        uint8_t computed = ShinwaRequest::checksum(buffer, count - 1);
        log.debug("End CRC: 0x%02X crc: 0x%02X", received, computed);
        // The state stays END and the buffer is left as it is, so each later byte finds the same
        // good checksum.
        if (received == computed)
            return 1;
        log.debug("CRC error");
        restart();
        return 0;
    }
    default:
        restart();
        return 0;
    }
    // The check follows each stored byte, so stored bytes that fill the buffer exactly count as
    // overflow too: with 128 bytes, LEN + 5 must stay below 128, so LEN can be at most 122.
    if (count >= capacity) {
        // Back to the start of the buffer; what is stored from now on no
        // longer makes a whole frame.
        count = 0;
        if (state != WAIT_START)
            overflow = true;
    }
    return 0;
}

int ShinwaReply::payload(uint8_t* out, int maximum) const
{
    // The payload is what lies between the four header bytes and the checksum.
    int p = count - 5;
    if (state != END || overflow || p < 0 || p > maximum || !out)
        return -1;
    if (p > 0)
        std::memcpy(out, buffer + 4, static_cast<size_t>(p));
    return p;
}
