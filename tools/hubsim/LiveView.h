// The commissioning table of zelmor-hubsim --live: what the hub has learnt
// about each south device, drawn on a terminal with ANSI escape codes.
#pragma once

#include "gateway/HubWire.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

class cObjectList;

class LiveView {
public:
    // Takes in what a received list tells about devices, ports, inputs,
    // capabilities and samples, whatever its message type.
    void update(const cObjectList& list, uint64_t receivedAt);

    // The whole screen: cursor home, one line per row, each row ending with
    // "erase to end of line", and "erase below" at the end, so that drawing
    // it again replaces the previous table in place. One row per device
    // (number, serial, label, status, SOC, voltage, current, temperature,
    // set inputs), then the details of the selected device. No row is wider
    // than `width` columns, and at most `height` - 1 rows are drawn (the last
    // line stays free for typing); eight devices with their details fit 24.
    std::string render(const std::string& title, size_t clients, uint64_t now, size_t width = 80,
                       size_t height = 24) const;

    // Shows the details of the device in row `number` (from 1); 0 hides them.
    void select(int number);
    // Takes a line typed on the terminal: a row number selects that device
    // (0 hides the details). Returns false for any other text.
    bool takeCommand(const std::string& line);

    // True once after each update that changed something.
    bool takeDirty();

    // A MSG_REQ list asking every device for its record, capabilities,
    // digital inputs and analogue inputs.
    static hubwire::ListPtr requestAll();

private:
    // The rows, each ending with "erase to end of line" and a newline.
    std::string draw(const std::string& title, size_t clients, uint64_t now, size_t width) const;

    struct Analogue {
        std::string label;
        std::string unit;
        float value = 0.0f;
        bool haveValue = false;
    };
    struct Digital {
        std::string label;
        uint32_t state = 0;
    };
    struct Device {
        std::string label;
        uint32_t status = 0;
        uint64_t lastChange = 0;
        std::map<uint32_t, Analogue> analogues;
        std::map<uint32_t, Digital> digitals;
        std::map<uint32_t, std::pair<std::string, std::string>> capabilities;
    };

    // The value of a device's analogue port with `label`, else with the
    // daemon's port `id`, as `format` prints it; "-" when there is none.
    static std::string portValue(const Device& d, const char* label, uint32_t id, const char* format);
    // The labels of a device's set digital inputs, or "-".
    static std::string setInputs(const Device& d);
    // A device's row of the table, at most `width` columns.
    static std::string deviceRow(int number, uint32_t serial, const Device& dev, size_t width);
    // The selected device's details below the table, added to `out`.
    void drawDetails(std::string& out, const Device& chosen, uint32_t serial, size_t width) const;

    mutable std::mutex lock;
    std::map<uint32_t, Device> devices;
    bool dirty = false;
    int selected = 0;
};
