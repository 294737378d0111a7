// Battery device files: one small XML file per battery in a device
// directory, root element "device", with the children "label", "address"
// (decimal, 0 to 255), "theft" (the anti-theft lockout time, decimal),
// "serial" (hexadecimal) and "serialport"/"port" (the serial bus).
#pragma once

#include "battery/ZelmorBattery.h"
#include "gateway/cQlog.h"

#include <functional>
#include <string>
#include <vector>

// An accepted device file and its battery record.
struct DeviceFile {
    std::string path;
    ZelmorBattery* battery;
};

// A device file left out, and why ("address 300 is above 255", ...).
struct RefusedFile {
    std::string path;
    std::string reason;
};

// What a scan says beyond the accepted files.
struct ScanReport {
    // Every file read and left out, in listing order.
    std::vector<RefusedFile> refused;
    // Why no battery is served at all (the directory cannot be read, holds
    // no device file or no usable one); "" otherwise.
    std::string directoryProblem;
};

class ZelmorXML {
public:
    ZelmorXML();
    virtual ~ZelmorXML();
    ZelmorXML(const ZelmorXML&) = delete;
    ZelmorXML& operator=(const ZelmorXML&) = delete;

    // One new battery record per accepted file of `dir`, in directory listing
    // order; the caller owns them. An unreadable directory gives none.
    std::vector<ZelmorBattery*> findDevices(const char* dir);
    // The same, each record with the path of its file. Of two files that
    // describe the same pack (the same serial, or the same bus and address)
    // the one whose name sorts first (byte order) is kept and the other is
    // dropped with an error naming both, whatever order the directory lists
    // them in; two bus names are one bus when setBusIdentity's function
    // gives them one identity. A directory that cannot be read, holds no
    // device file or no usable one is logged at error level. `report`, when given, receives
    // each file left out with its reason, and the directory's problem.
    std::vector<DeviceFile> scan(const char* dir, ScanReport* report = nullptr);

    // Reads one device file; returns a new record, or null when the file is
    // not an acceptable battery description, with the reason in `why` when
    // given (the described messages go to the log as well). Only a regular
    // file of at most kMaxFileBytes is read, and texts whose entity
    // references would expand beyond 64 KiB refuse the file. Control
    // characters in the label are replaced (see cleanLabel).
    ZelmorBattery* readDevice(const char* path, std::string* why = nullptr);
    // The same for a device file held in a buffer; `name` stands for its
    // path in messages.
    ZelmorBattery* readDevice(const char* data, int size, const char* name, std::string* why = nullptr);

    // How scan() tells the bus of a port name ("/dev/ttyS1"): names of one
    // identity are one bus. By default a name is its own identity.
    void setBusIdentity(std::function<std::string(const char* port)> identity) { busOf = std::move(identity); }

    // Largest device file that is read.
    static const size_t kMaxFileBytes = 64 * 1024;

    // Replaces each control character of a UTF-8 text (U+0000 to U+001F,
    // U+007F, and U+0080 to U+009F such as U+0085) by "?", so that a label
    // can neither split a line of the log or of a table nor forge one.
    // Returns the number replaced.
    static int cleanLabel(std::string& text);

    // Text conversions of the device file values (kept callable on their own
    // for tests and fuzzing).
    // Decimal: leading white space, an optional sign, digits; whatever
    // follows the digits is ignored. Returns false when there are no digits
    // or the number does not fit in 32 signed bits.
    static bool parseDecimal(const char* text, int* value);
    // Hexadecimal: leading white space, an optional sign, an optional
    // "0x"/"0X", hex digits; whatever follows the digits is ignored. A minus
    // sign negates in 32-bit unsigned arithmetic. Returns false when there
    // are no digits or the number exceeds 32 bits.
    static bool parseHex(const char* text, uint32_t* value);

    cQlog log;

private:
    std::function<std::string(const char* port)> busOf;

    // Checks a parsed document (null: it did not parse) and builds the
    // battery it describes; the caller owns and frees the document.
    ZelmorBattery* fromDocument(struct _xmlDoc* doc, const char* path, std::string* why);
};
