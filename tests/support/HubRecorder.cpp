/*
 * Records hub traffic for tests. The HubServer's list handler turns each received list into JSON,
 * keeps only its objects array in a ReceivedList, and appends it under the mutex. It then notifies
 * the condition variable that waitCount and waitFor sleep on. Readers take copies under the same
 * mutex, and ReceivedList copies deep-copy the JSON, so each copy owns its array. send parses JSON
 * text into a list and broadcasts it.
 */
#include "HubRecorder.h"

#include "gateway/cObjectList.h"
#include "gateway/HubJson.h"

#include <cmath>
#include "Wait.h"

ReceivedList::ReceivedList(const ReceivedList& o)
    : msg(o.msg), objects(o.objects ? json_deep_copy(o.objects) : nullptr), receivedAt(o.receivedAt),
      sentAt(o.sentAt)
{
}

ReceivedList::ReceivedList(ReceivedList&& o) noexcept
    : msg(o.msg), objects(o.objects), receivedAt(o.receivedAt), sentAt(o.sentAt)
{
    // Leaves the source without the array so only one destructor releases it. There is no move
    // assignment, so assigning from an rvalue uses the copying one.
    o.objects = nullptr;
}

ReceivedList& ReceivedList::operator=(const ReceivedList& o)
{
    if (this != &o) {
        // The copy is made before the old array is released, so objects ends holding either the
        // new copy or null.
        json_t* keep = o.objects ? json_deep_copy(o.objects) : nullptr;
        if (objects)
            json_decref(objects);
        objects = keep;
        msg = o.msg;
        receivedAt = o.receivedAt;
        sentAt = o.sentAt;
    }
    return *this;
}

ReceivedList::~ReceivedList()
{
    if (objects)
        json_decref(objects);
}

long long ReceivedList::field(size_t i, const char* key) const
{
    json_t* v = json_object_get(object(i), key);
    // The result is -1 both for an absent or non-integer field and for a field whose value really
    // is -1.
    return json_is_integer(v) ? json_integer_value(v) : -1;
}

double ReceivedList::number(size_t i, const char* key) const
{
    json_t* v = json_object_get(object(i), key);
    return json_is_number(v) ? json_number_value(v) : std::nan("");
}

std::string ReceivedList::text(size_t i, const char* key) const
{
    json_t* v = json_object_get(object(i), key);
    return json_is_string(v) ? json_string_value(v) : std::string();
}

HubRecorder::HubRecorder()
{
    server.setListHandler([this](int, cObjectList& list, uint64_t receivedAt) {
        json_t* j = hubjson::listToJSON(list);
        ReceivedList r;
        r.msg = list.getMsgType();
        // The array gets its own reference before the whole JSON is released below, so it outlives
        // j.
        r.objects = json_incref(json_object_get(j, "objects"));
        r.receivedAt = receivedAt;
        r.sentAt = list.getSentAt();
        json_decref(j);
        std::lock_guard<std::mutex> g(lock);
        received.push_back(std::move(r));
        changed.notify_all();
    });
    // This only wakes waiters to re-check; connections are not recorded.
    server.setConnectionHandler([this](int, bool, const std::string&) {
        std::lock_guard<std::mutex> g(lock);
        changed.notify_all();
    });
    // Port 0 lets the system choose; the result is kept in boundPort so restart reuses it.
    server.start("127.0.0.1", 0);
    boundPort = server.port();
}

HubRecorder::~HubRecorder()
{
    server.stop();
}

bool HubRecorder::restart()
{
    server.stop();
    // The port may linger briefly; try for a while.
    return eventually([&] { return server.start("127.0.0.1", boundPort); }, std::chrono::seconds(5),
                      std::chrono::milliseconds(50));
}

std::vector<ReceivedList> HubRecorder::lists() const
{
    std::lock_guard<std::mutex> g(lock);
    // Returns a copy, so callers read it without holding the lock.
    return received;
}

size_t HubRecorder::count() const
{
    std::lock_guard<std::mutex> g(lock);
    return received.size();
}

void HubRecorder::clear()
{
    std::lock_guard<std::mutex> g(lock);
    received.clear();
}

bool HubRecorder::waitCount(size_t n, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> g(lock);
    return changed.wait_for(g, timeout, [&] { return received.size() >= n; });
}

int HubRecorder::waitFor(const std::function<bool(const ReceivedList&)>& pred,
                         std::chrono::milliseconds timeout, size_t from) const
{
    std::unique_lock<std::mutex> g(lock);
    int found = -1;
    size_t next = from;
    // next persists across wake-ups, so each list from `from` on is tested by pred once; found
    // stays -1 on time-out.
    changed.wait_for(g, timeout, [&] {
        for (; next < received.size(); ++next)
            if (pred(received[next])) {
                found = static_cast<int>(next);
                return true;
            }
        return false;
    });
    return found;
}

bool HubRecorder::waitClients(size_t n, std::chrono::milliseconds timeout) const
{
    return eventually([&] { return server.clientCount() >= n; }, timeout);
}

int HubRecorder::send(const std::string& jsonList)
{
    std::string error;
    hubwire::ListPtr list = hubjson::listFromText(jsonList, error);
    // Text that does not parse returns -1 and sends nothing.
    if (!list)
        return -1;
    return server.broadcast(*list);
}
