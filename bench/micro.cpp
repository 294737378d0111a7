// Micro-benchmarks of each step of a poll and of a hub request: the frame
// scan that finds the answer, Shinwa frame reassembly, telemetry decoding,
// the mapping of telemetry onto a device's ports, hub frame encoding and
// decoding, a request's dispatch to the devices, and the status document.
#include "battery/AlarmInputs.h"
#include "battery/AnswerFinder.h"
#include "battery/ShinwaChildCMD.h"
#include "battery/ShinwaReply.h"
#include "battery/ShinwaTelemetry.h"
#include "gateway/cObject.h"
#include "gateway/cObjectList.h"
#include "gateway/HubWire.h"
#include "hub/Ports.h"
#include "hub/SouthDevice.h"
#include "battery/ZelmorBattery.h"
#include "status/StatusDocument.h"
#include "status/StatusReporter.h"

#include <benchmark/benchmark.h>
#include <log4cpp/Category.hh>

#include <vector>

namespace {

// A telemetry answer (16 bytes of noise before it) and its payload.
const std::vector<uint8_t> kReply = {
    0x01, 0x00, 0xff, 0x7e, 0x01, 0x01, 0x3a, 0x01, 0x04, 0x0c, 0xe4, 0x0c, 0xe5, 0x2c, 0xe3, 0x0c,
    0xe6, 0x02, 0x01, 0x74, 0x36, 0x03, 0x01, 0x22, 0x2e, 0x04, 0x01, 0x27, 0x10, 0x05, 0x02, 0x00,
    0x4b, 0x00, 0x4c, 0x06, 0x05, 0x01, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07,
    0x01, 0x00, 0x7b, 0x08, 0x01, 0x14, 0xc8, 0x09, 0x01, 0x26, 0x48, 0x0a, 0x01, 0x00, 0x00, 0x2a,
    0x00, 0x68, 0x0d};
const std::vector<uint8_t> kPayload = {
    0x01, 0x04, 0x0c, 0xe4, 0x0c, 0xe5, 0x2c, 0xe3, 0x0c, 0xe6, 0x02, 0x01, 0x74, 0x36, 0x03, 0x01,
    0x22, 0x2e, 0x04, 0x01, 0x27, 0x10, 0x05, 0x02, 0x00, 0x4b, 0x00, 0x4c, 0x06, 0x05, 0x01, 0x00,
    0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07, 0x01, 0x00, 0x7b, 0x08, 0x01, 0x14, 0xc8,
    0x09, 0x01, 0x26, 0x48, 0x0a, 0x01, 0x00, 0x00, 0x2a, 0x00};

void quiet()
{
    log4cpp::Category::getRoot().setPriority(log4cpp::Priority::ERROR);
    cQlog::refresh();
}

// The scan of one attempt: the answer (after 3 bytes of noise) found in
// what one read brings, or fed a byte at a time as a paced wire brings it.
void BM_FrameScan(benchmark::State& state, bool byteByByte)
{
    quiet();
    const uint8_t request[] = {0x7e, 0x01, 0x01, 0x00, 0xfe, 0x0d};
    AnswerFinder finder(128, 1);
    for (auto _ : state) {
        finder.begin(request, sizeof request);
        int r = AnswerFinder::PENDING;
        if (byteByByte) {
            for (size_t i = 0; i < kReply.size() && r == AnswerFinder::PENDING; ++i)
                r = finder.feed(&kReply[i], 1);
        } else {
            r = finder.feed(kReply.data(), kReply.size());
        }
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK_CAPTURE(BM_FrameScan, one_read, false);
BENCHMARK_CAPTURE(BM_FrameScan, byte_by_byte, true);

void BM_FrameReassembly(benchmark::State& state)
{
    quiet();
    for (auto _ : state) {
        ShinwaReply reply(128);
        int done = 0;
        for (uint8_t b : kReply)
            done = reply.feed(b);
        benchmark::DoNotOptimize(done);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kReply.size()));
}
BENCHMARK(BM_FrameReassembly);

void BM_TelemetryDecode(benchmark::State& state)
{
    quiet();
    ShinwaChildCMD decoder;
    for (auto _ : state) {
        ShinwaTelemetry telemetry;
        decoder.decode(telemetry, kPayload.data(), static_cast<int>(kPayload.size()));
        benchmark::DoNotOptimize(telemetry.packVoltage);
    }
}
BENCHMARK(BM_TelemetryDecode);

// The lists the daemon sends most: one analogue sample; and a reply with a
// device's eight analogue inputs.
struct Lists {
    cObjectAnalogSample sample;
    std::vector<cObjectAInput> inputs{8};
    cObjectList one;
    cObjectList eight;
    Lists()
    {
        sample.setDeviceSerial(0x00A1A1A1);
        sample.setPortNum(1);
        sample.setSeqNum(42);
        sample.setSample(53.25f);
        one.setMsgType(3);
        one.add(&sample);
        for (size_t i = 0; i < inputs.size(); ++i) {
            inputs[i].setPortId(static_cast<uint32_t>(i + 1));
            inputs[i].setPortLabel("Remaining Capacity");
            inputs[i].setDeviceSerial(0x00A1A1A1);
            inputs[i].setDisplayUnit("Ah");
            inputs[i].setSampledValue(80.5f);
            eight.add(&inputs[i]);
        }
        eight.setMsgType(1);
    }
};

void BM_HubEncode(benchmark::State& state, bool big)
{
    Lists lists;
    const cObjectList& list = big ? lists.eight : lists.one;
    for (auto _ : state) {
        // A fresh buffer per list, as cObjectClient::send has.
        std::vector<unsigned char> out;
        hubwire::encodeFrame(list, 1700000000000ULL, out);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK_CAPTURE(BM_HubEncode, sample, false);
BENCHMARK_CAPTURE(BM_HubEncode, eight_inputs, true);

void BM_HubDecode(benchmark::State& state, bool big)
{
    quiet();
    Lists lists;
    std::vector<unsigned char> frame;
    hubwire::encodeFrame(big ? lists.eight : lists.one, 1700000000000ULL, frame);
    for (auto _ : state) {
        hubwire::Decoded d = hubwire::decodeFrame(frame.data(), frame.size());
        benchmark::DoNotOptimize(d.frameSize);
    }
}
BENCHMARK_CAPTURE(BM_HubDecode, sample, false);
BENCHMARK_CAPTURE(BM_HubDecode, eight_inputs, true);

// Devices as the daemon has them, without a hub client (what they would send
// is left out: the hand-off is cObjectClient's). Never destroyed: a
// device's destructor waits a second.
std::vector<SouthDevice*>& devices(size_t count)
{
    static std::vector<SouthDevice*> made;
    while (made.size() < count) {
        const uint32_t serial = 0x00100000u + static_cast<uint32_t>(made.size());
        auto* battery = new ZelmorBattery("P1_1", "/dev/ttyS1", serial, static_cast<int>(made.size() % 8) + 1, 600);
        ShinwaChildCMD().decode(battery->telemetry, kPayload.data(), static_cast<int>(kPayload.size()));
        made.push_back(new SouthDevice(nullptr, 0x010101, battery));
    }
    return made;
}

// The mapping of one poll's telemetry onto a device's ports: eight
// analogue samples and seventeen alarm inputs.
void BM_PortMapping(benchmark::State& state)
{
    quiet();
    SouthDevice* d = devices(1).front();
    const ShinwaTelemetry& t = d->getBattery()->telemetry;
    const uint32_t word = t.alarmWord();
    float step = 0;
    for (auto _ : state) {
        step += 0.001f;
        for (AnalogueInput* in : d->analogueInputs)
            if (in != d->ttd)
                in->sample(nullptr, t.packVoltage + step);
        d->ttd->sample(nullptr);
        for (const AlarmInputDef& def : kAlarmInputs)
            d->alarmInputs[def.portId - 1]->setState(((word >> def.bit) & 1u) ? cObject::IO_ON : cObject::IO_OFF,
                                                      nullptr);
    }
}
BENCHMARK(BM_PortMapping);

// One hub request for a device's analogue inputs, decoded and handed to
// every one of 32 devices (the one it names builds its reply).
void BM_HubRequest(benchmark::State& state)
{
    quiet();
    std::vector<SouthDevice*>& all = devices(32);
    cObjectAInput ask;
    ask.setPortId(cObject::ALL);
    ask.setDeviceSerial(0x00100005);
    cObjectList list;
    list.setMsgType(cObject::MSG_REQ);
    list.add(&ask);
    std::vector<unsigned char> frame;
    hubwire::encodeFrame(list, 1700000000000ULL, frame);
    for (auto _ : state) {
        hubwire::Decoded d = hubwire::decodeFrame(frame.data(), frame.size());
        for (SouthDevice* device : all)
            device->onObjectList(d.list.get());
        benchmark::DoNotOptimize(d.frameSize);
    }
}
BENCHMARK(BM_HubRequest);

// The status document of 32 batteries, as formatted after a pass of polls.
void BM_StatusDocument(benchmark::State& state)
{
    quiet();
    StatusDocument doc;
    doc.pid = 1234;
    doc.updated = 1700000000;
    for (SouthDevice* d : devices(32)) {
        BatteryStatus s = batteryStatusOf(d);
        s.lastAnswer = 1700000000;
        doc.batteries.push_back(s);
    }
    for (auto _ : state) {
        std::string text = formatStatus(doc);
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(BM_StatusDocument);

}  // namespace

BENCHMARK_MAIN();
