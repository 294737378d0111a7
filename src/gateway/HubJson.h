// JSON form of hub objects and lists (jansson).
//
// A list is {"msg": <message type>, "objects": [<object>, ...]}; each object
// is {"type": <object type>, ...fields}. Floats that JSON cannot express
// (NaN, infinities) are written as null, and null reads back as NaN.
#pragma once

#include "gateway/HubWire.h"

#include <cstdint>
#include <string>

typedef struct json_t json_t;
class cObjectList;

namespace hubjson {

// --- Field helpers for the object classes ---

// A JSON number for a float, written with the fewest digits that read back
// to the same float; null for NaN and infinities.
json_t* fromFloat(float v);
// A JSON string; bytes that are not valid UTF-8 become U+FFFD.
json_t* fromText(const std::string& v);

// Readers: 1 when the key was read into `v`, 0 when it is absent (`v` is
// left alone), -1 when its value has the wrong JSON type or is out of range
// (the key is then remembered for badField()).
int getU32(json_t* obj, const char* key, uint32_t& v);
int getFloat(json_t* obj, const char* key, float& v);
int getText(json_t* obj, const char* key, std::string& v);
// The key of the last field a reader refused on this thread.
const char* badField();
// Remembers `key` as refused; returns -1.
int refuse(const char* key);

// --- Lists ---

// New JSON object {"msg": ..., "objects": [...]} (caller owns the reference).
json_t* listToJSON(const cObjectList& list);
// The same as one line of compact JSON text, without a newline.
std::string listToText(const cObjectList& list);
// A compact one-line text of any JSON value, written the same way.
std::string dump(json_t* value);

// A new list with new objects (free both with the ListPtr) from the JSON
// form; null with a reason in `error` when the form is wrong: not an object,
// "msg" missing or not 0..255, "objects" missing or not an array, an object
// without a known "type" (0..14), or a field of the wrong JSON type. Keys
// other than "msg" and "objects" are ignored.
hubwire::ListPtr listFromJSON(json_t* root, std::string& error);
// The same from JSON text (`error` tells where the text is broken).
hubwire::ListPtr listFromText(const std::string& text, std::string& error);

}  // namespace hubjson
