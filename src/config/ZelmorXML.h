// Battery device files: one small XML file per battery in a device
// directory, root element "device", with the children "label", "address"
// (decimal, 0 to 255), "theft" (the anti-theft lockout time, decimal),
// "serial" (hexadecimal) and "serialport"/"port" (the serial bus).
#pragma once

#include "battery/ZelmorBattery.h"
#include "gateway/cQlog.h"

#include <string>
#include <vector>

// An accepted device file and its battery record.
struct DeviceFile {
    std::string path;
    ZelmorBattery* battery;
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
    // The same, each record with the path of its file. A file whose serial
    // equals that of a file accepted before it is dropped (two hub devices
    // cannot share a serial). A directory that cannot be read, holds no
    // device file or no usable one is logged at error level. `tried`, when
    // given, receives the path of every file read, in listing order.
    std::vector<DeviceFile> scan(const char* dir, std::vector<std::string>* tried = nullptr);

    // Reads one device file; returns a new record, or null when the file is
    // not an acceptable battery description (the reason goes to the log).
    // Only a regular file of at most 64 KiB is read, and texts whose entity
    // references would expand beyond 64 KiB refuse the file.
    ZelmorBattery* readDevice(const char* path);
    // The same for a device file held in a buffer; `name` stands for its
    // path in messages.
    ZelmorBattery* readDevice(const char* data, int size, const char* name);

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
    // Checks a parsed document (null: it did not parse) and frees it.
    ZelmorBattery* fromDocument(struct _xmlDoc* doc, const char* path);
};
