// Decodes arbitrary bytes as a telemetry payload, from an exactly sized heap
// copy so that any read past the payload is caught, and checks that every
// field holds either its start value or a value its conversion can give.
#include "battery/ShinwaChildCMD.h"
#include "battery/ShinwaTelemetry.h"
#include "check.h"
#include "quiet_log.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace {

// -1 (never set) or within [low, high], the bounds rounded to float as the
// stored values are.
bool unsetOrWithin(float v, double low, double high)
{
    return v == -1.0f || (v >= static_cast<float>(low) && v <= static_cast<float>(high));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    zelmorfuzz::quietLogging(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096)
        return 0;
    std::unique_ptr<uint8_t[]> payload(new uint8_t[size ? size : 1]);
    if (size)
        std::memcpy(payload.get(), data, size);
    ShinwaTelemetry telemetry;
    ShinwaChildCMD decoder;
    decoder.decode(telemetry, payload.get(), static_cast<int>(size));

    for (const ShinwaTelemetry::Cell& c : telemetry.cells) {
        FUZZ_CHECK(unsetOrWithin(c.voltage, 0.0, 8.191));
        FUZZ_CHECK((c.flags & 0x1F) == 0);
    }
    FUZZ_CHECK(unsetOrWithin(telemetry.current, 300.0 - 655.35, 300.0));
    FUZZ_CHECK(unsetOrWithin(telemetry.soc, 0.0, 655.35));
    FUZZ_CHECK(unsetOrWithin(telemetry.capacity, 0.0, 655.35));
    for (float t : telemetry.temperatures)
        FUZZ_CHECK(unsetOrWithin(t, -50.0, 205.0));
    FUZZ_CHECK(unsetOrWithin(telemetry.cycles, 0.0, 65535.0));
    FUZZ_CHECK(unsetOrWithin(telemetry.packVoltage, 0.0, 655.35));
    FUZZ_CHECK(unsetOrWithin(telemetry.soh, 0.0, 655.35));
    const uint32_t word = telemetry.alarmWord();
    FUZZ_CHECK(word == (static_cast<uint32_t>(telemetry.alarms[0]) | static_cast<uint32_t>(telemetry.alarms[1]) << 8 |
                        static_cast<uint32_t>(telemetry.alarms[2]) << 16 |
                        static_cast<uint32_t>(telemetry.alarms[3]) << 24));
    telemetry.dump();
    return 0;
}
