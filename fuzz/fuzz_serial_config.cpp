// Feeds arbitrary bytes to the serial-port configuration reader. The ports it
// keeps must match its count, have unique non-empty names, and either usable
// line settings or a reason why not. connect() is asked for every port under
// an owner that no document can name (a NUL byte: attribute texts end at the
// first one), so it must refuse each one without opening anything.
#include "check.h"
#include "gateway/SerialConfig.h"
#include "quiet_log.h"
#include "quiet_xml.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <termios.h>

namespace {

bool knownSpeed(unsigned baud)
{
    static const unsigned speeds[] = {50,   75,   110,  134,   150,   200,   300,    600,    1200,   1800,
                                      2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600};
    for (unsigned s : speeds)
        if (s == baud)
            return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    zelmorfuzz::quietLogging(true);
    zelmorfuzz::quietXml();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 16)
        return 0;
    // No file behind it: the object starts with no port.
    static qserial::SerialConfig config("/nonexistent/zelmor-fuzz-serialconf.xml",
                                          std::string(1, '\0'));
    const int n = config.loadBuffer(reinterpret_cast<const char*>(data), size, "fuzz.xml");
    const auto& ports = config.ports();
    FUZZ_CHECK(n >= -1);
    FUZZ_CHECK(n == -1 ? ports.empty() : static_cast<size_t>(n) == ports.size());

    std::set<std::string> names;
    for (const qserial::SerialPort& p : ports) {
        FUZZ_CHECK(!p.name.empty() && names.insert(p.name).second);
        if (p.invalid.empty()) {
            FUZZ_CHECK(knownSpeed(p.baud) && p.dataBits >= 5 && p.dataBits <= 8);
            FUZZ_CHECK((p.parity == 'N' || p.parity == 'E' || p.parity == 'O') && (p.stopBits == 1 || p.stopBits == 2));
            struct termios tio;
            std::memset(&tio, 0, sizeof tio);
            qserial::setUpLine(p, &tio);
            FUZZ_CHECK(cfgetospeed(&tio) == cfgetispeed(&tio) && tio.c_cc[VMIN] == 1);
        }
        try {
            config.connect(p.name);
            FUZZ_CHECK(!"connect() accepted a port of another owner");
        } catch (const qserial::DeviceOwnershipException&) {
        } catch (...) {
            FUZZ_CHECK(!"connect() threw something else than DeviceOwnershipException");
        }
    }
    try {
        config.connect(std::string("missing\0", 8));
        FUZZ_CHECK(!"connect() accepted a port that is not configured");
    } catch (const qserial::DeviceNotFoundException&) {
    } catch (...) {
        FUZZ_CHECK(!"connect() threw something else than DeviceNotFoundException");
    }
    return 0;
}
