// Micro-benchmarks of the byte-level hot paths: Shinwa frame reassembly,
// telemetry decoding, hub frame encoding and decoding.
#include "battery/ShinwaChildCMD.h"
#include "battery/ShinwaReply.h"
#include "battery/ShinwaTelemetry.h"
#include "gateway/cObject.h"
#include "gateway/cObjectList.h"
#include "gateway/HubWire.h"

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

}  // namespace

BENCHMARK_MAIN();
