/*
 * Converts between jansson values and cObjectList. Writing wraps each object's getJSONObj() output
 * with the message type. Reading checks the outer shape and each item's type before handing the
 * item to cObject::create and parse. Getters report a bad field through refuse(), which stores the
 * key in a thread-local that listFromJSON reads back through badField() for its error text.
 * fromFloat and fromText build values that read back unchanged or as valid UTF-8.
 */
#include "gateway/HubJson.h"

#include "gateway/cObject.h"
#include "gateway/cObjectList.h"

#include <jansson.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace hubjson {

namespace {

// One per thread, so parses on different threads do not overwrite each other's key; it holds the
// caller's key pointer, not a copy.
thread_local const char* lastBadField = "";

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
size_t utf8Sequence(const std::string& s, size_t i)
{
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80)
        return 1;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the string counts as invalid.
    if (i + n > s.size())
        return 0;
    for (size_t k = 1; k < n; ++k) {
        const unsigned char cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (cc & 0x3F);
    }
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

// Fifteen significant digits print the decimal chosen by fromFloat exactly, without the binary
// tail that more digits of the double would show.
const size_t kDumpFlags = JSON_COMPACT | JSON_REAL_PRECISION(15);

}  // namespace

json_t* fromFloat(float v)
{
    // NaN and the infinities have no JSON form; they become null, which getFloat reads back as
    // NaN.
    if (!std::isfinite(v))
        return json_null();
    // The shortest decimal that reads back to the same float, carried in a
    // double: written with 15 digits it prints as that decimal ("0.1", not
    // "0.100000001490116"). The check reads it the way the JSON reader does
    // (a double, then narrowed), so the round trip is exact.
    char buf[32];
    // Example: 0.1f printed with 6 digits is "0.1", and that double narrows back to the same
    // float, so 0.1 is stored.
    for (int precision = 6; precision <= 9; ++precision) {
        std::snprintf(buf, sizeof buf, "%.*g", precision, static_cast<double>(v));
        const double d = std::strtod(buf, nullptr);
        if (static_cast<float>(d) == v)
            return json_real(d);
    }
    return json_real(static_cast<double>(v));
}

json_t* fromText(const std::string& v)
{
    std::string clean;
    clean.reserve(v.size());
    for (size_t i = 0; i < v.size();) {
        size_t n = utf8Sequence(v, i);
        // Each invalid byte and each NUL becomes U+FFFD, and the scan moves on by one byte, so a
        // broken two-byte run yields two replacement characters.
        if (n == 0 || (n == 1 && v[i] == '\0')) {
            clean += "\xEF\xBF\xBD";
            ++i;
        } else {
            clean.append(v, i, n);
            i += n;
        }
    }
    json_t* s = json_stringn(clean.data(), clean.size());
    // Falls back to an empty string if jansson refuses the text, so the result is never null.
    return s ? s : json_string("");
}

// The convention shared by the getters is 0 when absent with v left as it was, 1 when read, and -1
// for a wrong type or range, with the key recorded.
int getU32(json_t* obj, const char* key, uint32_t& v)
{
    json_t* value = json_object_get(obj, key);
    if (!value)
        return 0;
    if (!json_is_integer(value))
        return refuse(key);
    json_int_t i = json_integer_value(value);
    // Accepts only 0 through 4294967295, so the narrowing below cannot wrap.
    if (i < 0 || i > static_cast<json_int_t>(0xFFFFFFFFu))
        return refuse(key);
    v = static_cast<uint32_t>(i);
    return 1;
}

int getFloat(json_t* obj, const char* key, float& v)
{
    json_t* value = json_object_get(obj, key);
    if (!value)
        return 0;
    if (json_is_null(value)) {
        v = std::numeric_limits<float>::quiet_NaN();
        return 1;
    }
    if (!json_is_number(value))
        return refuse(key);
    double d = json_number_value(value);
    // Values beyond float's range are refused rather than narrowed to infinity.
    if (std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max()))
        return refuse(key);
    v = static_cast<float>(d);
    return 1;
}

