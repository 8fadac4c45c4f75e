/*
 * Wraps json-c nodes in handles that each own one reference, so building, reading, parsing and
 * writing JSON need no counting by hand. Node() only lends the pointer; before a node goes into
 * another handle or a container, Share takes a further reference, because each of them later
 * releases one. As nodes are shared, a change made through one handle shows in the others. Text
 * comes in through the parse functions and goes out through ToJsonString or ToFile.
 */
#include "base/json.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#include "base/atomic_file.h"
#include "base/autofd.h"
#include "base/bounded_read.h"
#include "base/log.h"
#include "base/redact.h"
#include "base/throw.h"

Json::Json() : upJsonC(json_object_new_object()) {}

Json::Json(json_object* node) : upJsonC(node) {}

Json::Json(Json const& other) : upJsonC(Share(other.Node())) {}

// Only the two containers can start out empty: Json(Json::Int) throws, with the number 1 in its
// message.
Json::Json(JsonType type) {
    if (type == Object) {
        upJsonC.reset(json_object_new_object());
    } else if (type == Array) {
        upJsonC.reset(json_object_new_array());
    } else {
        THROW_RUNTIME_ERROR("Constructer type. " + std::to_string(static_cast<int>(type)));
    }
}

// Leaves the handle without a node. The overload also keeps a plain nullptr from being ambiguous
// between the two pointer constructors.
Json::Json(decltype(nullptr)) {}

Json::Json(std::string text) : upJsonC(json_object_new_string(text.c_str())) {}

// Without this overload a string literal would pick the bool constructor, since a pointer converts
// to bool ahead of a conversion to std::string.
Json::Json(char const* text) : upJsonC(json_object_new_string(text)) {}

Json::Json(int value) : upJsonC(json_object_new_int(value)) {}

Json::Json(long value) : upJsonC(json_object_new_int64(value)) {}

Json::Json(bool value) : upJsonC(json_object_new_boolean(value)) {}

Json::Json(double value) : upJsonC(json_object_new_double(value)) {}

Json::Json(std::set<std::string> const& values) : upJsonC(json_object_new_array()) {
    for (const auto& value : values) ArrayAdd(Json(value));
}

Json& Json::operator=(Json const& other) {
    // Only this handle's reference to the old node is dropped; other holders keep that node alive.
    if (this != &other) upJsonC.reset(Share(other.Node()));
    return *this;
}

Json& Json::operator=(Json&& other) {
    return *this = static_cast<Json const&>(other);
}

Json::JsonType Json::GetType() const {
    switch (json_object_get_type(Node())) {
        case json_type_string:
            return String;
        case json_type_int:
            return Int;
        case json_type_double:
            return Double;
        case json_type_boolean:
            return Boolean;
        case json_type_object:
            return Object;
        case json_type_array:
            return Array;
        // A handle without a node ends here too, as json-c reports a null pointer as
        // json_type_null.
        case json_type_null:
            break;
    }
    return Null;
}

// The caller gets a reference of its own and must release it with json_object_put; a null handle
// gives null.
json_object* Json::GetJsonC() {
    return Share(Node());
}

void Json::RequireNode() const {
    if (!Node()) THROW_RUNTIME_ERROR("Null pointer");
}

void Json::ThrowTypeError(const char* prefix) const {
    // The node text goes into the message and the log: keep secrets out of both.
    THROW_RUNTIME_ERROR(std::string(prefix) + Redact_Secrets(ToJsonString(false)));
}

// The lenient lookup: a null handle, a non-object and a missing key all give a null handle, so
// j["a"]["b"] can be chained without checks. A member whose value is null looks the same; Has
// tells the two apart.
Json Json::operator[](std::string key) const {
    json_object* member = nullptr;
    if (!Node() || !json_object_is_type(Node(), json_type_object)) return Json(nullptr);
    if (!json_object_object_get_ex(Node(), key.c_str(), &member)) return Json(nullptr);
    return Json(Share(member));
}

// The strict lookup: a missing key and a node that is no object raise the same error, while a
// member that holds null is returned as a null handle.
Json Json::Get(std::string key) const {
    RequireNode();
    json_object* member = nullptr;
    if (json_object_is_type(Node(), json_type_object) &&
        json_object_object_get_ex(Node(), key.c_str(), &member)) {
        return Json(Share(member));
    }
    LogPrintf("json: %s\n", Redact_Secrets(ToJsonString(false)).c_str());
    THROW_SYSTEM_ERROR_MSG(59, "Key not exist '" + key + "'.");
}

bool Json::Has(std::string key) const {
    RequireNode();
    if (!json_object_is_type(Node(), json_type_object)) return false;
    // Only presence counts, so a member whose value is null is reported as there.
    return json_object_object_get_ex(Node(), key.c_str(), nullptr);
}

Json& Json::AddObject(std::string key, Json const& value) {
    RequireNode();
    if (!json_object_is_type(Node(), json_type_object)) {
        ThrowTypeError("AddObject Type error. ");
    }
    // json-c takes over the reference passed in, hence Share. A key already present has its value
    // replaced, and a null handle is stored as JSON null.
    json_object_object_add(Node(), key.c_str(), Share(value.Node()));
    return *this;
}

int Json::GetObjectSize() const {
    RequireNode();
    if (!json_object_is_type(Node(), json_type_object))
        ThrowTypeError("GetObjectSize Type error. ");
    return json_object_object_length(Node());
}

