// Drives a battery's bus exchanges with a scripted pack: each call gets a
// fresh socket pair as its bus; the pack's answer is put on it during the
// pause after the call's first request, and the pack's side is closed for
// writing after it, so that a read finds the whole answer at once and the
// next read finds the end of input (the battery then closes the bus as lost,
// which the next call replaces). Checks the request
// each call writes (start byte, the battery's address, the command, the
// payload, checksum, end byte) and each result against the answer:
// Leading frames that are not the request's answer (a byte-identical copy of
// the request, or a good frame from the battery's address with another
// command) are skipped first (a second copy of the request is the answer, and
// so is the first on a bus that answered without an echo before and never
// echoed; a copy alone is not, since the end of input follows it here); then,
// of what remains:
//   readTelemetry, releaseLock: 1 exactly when the first good frame comes
//     from the battery's address and carries a payload;
//   writeLockTime: 1 exactly when it comes from the battery's address;
//   readLockTime: 1 exactly when more than 8 bytes remain, the value from
//     their bytes 6 and 7;
//   service: as readTelemetry when the anti-theft service is not due; when it
//     is, the lockout read takes the answer and the telemetry finds none.
// A lost bus is given back through the battery's bus opener at the next
// service, as the daemon does.
//
// Input: the battery's address; then per call (at most 8): the call (low 3
// bits; bit 3: the anti-theft service is due), a 16-bit value (the lockout
// time written, or the battery's own for a service), the answer's length (0
// to 128) and the answer.
//
// The battery pauses between a request and its answer; this program skips
// the pauses and puts the answer on the bus in the first one (usleep below).
#include "battery/ShinwaReply.h"
#include "battery/ShinwaRequest.h"
#include "battery/ZelmorBattery.h"
#include "check.h"
#include "quiet_log.h"

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// The answer of the current call and the pack's side of its bus, until the
// first pause puts it on the bus.
std::vector<uint8_t> pendingAnswer;
int pendingPeer = -1;

}  // namespace

// The pauses of an exchange: none; the first one of a call answers.
extern "C" int usleep(useconds_t)
{
    if (pendingPeer >= 0) {
        FUZZ_CHECK(pendingAnswer.empty() || write(pendingPeer, pendingAnswer.data(), pendingAnswer.size()) ==
                                                    static_cast<ssize_t>(pendingAnswer.size()));
        shutdown(pendingPeer, SHUT_WR);
        pendingPeer = -1;
    }
    return 0;
}

