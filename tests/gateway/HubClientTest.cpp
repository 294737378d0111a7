// cObjectClient over real TCP on 127.0.0.1, against the simulator's HubServer.
#include "HubServer.h"
#include "HubTestUtil.h"

#include "gateway/cConfig.h"
#include "gateway/cObject.h"
#include "gateway/cObjectClient.h"
#include "gateway/cObjectList.h"

#include "LogCapture.h"
#include "Net.h"
#include "Slowdown.h"
#include "Wait.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace hubtest;
using namespace std::chrono_literals;

namespace {

// A listener whose delivery blocks until released.
struct BlockingListener : cObjectListener {
    // Counts the call and marks it entered, then blocks the delivering thread until release(). The
    // one condition variable wakes both waitEntered and this wait.
    void onObjectList(cObjectList*) override
    {
        std::unique_lock<std::mutex> lk(lock);
        ++calls;
        entered = true;
        changed.notify_all();
        changed.wait(lk, [&] { return released; });
    }
    // Gives up after 10 s and returns false if no delivery has started.
    bool waitEntered()
    {
        std::unique_lock<std::mutex> lk(lock);
        return changed.wait_for(lk, 10s, [&] { return entered; });
    }
    void release()
    {
        std::lock_guard<std::mutex> g(lock);
        released = true;
        changed.notify_all();
    }
    int callCount()
    {
        std::lock_guard<std::mutex> g(lock);
        return calls;
    }
    std::mutex lock;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
    int calls = 0;
};

// Queues one MSG_EVENT list holding a single analog sample. The list and sample are locals that
// end with the call, so whatever send keeps must be taken from them before it returns. The tests
// treat a result of 1 as accepted.
int sendSample(cObjectClient& client, uint32_t serial, uint32_t seq)
{
    cObjectList list;
    list.setMsgType(cObject::MSG_EVENT);
    cObjectAnalogSample sample;
    sample.setDeviceSerial(serial);
    sample.setSeqNum(seq);
    list.add(&sample);
    return client.send(&list);
}

// A reply to a request, as the daemon sends it (MSG_REQ with a device record).
int sendReply(cObjectClient& client, uint32_t serial)
{
    cObjectList list;
    list.setMsgType(cObject::MSG_REQ);
    cObjectDevice device;
    device.setDeviceSerial(serial);
    list.add(&device);
    return client.send(&list);
}

// Sends from the hub to its clients. The default serial cObject::ALL shows up as deviceSerial
// 4294967295 in the JSON the first test expects.
int broadcastDeviceRequest(HubServer& hub, uint32_t serial = cObject::ALL)
{
    cObjectList list;
    list.setMsgType(cObject::MSG_REQ);
    cObjectDevice device;
    device.setDeviceSerial(serial);
    list.add(&device);
    return hub.broadcast(list);
}

// rfind(prefix, 0) == 0 is a starts-with test. Only messages of the cObjectClient category are
// counted.
int countStartingWith(const LogCapture& logs, const std::string& prefix)
{
    int n = 0;
    for (const std::string& m : logs.messages("cObjectClient"))
        if (m.rfind(prefix, 0) == 0)
            ++n;
    return n;
}

// Joins the sequence numbers of all lists into one vector in arrival order, so order across lists
// can be compared in one check.
std::vector<uint32_t> seqNumsOf(const std::vector<Seen>& lists)
{
    std::vector<uint32_t> out;
    for (const Seen& s : lists)
        out.insert(out.end(), s.seqNums.begin(), s.seqNums.end());
    return out;
}

class HubClient : public ::testing::Test {
protected:
    // Sets the reconnect back-off bounds and the queue limit. They reach a client only through its
    // setSettings call.
    void configure(int minMs, int maxMs, int queueMax = 10000)
    {
        settings.reconnectMinMs = minMs;
        settings.reconnectMaxMs = maxMs;
        settings.queueMax = static_cast<size_t>(queueMax);
    }

    // What every client of a test gets (configure() changes it).
    cObjectClient::Settings settings;

