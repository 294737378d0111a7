// An I/O board for the LED tests, installed as the LEDboard in use while it
// lives (the board in use before comes back at its destruction). It answers open, the LED count and table requests from `leds`, and
// records every open, close and write with its time (safe from the flasher
// threads). Descriptors are numbers from 100 upwards that no real file has.
#pragma once

#include <array>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct LEDboard;

struct BoardLED {
    uint16_t number;
    std::string name;  // up to 16 bytes; a 16-byte name is stored without its NUL
};

using Record = std::array<uint16_t, 4>;  // red, red on, green, green on

struct BoardWrite {
    int fd;
    Record record;
    std::chrono::steady_clock::time_point at;
};

struct BoardOpen {
    std::string path;
    int flags;
    int fd;
    bool closed;
};

class FakeBoard {
public:
    FakeBoard();
    ~FakeBoard();
    FakeBoard(const FakeBoard&) = delete;
    FakeBoard& operator=(const FakeBoard&) = delete;

    // What the board answers.
    void setLEDs(std::vector<BoardLED> table);
    void setOpenFails(bool fails);
    // The next `count` writes fail (EIO) and are not recorded.
    void failWrites(int count);
    int failedWrites() const;
    // Answer of the count request instead of the table size (INT_MIN: none).
    void setCountAnswer(int answer);
    // Answer of the table request instead of the number of entries filled.
    void setTableAnswer(int answer);

    std::vector<BoardOpen> opens() const;
    // Descriptors opened and not yet closed.
    int openDescriptors() const;
    // close() calls on a descriptor that was not open.
    int badCloses() const;
    std::vector<BoardWrite> writes() const;
    std::vector<BoardWrite> writesTo(int fd) const;

    // Waits until `done` holds for the writes so far, or `timeout` passed.
    bool waitFor(const std::function<bool(const std::vector<BoardWrite>&)>& done,
                 std::chrono::milliseconds timeout) const;

private:
    static int open(const char* path, int flags);
    static int ioctl(int fd, unsigned long request, void* arg);
    static ssize_t write(int fd, const void* data, size_t size);
    static int close(int fd);
    BoardOpen* find(int fd);

    FakeBoard* previous;
    const LEDboard* previousBoard;

    mutable std::mutex lock;
    mutable std::condition_variable changed;
    std::vector<BoardLED> leds;
    bool openFails = false;
    int countAnswer = INT_MIN;
    int tableAnswer = INT_MIN;
    int lastCount = 0;
    int nextFd = 100;
    int closeErrors = 0;
    int writesToFail = 0;
    int writeErrors = 0;
    std::vector<BoardOpen> opened;
    std::vector<BoardWrite> written;
};

// The eight LEDs of the default configuration, numbered 1 to 8
// (bus 1 green 1, bus 1 red 2, ..., bus 4 red 8).
std::vector<BoardLED> defaultLEDs();