int getText(json_t* obj, const char* key, std::string& v)
{
    json_t* value = json_object_get(obj, key);
    if (!value)
        return 0;
    if (!json_is_string(value))
        return refuse(key);
    // Copies by length, so a NUL inside the JSON string is kept.
    v.assign(json_string_value(value), json_string_length(value));
    return 1;
}

const char* badField()
{
    return lastBadField;
}

int refuse(const char* key)
{
    lastBadField = key;
    return -1;
}

json_t* listToJSON(const cObjectList& list)
{
    json_t* root = json_object();
    // The _new setters take over each reference, so the caller frees only root.
    json_object_set_new(root, "msg", json_integer(list.getMsgType()));
    json_t* objects = json_array();
    for (int i = 0; i < list.numObjects(); ++i) {
        const cObject* object = list.at(i);
        // A null entry, or an object with no JSON form, becomes JSON null, so array positions
        // match list indices.
        json_t* o = object ? object->getJSONObj() : nullptr;
        json_array_append_new(objects, o ? o : json_null());
    }
    json_object_set_new(root, "objects", objects);
    return root;
}

std::string dump(json_t* value)
{
    // JSON_ENCODE_ANY also allows a bare value, not only an object or array; a failed dump gives
    // an empty string.
    char* text = json_dumps(value, kDumpFlags | JSON_ENCODE_ANY);
    if (!text)
        return std::string();
    std::string out(text);
    std::free(text);
    return out;
}

std::string listToText(const cObjectList& list)
{
    json_t* root = listToJSON(list);
    std::string out = dump(root);
    json_decref(root);
    return out;
}

hubwire::ListPtr listFromJSON(json_t* root, std::string& error)
{
    if (!json_is_object(root)) {
        error = "a list must be a JSON object {\"msg\": ..., \"objects\": [...]}";
        return nullptr;
    }
    json_t* msg = json_object_get(root, "msg");
    if (!msg) {
        error = "\"msg\" (the message type) is missing";
        return nullptr;
    }
    // Limited to 0 through 255 because the type is stored as an unsigned char.
    if (!json_is_integer(msg) || json_integer_value(msg) < 0 || json_integer_value(msg) > 255) {
        error = "\"msg\" must be an integer from 0 to 255";
        return nullptr;
    }
    json_t* objects = json_object_get(root, "objects");
    if (!json_is_array(objects)) {
        error = objects ? "\"objects\" must be an array" : "\"objects\" is missing";
        return nullptr;
    }
    hubwire::ListPtr list(new cObjectList);
    list->setMsgType(static_cast<unsigned char>(json_integer_value(msg)));
    size_t index;
    json_t* item;
    json_array_foreach(objects, index, item)
    {
        // Error texts name the failing item by index, for example objects[2].
        const std::string where = "objects[" + std::to_string(index) + "]";
        if (!json_is_object(item)) {
            error = where + " is not a JSON object";
            return nullptr;
        }
        json_t* type = json_object_get(item, "type");
        if (!type) {
            error = where + ": \"type\" is missing";
            return nullptr;
        }
        if (!json_is_integer(type) || json_integer_value(type) < 0 ||
            json_integer_value(type) > 0xFFFFFFFFLL) {
            error = where + ": \"type\" must be an object type from 0 to 4294967295";
            return nullptr;
        }
        cObject* object = cObject::create(static_cast<uint32_t>(json_integer_value(type)));
        list->add(object);
        if (object->parse(item) != 0) {
            error = where + ": \"" + std::string(badField()) + "\" has the wrong JSON type or is out of range";
            return nullptr;
        }
    }
    return list;
}

hubwire::ListPtr listFromText(const std::string& text, std::string& error)
{
    json_error_t jerr;
    // json_loadb takes the length, so the text needs no terminating NUL.
    json_t* root = json_loadb(text.data(), text.size(), 0, &jerr);
    if (!root) {
        error = "not valid JSON (column " + std::to_string(jerr.column) + "): " + jerr.text;
        return nullptr;
    }
    hubwire::ListPtr list = listFromJSON(root, error);
    // root is released whichever way listFromJSON ended.
    json_decref(root);
    return list;
}

}  // namespace hubjson