    bool startHub(HubServer& hub, int port)
    {
        // Every list the hub receives is recorded in atHub, which the tests wait on and inspect.
        hub.setListHandler([this](int, cObjectList& list, uint64_t) { atHub.add(list); });
        return hub.start("127.0.0.1", port) == 1;
    }

    // Starts the hub and a client that hands what it receives to `listener`,
    // and waits until they are connected.
    void connectListening(HubServer& hub, Listener& listener, cObjectClient& client)
    {
        // ASSERT_* in a void helper only returns from the helper, so callers wrap it in
        // ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(startHub(hub, port));
        client.addListener(&listener);
        ASSERT_EQ(client.start("127.0.0.1", port), 1);
        ASSERT_TRUE(eventually([&] { return hub.clientCount() == 1; }));
    }

    Collector atHub;
    int port = freeTcpPort();
    // Declared after `port`, so `port` is already set when this string is built.
    std::string where = "127.0.0.1:" + std::to_string(port);
};

TEST_F(HubClient, ConnectsWhenTheHubAppearsAfterStart)
{
    configure(10, 20);
    LogCapture logs;
    Listener listener;
    cObjectClient client;
    client.setSettings(settings);
    client.addListener(&listener);
    // The client starts with no hub listening. start succeeds anyway, and a second start while
    // running returns 0.
    ASSERT_EQ(client.start("127.0.0.1", port), 1);
    EXPECT_EQ(client.start("127.0.0.1", port), 0);  // already running
    // The send is accepted and queued while unconnected; it is delivered once the hub appears.
    ASSERT_EQ(sendSample(client, 1, 0), 1);

    // Several attempts fail while nobody listens; only the first is an error.
    ASSERT_TRUE(eventually([&] { return countStartingWith(logs, "Hub " + where + " still unreachable") >= 3; }));
    EXPECT_FALSE(client.isConnected());
    EXPECT_EQ(client.pending(), 1u);
    // Later failures log "still unreachable", so exactly one "Cannot connect" message is expected.
    EXPECT_EQ(countStartingWith(logs, "Cannot connect to hub " + where + ": "), 1);

    HubServer hub;
    ASSERT_TRUE(startHub(hub, port));
    ASSERT_TRUE(atHub.waitCount(1));
    EXPECT_EQ(atHub.all()[0].seqNums, std::vector<uint32_t>{0});
    ASSERT_TRUE(eventually([&] { return hub.clientCount() == 1 && client.pending() == 0; }));
    EXPECT_TRUE(client.isConnected());
    EXPECT_EQ(logs.count("Connected to hub " + where, "cObjectClient"), 1);

    // And the other way: a list the hub sends reaches the listener.
    ASSERT_EQ(broadcastDeviceRequest(hub), 1);
    ASSERT_TRUE(listener.seen.waitCount(1));
    Seen got = listener.seen.all()[0];
    EXPECT_EQ(got.msgType, cObject::MSG_REQ);
    // Only the serial is set, so every other field of the device shows its zero or empty value.
    EXPECT_EQ(got.json, R"({"msg":1,"objects":[{"type":0,"deviceSerial":4294967295,"label":"","version":0,)"
                        R"("status":0,"deviceType":0,"discreteInCount":0,"discreteOutCount":0,)"
                        R"("analogInCount":0,"analogOutCount":0}]})");
    EXPECT_GT(got.sentAt, 0u);
}

TEST_F(HubClient, ReconnectsAndSendsWhatWaitedInOrder)
{
    configure(10, 40);
    LogCapture logs;
    HubServer hub;
    ASSERT_TRUE(startHub(hub, port));
    cObjectClient client;
    client.setSettings(settings);
    ASSERT_EQ(client.start("127.0.0.1", port), 1);
    ASSERT_EQ(sendSample(client, 1, 0), 1);
    ASSERT_TRUE(atHub.waitCount(1));

    hub.stop();
    // The client must notice the loss before the 50 sends, or some could go out on the old
    // connection.
    ASSERT_TRUE(eventually([&] { return !client.isConnected(); }));
    const uint64_t before = hubwire::nowMs();
    for (uint32_t seq = 1; seq <= 50; ++seq)
        ASSERT_EQ(sendSample(client, 1, seq), 1);
    const uint64_t after = hubwire::nowMs();
    // All 50 wait in the queue and the hub has only the first list.
    EXPECT_EQ(client.pending(), 50u);
    EXPECT_EQ(atHub.count(), 1u);

    ASSERT_TRUE(startHub(hub, port));
    ASSERT_TRUE(atHub.waitCount(51));
    std::vector<Seen> lists = atHub.all();
    std::vector<uint32_t> expected;
    for (uint32_t seq = 0; seq <= 50; ++seq)
        expected.push_back(seq);
    EXPECT_EQ(seqNumsOf(lists), expected);
    // List 0 was sent before `before` was taken, so it is left out.
    for (size_t i = 1; i < lists.size(); ++i) {  // the time of send, not of writing
        EXPECT_GE(lists[i].sentAt, before);
        EXPECT_LE(lists[i].sentAt, after);
    }
    ASSERT_TRUE(eventually([&] { return logs.count("Connected to hub " + where, "cObjectClient") == 2; }));
    EXPECT_EQ(logs.count("Connection to hub " + where + " lost", "cObjectClient"), 1);
    EXPECT_EQ(countStartingWith(logs, "Cannot connect"), 0);  // retries after a loss are quiet
}

TEST_F(HubClient, FullQueueDropsTheOldestAndSaysSoOnce)
{
    configure(10, 20, 5);
    LogCapture logs;
    cObjectClient client;
    client.setSettings(settings);
    ASSERT_EQ(client.start("127.0.0.1", port), 1);
    // With a limit of 5, the 12 sends drop the 7 oldest and keep 7 to 11. The warning is logged
    // once, when the queue first overflows, and not for each drop.
    for (uint32_t seq = 0; seq < 12; ++seq)
        ASSERT_EQ(sendSample(client, 1, seq), 1);
    EXPECT_EQ(client.dropped(), 7u);
    EXPECT_EQ(client.pending(), 5u);
    EXPECT_EQ(logs.count("Hub queue full (5 lists): dropping the oldest lists", "cObjectClient"), 1);

    HubServer hub;
    ASSERT_TRUE(startHub(hub, port));
    ASSERT_TRUE(atHub.waitCount(5));
    EXPECT_EQ(seqNumsOf(atHub.all()), (std::vector<uint32_t>{7, 8, 9, 10, 11}));
    // The summary of drops comes only after the queue drains to the hub.
    ASSERT_TRUE(eventually([&] {
        return logs.count("Hub queue was full: 7 list(s) dropped, the oldest first", "cObjectClient") == 1;
    }));
}

TEST_F(HubClient, RepliesGiveWayToReportsWhenTheQueueIsFull)
{
    configure(10, 20, 5);
    LogCapture logs;
    cObjectClient client;
    client.setSettings(settings);
    ASSERT_EQ(client.start("127.0.0.1", port), 1);
    // Worked through with a limit of 5: replies 100 to 102 and samples 0 and 1 fill the queue.
    // Samples 2, 3 and 4 each push out one reply. Sample 5 then drops sample 0, the oldest report.
    // That is 4 dropped, 3 of them replies.
    for (uint32_t serial = 100; serial < 103; ++serial)
        ASSERT_EQ(sendReply(client, serial), 1);
    // Three reports push the three replies out, then the oldest report goes.
    for (uint32_t seq = 0; seq < 6; ++seq)
        ASSERT_EQ(sendSample(client, 1, seq), 1);
    // Rejecting this reply counts it too: 5 dropped, 4 of them replies, and samples 1 to 5 still
    // queued.
    EXPECT_EQ(sendReply(client, 200), 0);  // no reply left to give way: the new one goes
    EXPECT_EQ(client.dropped(), 5u);
    EXPECT_EQ(client.droppedReplies(), 4u);
    EXPECT_EQ(client.pending(), 5u);

    HubServer hub;
    ASSERT_TRUE(startHub(hub, port));
    ASSERT_TRUE(atHub.waitCount(5));
    EXPECT_EQ(seqNumsOf(atHub.all()), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
    ASSERT_TRUE(eventually([&] {
        return logs.count("Hub queue was full: 5 list(s) dropped, 4 of them replies to requests "
                          "(replies go first, then the oldest lists)",
                          "cObjectClient") == 1;
    }));
}

TEST_F(HubClient, AReplyNewerThanTheQueuedReportsIsStillTheFirstToGiveWay)
{
    configure(10, 20, 5);
    cObjectClient client;
    client.setSettings(settings);
    ASSERT_EQ(client.start("127.0.0.1", port), 1);
    for (uint32_t seq = 0; seq < 4; ++seq)
        ASSERT_EQ(sendSample(client, 1, seq), 1);
    // With samples 0 to 3 and this reply the queue is full. The next sample pushes out the reply,
    // not sample 0, even though the reply is the newest list.
    ASSERT_EQ(sendReply(client, 100), 1);  // the newest list of a full queue
    ASSERT_EQ(sendSample(client, 1, 4), 1);
    EXPECT_EQ(client.dropped(), 1u);
    EXPECT_EQ(client.droppedReplies(), 1u);

    HubServer hub;
    ASSERT_TRUE(startHub(hub, port));
    ASSERT_TRUE(atHub.waitCount(5));
    std::vector<Seen> lists = atHub.all();
    EXPECT_EQ(seqNumsOf(lists), (std::vector<uint32_t>{0, 1, 2, 3, 4}));
    for (const Seen& l : lists)
        EXPECT_EQ(l.msgType, cObject::MSG_EVENT) << l.json;
}

// The reconnect delay doubles from its minimum up to its maximum and no
// further: the delays the client announces attempt by attempt say so, and a
// hub that comes back after the delay has reached its maximum is found
// within one maximum delay.
TEST_F(HubClient, TheReconnectDelayStopsGrowingAtItsMaximum)
{
    const int minMs = 10, maxMs = 100;
    configure(minMs, maxMs);
    LogCapture logs;
    cObjectClient client;
    client.setSettings(settings);
    ASSERT_EQ(client.start("127.0.0.1", port), 1);
    // "Hub H:P still unreachable (...); next try in N ms", from the second attempt on.
    auto delays = [&] {
        std::vector<int> out;
        const std::string next = "; next try in ";
        for (const std::string& m : logs.messages("cObjectClient")) {
            const std::string::size_type at = m.rfind(next);
            if (m.rfind("Hub ", 0) == 0 && at != std::string::npos)
                out.push_back(std::atoi(m.c_str() + at + next.size()));
        }
        return out;
    };
    // Uncapped, the eighth delay would be 2.56 s (10 ms doubled eight times).
    const std::vector<int> expected = {20, 40, 80, maxMs, maxMs, maxMs, maxMs, maxMs};
    ASSERT_TRUE(eventually([&] { return delays().size() >= expected.size(); }, 10000ms * kSlowdown));
    std::vector<int> seen = delays();
    seen.resize(expected.size());
    EXPECT_EQ(seen, expected);
    ASSERT_FALSE(client.isConnected());

    HubServer hub;
    const auto back = std::chrono::steady_clock::now();
    ASSERT_TRUE(startHub(hub, port));
    ASSERT_TRUE(eventually([&] { return hub.clientCount() == 1; }));
    // The 700 ms on top of one maximum delay leaves room for connecting and for the test's own
    // polling.
    EXPECT_LT(std::chrono::steady_clock::now() - back, std::chrono::milliseconds(maxMs) + 700ms);
}

TEST_F(HubClient, FlushWritesWhatIsQueuedWithinItsBound)
{
    configure(60000, 60000);  // a back-off far longer than the flush
    LogCapture logs;
    {
        cObjectClient client;
        client.setSettings(settings);
        ASSERT_EQ(client.start("127.0.0.1", port), 1);
        // Waiting for the first failure puts the thread into its minute-long back-off before
        // anything is queued.
        ASSERT_TRUE(eventually([&] { return countStartingWith(logs, "Cannot connect to hub") == 1; }));
        for (uint32_t seq = 0; seq < 3; ++seq)
            ASSERT_EQ(sendSample(client, 1, seq), 1);
        auto t0 = std::chrono::steady_clock::now();
        // flush returns the number of lists it could not write; here that is all 3.
        EXPECT_EQ(client.flush(300), 3u);  // nobody there: all discarded, after the bound
        auto took = std::chrono::steady_clock::now() - t0;
        // The lower bound is a little below 300 ms, to allow for timer granularity.
        EXPECT_GE(took, 250ms);
        EXPECT_LT(took, 5s);
        EXPECT_EQ(client.pending(), 0u);
    }
    cObjectClient client;
    client.setSettings(settings);
    ASSERT_EQ(client.start("127.0.0.1", port), 1);
    // The log capture covers both clients, so the second client's first failure makes the count 2.
    ASSERT_TRUE(eventually([&] { return countStartingWith(logs, "Cannot connect to hub") == 2; }));
    for (uint32_t seq = 0; seq < 3; ++seq)
        ASSERT_EQ(sendSample(client, 1, seq), 1);
    HubServer hub;
    // The hub starts only after the samples are queued, while the client is still in its back-off.
    ASSERT_TRUE(startHub(hub, port));
    // The hub is back: the flush cuts the back-off short and writes everything.
    EXPECT_EQ(client.flush(10000), 0u);
    ASSERT_TRUE(atHub.waitCount(3));
    EXPECT_EQ(seqNumsOf(atHub.all()), (std::vector<uint32_t>{0, 1, 2}));
}

TEST_F(HubClient, AFrameCutByALostConnectionIsSentAgainWhole)
{
    configure(10, 20);
    // A hub that reads a little of a large frame, then resets the connection.
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    int one = 1, small = 4096;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The small receive buffer helps the client's writes stall part-way through a large frame.
    setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 1), 0);