namespace {

enum Call { TELEMETRY, READ_LOCK, WRITE_LOCK, RELEASE, SERVICE, CALLS };

// The first frame with a good checksum in `answer`, as the battery's frame
// parser finds it.
struct Frame {
    bool complete = false;
    int address = -1;
    int payloadLength = -1;
};

Frame firstFrame(const std::vector<uint8_t>& answer)
{
    Frame f;
    ShinwaReply reply(ZelmorBattery::BUFFER_SIZE);
    for (uint8_t b : answer) {
        if (reply.feed(b) == 1) {
            uint8_t out[ZelmorBattery::BUFFER_SIZE];
            f.complete = true;
            f.address = reply.address;
            f.payloadLength = reply.payload(out, sizeof out);
            break;
        }
    }
    return f;
}

// What the battery takes as the answer to `request`: `answer` without its
// leading echo of the request and leading frames of `address` with another
// command. `echoSeen` and `echoAbsent` follow what the battery has learnt of
// the bus: a copy of the request is its answer on a bus that answered
// without an echo before and never echoed.
std::vector<uint8_t> ownAnswer(std::vector<uint8_t> answer, int address, uint8_t cid,
                               const std::vector<uint8_t>& request, bool* echoSeen, bool* echoAbsent)
{
    bool echoSkipped = false;
    for (;;) {
        if (answer.empty())
            return answer;  // the next read finds the end of input
        size_t length = 0;
        bool echo = false, stale = false;
        if (answer.size() >= 6 && answer[0] == SHINWA_START) {
            length = answer[3] + 6u;
            if (answer.size() >= length &&
                ShinwaRequest::checksum(answer.data(), static_cast<int>(length - 2)) == answer[length - 2]) {
                echo = length == request.size() && std::equal(request.begin(), request.end(), answer.begin());
                stale = echo || (answer[1] == static_cast<uint8_t>(address) && answer[2] != cid);
            }
        }
        if (!stale || (echo && echoSkipped)) {
            if (echoSkipped)
                *echoSeen = true;
            else if (!stale)
                *echoAbsent = true;
            return answer;
        }
        if (echo && *echoAbsent && !*echoSeen)
            return answer;
        echoSkipped = echoSkipped || echo;
        answer.erase(answer.begin(), answer.begin() + static_cast<long>(length));
    }
}

// The request frame a call writes.
std::vector<uint8_t> requestFrame(int address, uint8_t cid, const uint8_t* payload, uint8_t length)
{
    uint8_t frame[ZelmorBattery::BUFFER_SIZE];
    const int n = ShinwaRequest(static_cast<uint8_t>(address), cid, payload, length).encode(frame, sizeof frame);
    return std::vector<uint8_t>(frame, frame + n);
}

// Everything the battery wrote on the bus.
std::vector<uint8_t> written(int peer)
{
    std::vector<uint8_t> bytes;
    uint8_t chunk[512];
    for (;;) {
        ssize_t n = recv(peer, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n <= 0)
            break;
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    return bytes;
}

// The first request on the bus must be the one the call makes.
void checkRequest(const std::vector<uint8_t>& bytes, int address, uint8_t cid, const uint8_t* payload,
                  size_t length)
{
    FUZZ_CHECK(bytes.size() >= length + 6);
    FUZZ_CHECK(bytes[0] == SHINWA_START && bytes[1] == address && bytes[2] == cid && bytes[3] == length);
    FUZZ_CHECK(length == 0 || std::memcmp(&bytes[4], payload, length) == 0);
    FUZZ_CHECK(bytes[4 + length] == ShinwaRequest::checksum(bytes.data(), static_cast<int>(4 + length)));
    FUZZ_CHECK(bytes[5 + length] == SHINWA_END);
}

int pendingBus = -1;  // the bus the opener hands out next

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    zelmorfuzz::quietLogging(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const int address = data[0];
    ZelmorBattery battery("fuzz pack", "/dev/fuzz-bus", 0x1234ABCDu, address, 0);
    battery.bus.setOpener([](const char*, bool) {
        int fd = pendingBus;
        pendingBus = -1;
        return fd;
    });
    bool echoSeen = false, echoAbsent = false;  // what the battery learns of the bus
    size_t at = 1;
    for (int calls = 0; calls < 8 && at + 4 <= size; ++calls) {
        const int call = (data[at] & 7) % CALLS;
        const bool antiTheftDue = data[at] & 8;
        const uint16_t value = static_cast<uint16_t>(data[at + 1] << 8 | data[at + 2]);
        size_t length = data[at + 3] % (ZelmorBattery::BUFFER_SIZE + 1);
        at += 4;
        if (length > size - at)
            length = size - at;
        const std::vector<uint8_t> answer(data + at, data + at + length);
        at += length;

        // A fresh bus with the answer waiting on it.
        battery.bus.close();
        int pair[2];
        FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
        pendingAnswer = answer;
        pendingPeer = pair[1];
        const bool viaOpener = call == SERVICE && battery.bus.lost();
        if (viaOpener)
            pendingBus = pair[0];
        else
            battery.bus.attach(pair[0]);

        const uint8_t lockPayload[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
        uint8_t cid = SHINWA_CID_TELEMETRY;
        if (call == READ_LOCK || (call == SERVICE && antiTheftDue))
            cid = SHINWA_CID_READ_LOCKTIME;
        else if (call == WRITE_LOCK)
            cid = SHINWA_CID_WRITE_LOCKTIME;
        else if (call == RELEASE)
            cid = SHINWA_CID_RELEASE_LOCK;
        const std::vector<uint8_t> taken =
            ownAnswer(answer, address, cid,
                      requestFrame(address, cid, call == WRITE_LOCK ? lockPayload : nullptr, call == WRITE_LOCK ? 2 : 0),
                      &echoSeen, &echoAbsent);
        const Frame f = firstFrame(taken);
        const bool mine = f.complete && f.address == address;
        int result = 0;
        switch (call) {
        case TELEMETRY:
            result = battery.readTelemetry();
            FUZZ_CHECK(result == (mine && f.payloadLength > 0));
            checkRequest(written(pair[1]), address, SHINWA_CID_TELEMETRY, nullptr, 0);
            break;
        case READ_LOCK: {
            uint16_t got = 0xFFFF;
            result = battery.readLockTime(&got);
            FUZZ_CHECK(result == (taken.size() > 8));
            if (result == 1)
                FUZZ_CHECK(got == (taken[6] << 8 | taken[7]));
            checkRequest(written(pair[1]), address, SHINWA_CID_READ_LOCKTIME, nullptr, 0);
            break;
        }
        case WRITE_LOCK: {
            result = battery.writeLockTime(value);
            FUZZ_CHECK(result == mine);
            checkRequest(written(pair[1]), address, SHINWA_CID_WRITE_LOCKTIME, lockPayload, 2);
            break;
        }
        case RELEASE:
            result = battery.releaseLock();
            FUZZ_CHECK(result == (mine && f.payloadLength > 0));
            checkRequest(written(pair[1]), address, SHINWA_CID_RELEASE_LOCK, nullptr, 0);
            break;
        case SERVICE:
            battery.lockTime = value;
            battery.nextAntiTheft = antiTheftDue ? 0 : INT64_MAX;
            result = battery.service();
            if (antiTheftDue) {
                // The lockout read took the answer; a read lockout time
                // schedules the next service.
                FUZZ_CHECK(result == 0);
                FUZZ_CHECK((battery.nextAntiTheft > 0) == (taken.size() > 8));
                checkRequest(written(pair[1]), address, SHINWA_CID_READ_LOCKTIME, nullptr, 0);
            } else {
                FUZZ_CHECK(result == (mine && f.payloadLength > 0));
                checkRequest(written(pair[1]), address, SHINWA_CID_TELEMETRY, nullptr, 0);
            }
            if (viaOpener)
                FUZZ_CHECK(pendingBus == -1);  // the lost bus was opened again
            break;
        }
        pendingPeer = -1;
        close(pair[1]);
        if (pendingBus >= 0) {
            close(pendingBus);
            pendingBus = -1;
        }
    }
    return 0;
}
