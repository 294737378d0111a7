/*
 * Routes each device to the bus flasher whose index its port names, and starts or stops all four
 * flashers together.
 */
#include "led/LEDflasher.h"

#include <log4cpp/Category.hh>
#include <log4cpp/CategoryStream.hh>
#include <log4cpp/Priority.hh>

#include <utility>

LEDflasher::LEDflasher() : log("LEDflasher")
{
}

LEDflasher::~LEDflasher()
{
    stop();
}

void LEDflasher::addDevice(DeviceResponding device, const char* port)
{
    // The stream formats nothing while DEBUG is off for the category.
    cQlog::getLog("ZelmorDevice") << log4cpp::Priority::DEBUG << "ADD to " << (port ? port : "");
    int bus = ledBusIndex(port);
    // A port outside the four bus names is only logged, and the device is dropped.
    if (bus < 0) {
        log.debug("Serial port for device not found\n");
        return;
    }
    buses[bus].attach(std::move(device), port);
}

void LEDflasher::start()
{
    // A bus without devices only sets its flag and starts no thread.
    for (BUSflasher& bus : buses)
        bus.startThread();
}

void LEDflasher::stop()
{
    for (int i = LED_BUS_COUNT - 1; i >= 0; --i)
        buses[i].stop();
}