    cObjectClient client;

    client.setSettings(settings);
    ASSERT_EQ(client.start("127.0.0.1", port), 1);
    int conn = accept(listener, nullptr, nullptr);
    ASSERT_GE(conn, 0);
    // The listening socket is closed so that HubServer can bind the same port later.
    close(listener);

    // Frames near the largest size, more than the socket buffers hold: the
    // client stalls part-way through one of them.
    const uint32_t kFrames = 8, kSamples = 40000;
    {
        std::vector<cObjectAnalogSample> samples(kSamples);
        cObjectList list;
        list.setMsgType(cObject::MSG_EVENT);
        for (uint32_t i = 0; i < kSamples; ++i) {
            samples[i].setSeqNum(i);
            list.add(&samples[i]);
        }
        for (uint32_t f = 0; f < kFrames; ++f) {
            // The same sample objects are reused for each frame. Each frame carries serial f,
            // which tells the frames apart at the hub.
            for (auto& sample : samples)
                sample.setDeviceSerial(f);
            ASSERT_EQ(client.send(&list), 1);
        }
    }
    ASSERT_EQ(sendSample(client, 99, 7), 1);
    unsigned char head[512];
    ASSERT_GT(recv(conn, head, sizeof head, 0), 0);  // writing has started
    ASSERT_TRUE(eventually([&] {                     // and stalled, buffers full
        size_t before = client.pending();
        std::this_thread::sleep_for(200ms);
        return client.pending() == before;
    }));
    // Counts the frame cut part-way, all frames behind it and the small sample.
    const size_t unwritten = client.pending();  // the frame being written among them
    ASSERT_GE(unwritten, 2u);
    // Linger on with a zero timeout makes close reset the connection instead of shutting it down
    // in order.
    linger reset{1, 0};
    setsockopt(conn, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(conn);

    HubServer hub;
    ASSERT_TRUE(startHub(hub, port));
    ASSERT_TRUE(atHub.waitCount(unwritten, 20s));
    std::this_thread::sleep_for(100ms);  // nothing more comes: no frame twice
    std::vector<Seen> got = atHub.all();
    ASSERT_EQ(got.size(), unwritten);
    for (size_t i = 0; i + 1 < got.size(); ++i) {
        ASSERT_EQ(got[i].seqNums.size(), kSamples);  // whole, from its first object
        // The frames that arrive are the last big ones, in order. For example, if unwritten is 3,
        // they are frames 6 and 7 (8 - 2 + i), followed by the small sample.
        EXPECT_EQ(got[i].serials.front(), kFrames - (unwritten - 1) + i);
    }
    EXPECT_EQ(got.back().seqNums, (std::vector<uint32_t>{7}));
}

TEST_F(HubClient, AStreamOfManyFramesIsReassembledAcrossReadChunks)
{
    LogCapture logs;
    HubServer hub;
    Listener listener;
    cObjectClient client;
    client.setSettings(settings);
    ASSERT_NO_FATAL_FAILURE(connectListening(hub, listener, client));

    // Several hundred KiB in one burst: frames straddle the client's reads,
    // and its receive buffer is compacted many times.
    const uint32_t kFrames = 12000;
    std::vector<unsigned char> burst;
    for (uint32_t seq = 0; seq < kFrames; ++seq) {
        cObjectList list;
        list.setMsgType(cObject::MSG_EVENT);
        cObjectAnalogSample sample;
        sample.setSeqNum(seq);
        list.add(&sample);
        // encodeFrame appends each frame to `burst` and returns 0 on success.
        ASSERT_EQ(hubwire::encodeFrame(list, seq, burst), 0);
    }
    // More than 256 KiB sent in one go.
    ASSERT_GT(burst.size(), 4 * 64 * 1024u);
    // The raw bytes go out as one stream, so frame edges need not match the client's reads.
    ASSERT_EQ(hub.broadcastRaw(burst), 1);
    ASSERT_TRUE(listener.seen.waitCount(kFrames));
    std::vector<uint32_t> expected(kFrames);
    for (uint32_t i = 0; i < kFrames; ++i)
        expected[i] = i;
    EXPECT_EQ(seqNumsOf(listener.seen.all()), expected);
    EXPECT_EQ(countStartingWith(logs, "Bad frame"), 0);
    EXPECT_EQ(countStartingWith(logs, "Skipped"), 0);
}

TEST_F(HubClient, SendsFromSeveralThreadsAtOnce)
{
    HubServer hub;
    ASSERT_TRUE(startHub(hub, port));
    cObjectClient client;
    client.setSettings(settings);
    ASSERT_EQ(client.start("127.0.0.1", port), 1);
    const uint32_t threads = 4, perThread = 300;
    std::vector<std::thread> senders;
    for (uint32_t t = 0; t < threads; ++t)
        senders.emplace_back([&, t] {
            for (uint32_t i = 0; i < perThread; ++i)
                sendSample(client, t, i);
        });
    for (auto& s : senders)
        s.join();
    ASSERT_TRUE(atHub.waitCount(threads * perThread));
    std::vector<std::vector<uint32_t>> perSender(threads);
    for (const Seen& s : atHub.all())
        perSender[s.serials.at(0)].push_back(s.seqNums.at(0));
    for (uint32_t t = 0; t < threads; ++t) {
        ASSERT_EQ(perSender[t].size(), perThread);
        for (uint32_t i = 0; i < perThread; ++i)
            ASSERT_EQ(perSender[t][i], i) << "sender " << t;  // each sender's order is kept
    }
    // 1200 lists are well under the default queue limit, so nothing may be dropped.
    EXPECT_EQ(client.dropped(), 0u);
}

TEST_F(HubClient, RemoveListenerWaitsForADeliveryInProgressThenStopsDeliveries)
{
    HubServer hub;
    ASSERT_TRUE(startHub(hub, port));
    BlockingListener blocking;
    Listener other;
    cObjectClient client;
    client.setSettings(settings);
    // `blocking` is added first; the second broadcast checks that `other` still gets lists after
    // it is removed.
    client.addListener(&blocking);
    client.addListener(&other);
    ASSERT_EQ(client.start("127.0.0.1", port), 1);
    ASSERT_TRUE(eventually([&] { return hub.clientCount() == 1; }));

    ASSERT_EQ(broadcastDeviceRequest(hub), 1);
    // The client's delivering thread is now blocked inside `blocking`.
    ASSERT_TRUE(blocking.waitEntered());
    // A device being removed still reports itself: send does not wait.
    EXPECT_EQ(sendSample(client, 1, 0), 1);

    std::atomic<bool> removed{false};
    std::thread remover([&] {
        client.removeListener(&blocking);
        removed = true;
    });
    // The remover has to wait for the delivery that is in progress, so after 100 ms it must not
    // have returned.
    std::this_thread::sleep_for(100ms);  // nothing to wait on: removal must not happen
    EXPECT_FALSE(removed.load());
    blocking.release();
    remover.join();
    EXPECT_TRUE(removed.load());

    ASSERT_EQ(broadcastDeviceRequest(hub), 1);
    ASSERT_TRUE(other.seen.waitCount(2));
    // The second request reached only `other`, so `blocking` was called once.
    EXPECT_EQ(blocking.callCount(), 1);
    ASSERT_TRUE(atHub.waitCount(1));  // the send made during the delivery went out
}

TEST_F(HubClient, AListenerMayRemoveItselfDuringDelivery)
{
    HubServer hub;
    ASSERT_TRUE(startHub(hub, port));
    struct SelfRemover : cObjectListener {
        cObjectClient* client = nullptr;
        std::atomic<int> calls{0};
        void onObjectList(cObjectList*) override
        {
            ++calls;
            // Removing itself from inside its own call must not block, or the delivering thread
            // would wait on itself.
            client->removeListener(this);
        }
    } self;
    Listener other;
    cObjectClient client;  // declared last: its thread ends before the listeners go
    client.setSettings(settings);
    self.client = &client;
    client.addListener(&self);
    client.addListener(&other);
    ASSERT_EQ(client.start("127.0.0.1", port), 1);
    ASSERT_TRUE(eventually([&] { return hub.clientCount() == 1; }));
    ASSERT_EQ(broadcastDeviceRequest(hub), 1);
    ASSERT_EQ(broadcastDeviceRequest(hub), 1);
    ASSERT_TRUE(other.seen.waitCount(2));
    // Two requests were sent but the self-remover ran only once; `other` got both.
    EXPECT_EQ(self.calls.load(), 1);
}

TEST_F(HubClient, BadFramesAreSkippedOrResetTheConnection)
{
    configure(10, 20);
    LogCapture logs;
    HubServer hub;
    Listener listener;
    cObjectClient client;
    client.setSettings(settings);
    ASSERT_NO_FATAL_FAILURE(connectListening(hub, listener, client));

    std::vector<unsigned char> device = fieldsOf(*std::unique_ptr<cObject>(makeDevice()));
    // rawFrame builds a frame from (type, field bytes) pairs. An optional second argument sets the
    // protocol version.
    std::vector<unsigned char> bytes = rawFrame({{99, {1, 2}}, {0, device}});  // a type above the known ones
    std::vector<unsigned char> badVersion = rawFrame({{0, device}}, 9);
    std::vector<unsigned char> good = rawFrame({});
    bytes.insert(bytes.end(), badVersion.begin(), badVersion.end());
    bytes.insert(bytes.end(), good.begin(), good.end());
    ASSERT_EQ(hub.broadcastRaw(bytes), 1);
    ASSERT_TRUE(listener.seen.waitCount(2));
    std::vector<Seen> got = listener.seen.all();
    // The unknown type 99 is delivered as a bare {"type":99} entry, and the device after it is
    // still decoded.
    EXPECT_EQ(got[0].json.rfind(R"({"msg":1,"objects":[{"type":99},{"type":0,)", 0), 0u) << got[0].json;
    EXPECT_NE(got[0].json.find(R"("label":"Pack A")"), std::string::npos);
    // The version-9 frame is skipped and logged; the empty frame after it still arrives and the
    // connection stays up.
    EXPECT_EQ(got[1].json, R"({"msg":1,"objects":[]})");
    EXPECT_EQ(countStartingWith(logs, "Skipped a bad frame from hub " + where + ": protocol version 9"), 1);
    EXPECT_TRUE(client.isConnected());

    // A length no frame can have: the stream is lost, the client reconnects.
    ASSERT_EQ(hub.broadcastRaw({0xFF, 0xFF, 0xFF, 0xFF}), 1);
    ASSERT_TRUE(eventually([&] { return logs.count("Connected to hub " + where, "cObjectClient") == 2; }));
    EXPECT_EQ(countStartingWith(logs, "Bad frame from hub " + where), 1);
    EXPECT_EQ(logs.count("Connection to hub " + where + " lost", "cObjectClient"), 1);
    ASSERT_TRUE(eventually([&] { return hub.clientCount() == 1; }));
    // A request after the reconnect still reaches the listener.
    ASSERT_EQ(broadcastDeviceRequest(hub, 5), 1);
    ASSERT_TRUE(listener.seen.waitCount(3));
}

TEST_F(HubClient, StopIsPromptWhetherWaitingOrConnected)
{
    configure(60000, 60000);
    LogCapture logs;
    {
        // Waiting for the first failure makes sure the thread is in the minute-long back-off when
        // stop is called.
        cObjectClient client;  // nobody listens: the thread sits in a long back-off
        client.setSettings(settings);
        ASSERT_EQ(client.start("127.0.0.1", port), 1);
        ASSERT_TRUE(eventually([&] { return countStartingWith(logs, "Cannot connect to hub") == 1; }));
        auto t0 = std::chrono::steady_clock::now();
        client.stop();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
        // The client is destroyed at the end of this block while it runs again.
        EXPECT_EQ(client.start("127.0.0.1", port), 1);  // a stopped client may start again
    }
    HubServer hub;
    ASSERT_TRUE(startHub(hub, port));
    // This client has the default settings, since setSettings is not called.
    auto client = std::make_unique<cObjectClient>();
    ASSERT_EQ(client->start("127.0.0.1", port), 1);
    ASSERT_TRUE(eventually([&] { return client->isConnected(); }));
    auto t0 = std::chrono::steady_clock::now();
    // Destroying a connected client must end its thread within 2 s, and the hub then sees it
    // leave.
    client.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    ASSERT_TRUE(eventually([&] { return hub.clientCount() == 0; }));
}

// The thread's liveness reports: each wait of its own lasts at most the cap,
// whether it waits to reconnect or serves an idle connection, so that a
// service watchdog hears from it that often; all from the thread itself.
TEST_F(HubClient, TheThreadReportsAtLeastOncePerCapWhileItWaits)
{
    configure(60000, 60000);  // an unreachable hub: a minute's back-off
    std::mutex lock;
    std::thread::id joined, other;
    int joins = 0, leaves = 0;
    std::atomic<int> steps{0};
    cObjectClient client;
    client.setSettings(settings);
    cObjectClient::Liveness live;
    // Records which thread joins. `progress` notes any call made from another thread, and `leave`
    // counts only calls from the joined thread.
    live.join = [&] {
        std::lock_guard<std::mutex> g(lock);
        joined = std::this_thread::get_id();
        ++joins;
    };
    live.progress = [&] {
        if (std::this_thread::get_id() != joined) {
            std::lock_guard<std::mutex> g(lock);
            other = std::this_thread::get_id();
        }
        ++steps;
    };
    live.leave = [&] {
        std::lock_guard<std::mutex> g(lock);
        leaves += std::this_thread::get_id() == joined;
    };
    // With a 50 ms cap, each wait ends at least every 50 ms, so 10 reports need about half a
    // second even in a minute-long back-off.
    live.capMs = 50;
    client.setLiveness(live);
    ASSERT_EQ(client.start("127.0.0.1", port), 1);
    EXPECT_TRUE(eventually([&] { return steps >= 10; }, 5000ms * kSlowdown)) << "waiting to reconnect";
    client.stop();

    HubServer hub;
    ASSERT_TRUE(startHub(hub, port));
    ASSERT_EQ(client.start("127.0.0.1", port), 1);
    ASSERT_TRUE(eventually([&] { return client.isConnected(); }));
    // Steps are counted from the connection, so only reports made while connected and idle count
    // here.
    const int connected = steps;
    EXPECT_TRUE(eventually([&] { return steps >= connected + 10; }, 5000ms * kSlowdown)) << "connected, idle";
    client.stop();
    std::lock_guard<std::mutex> g(lock);
    // The client was started and stopped twice, so join and leave each ran twice.
    EXPECT_EQ(joins, 2);
    EXPECT_EQ(leaves, 2);
    EXPECT_EQ(other, std::thread::id()) << "a report from another thread";
}

}  // namespace
