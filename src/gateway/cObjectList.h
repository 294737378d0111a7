// A hub message: a message type and a list of object pointers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class cObject;

class cObjectList {
public:
    cObjectList();
    // Frees the list, not the objects it holds.
    ~cObjectList();
    cObjectList(const cObjectList&) = delete;
    cObjectList& operator=(const cObjectList&) = delete;

    void setMsgType(unsigned char type) { msgType = type; }
    unsigned char getMsgType() const { return msgType; }

    // Stores the pointer; no copy, no ownership.
    void add(cObject* object);
    int numObjects() const { return static_cast<int>(count); }
    // The object at `index` (0 to numObjects() - 1), null out of range. Does
    // not move the walk of first()/next().
    cObject* at(int index) const;
    // Walk: first() then next() until null.
    cObject* first();
    cObject* next();
    // Destroys the objects held and empties the list.
    void deleteObjects();

    // Milliseconds since the epoch at which the list was handed to
    // cObjectClient::send (set on received lists; 0 otherwise).
    uint64_t getSentAt() const { return sentAt; }
    void setSentAt(uint64_t ms) { sentAt = ms; }

private:
    // The first objects are held in the list itself: a list of a sample, an
    // event or a request (one object) or of a device's analogue inputs
    // (eight) costs no allocation.
    static constexpr size_t INLINE = 8;
    cObject* const& slot(size_t index) const
    {
        return index < INLINE ? inlineObjects[index] : spill[index - INLINE];
    }
    unsigned char msgType = 0;
    cObject* inlineObjects[INLINE] = {};
    std::vector<cObject*> spill;  // the objects after the first INLINE
    size_t count = 0;
    size_t cursor = 0;
    uint64_t sentAt = 0;
};

// Receiver of hub messages. The client calls onObjectList on its receiving
// thread, one list at a time; the list and its objects belong to the client
// and are freed after the call, so a listener keeps neither.
class cObjectListener {
public:
    virtual void onObjectList(cObjectList* list) = 0;
    virtual ~cObjectListener();
};