int Json::GetArraySize() const {
    RequireNode();
    if (!json_object_is_type(Node(), json_type_array)) ThrowTypeError("GetArraySize Type error. ");
    return static_cast<int>(json_object_array_length(Node()));
}

Json Json::operator[](int index) const {
    if (!Node()) return Json(nullptr);
    return GetArrayIndex(index);
}

Json Json::GetArrayIndex(int index) const {
    RequireNode();
    if (!json_object_is_type(Node(), json_type_array)) ThrowTypeError("GetArrayIndex Type error. ");
    if (index < 0) return Json(nullptr);  // json-c holds no element there
    // The sign is ruled out above, so the cast keeps the value. With three elements, 0 to 2 are
    // read, 3 throws and -1 has already given null.
    if (static_cast<size_t>(index) >= json_object_array_length(Node())) {
        THROW_RUNTIME_ERROR("Out of range.");
    }
    return Json(Share(json_object_array_get_idx(Node(), index)));
}

Json& Json::ArrayAdd(Json const& value) {
    RequireNode();
    if (!json_object_is_type(Node(), json_type_array)) ThrowTypeError("ArrayAdd Type error. ");
    json_object_array_add(Node(), Share(value.Node()));
    return *this;
}

Json& Json::ArrayDel(int index) {
    RequireNode();
    if (!json_object_is_type(Node(), json_type_array)) ThrowTypeError("ArrayDel Type error. ");
    // An index outside the array is ignored without an error. Later elements move down after a
    // removal, so several indexes must be deleted from the highest to the lowest.
    if (index >= 0 && static_cast<size_t>(index) < json_object_array_length(Node())) {
        json_object_array_del_idx(Node(), index, 1);
    }
    return *this;
}

std::string Json::ToString() const {
    if (GetType() != String) ThrowTypeError("ToString Type error. ");
    return json_object_get_string(Node());
}

int Json::ToInt() const {
    return json_object_get_int(Node());
}

int64_t Json::ToInt64() const {
    return json_object_get_int64(Node());
}

double Json::ToDouble() const {
    return json_object_get_double(Node());
}

bool Json::ToBoolean() const {
    if (GetType() != Boolean) ThrowTypeError("ToBoolean Type error. ");
    return json_object_get_boolean(Node());
}

std::set<std::string> Json::ToStringSet() const {
    if (GetType() != Array) ThrowTypeError("ToStringSet Type error. ");
    std::set<std::string> values;
    int size = GetArraySize();
    // ToString throws at the first element that is not a string. Duplicates merge: ["b","a","b"]
    // gives a and b.
    for (int i = 0; i < size; ++i) values.insert(GetArrayIndex(i).ToString());
    return values;
}

Json Json::ParseString(std::string text) {
    json_tokener_error error = json_tokener_success;
    json_object* node = json_tokener_parse_verbose(text.c_str(), &error);
    // The error code decides, not the pointer: the valid text "null" also yields a null pointer,
    // and is returned as a null handle.
    if (error != json_tokener_success) {
        json_object_put(node);
        LogPrintf("Parse error %s\n", Redact_Secrets(text).c_str());
        THROW_RUNTIME_ERROR("json_tokener_parse_verbose error.");
    }
    return Json(node);
}

Json& Json::Parse(std::string text) {
    // The old node is let go first, so a failed parse leaves this handle null instead of holding
    // the earlier value. Unlike ParseString, this method judges by the pointer, so the text "null"
    // throws as well.
    upJsonC.reset();
    upJsonC.reset(json_tokener_parse(text.c_str()));
    if (!Node()) {
        LogPrintf("Parse error %s\n", Redact_Secrets(text).c_str());
        THROW_RUNTIME_ERROR("json_tokener_parse error.");
    }
    return *this;
}

Json Json::ParseFromFile(std::string path, size_t bound) {
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO.
    AutoFD fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.fd < 0) {
        // Kept before logging, whose own output calls may overwrite errno.
        const int saved = errno;
        LogPrintf("Json::ParseFromFile error %s\n", path.c_str());
        THROW_SYSTEM_ERROR(saved);
    }
    std::string text;
    try {
        text = Read_Bounded(fd.fd, path, bound);
    } catch (const std::system_error&) {
        LogPrintf("Json::ParseFromFile error\n");
        throw;
    }
    try {
        return ParseString(text);
    } catch (const std::runtime_error&) {
        // The parse error shows the content only (and that redacted): which file held it is
        // what the reader needs to mend it.
        LogPrintf("Json::ParseFromFile error %s: not JSON\n", path.c_str());
        throw;
    }
}

void Json::ToFile(std::string path) const {
    ToFile(std::move(path), AtomicWriteOptions{});
}

void Json::ToFile(std::string path, const AtomicWriteOptions& options) const {
    // json-c refuses to write a null value; so do we, before anything touches the disk.
    if (!Node()) THROW_RUNTIME_ERROR("json_object_to_file error");
    WriteFileAtomically(path, json_object_to_json_string_ext(Node(), JSON_C_TO_STRING_PLAIN),
                        options);
}

// The compact form still has spaces, { "a": 1 }, whereas ToFile writes {"a":1}. The text is copied
// because json-c keeps it in a buffer owned by the node and reuses it.
std::string Json::ToJsonString(bool pretty) const {
    const char* text = pretty ? json_object_to_json_string_ext(Node(), JSON_C_TO_STRING_PRETTY)
                              : json_object_to_json_string(Node());
    return text ? text : "null";
}
