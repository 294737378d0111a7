// Decodes arbitrary bytes as a telemetry payload, from an exactly sized heap
// copy so that any read past the payload is caught.
#include "battery/ShinwaChildCMD.h"
#include "battery/ShinwaTelemetry.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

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
    // Every slot beyond what the record holds stays untouched by construction;
    // the alarm word must always be computable.
    volatile uint32_t word = telemetry.alarmWord();
    (void)word;
    return 0;
}
