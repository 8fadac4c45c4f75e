#pragma once
// Json: a handle on a json-c node. Copies share the node (json-c reference counting);
// nothing here copies a node. A handle without a node is the JSON value null.

#include <json-c/json.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "base/atomic_file.h"

class Json {
  public:
    enum JsonType { String = 0, Int = 1, Double = 2, Boolean = 3, Object = 4, Array = 5, Null = 6 };

    Json();                            // an empty object
    explicit Json(json_object* node);  // adopts one reference the caller holds
    Json(Json const& other);
    explicit Json(JsonType type);
    Json(decltype(nullptr));
    Json(std::string text);
    Json(char const* text);
    Json(int value);
    Json(long value);
    Json(bool value);
    Json(double value);
    Json(std::set<std::string> const& values);
    ~Json() = default;

    // Both forms share the right-hand node; the move form leaves the right side as it was.
    Json& operator=(Json const& other);
    Json& operator=(Json&& other);

    JsonType GetType() const;
    explicit operator bool() const { return upJsonC != nullptr; }
    json_object* GetJsonC();

    Json operator[](std::string key) const;
    Json Get(std::string key) const;
    bool Has(std::string key) const;
    Json& AddObject(std::string key, Json const& value);
    int GetObjectSize() const;
    int GetArraySize() const;
    Json operator[](int index) const;
    Json GetArrayIndex(int index) const;
    Json& ArrayAdd(Json const& value);
    Json& ArrayDel(int index);

    std::string ToString() const;
    int ToInt() const;
    int64_t ToInt64() const;
    double ToDouble() const;
    bool ToBoolean() const;
    std::set<std::string> ToStringSet() const;

    static Json ParseString(std::string text);
    Json& Parse(std::string text);
    // Opened without blocking; a file past `bound` bytes is refused unread (Read_Bounded).
    static Json ParseFromFile(std::string path, size_t bound = SIZE_MAX);
    // Replaces the file whole with the compact text of the value (WriteFileAtomically).
    void ToFile(std::string path) const;
    void ToFile(std::string path, const AtomicWriteOptions& options) const;
    std::string ToJsonString(bool pretty) const;

  private:
    struct Put {
        void operator()(json_object* node) const { json_object_put(node); }
    };
    static json_object* Share(json_object* node) { return node ? json_object_get(node) : nullptr; }
    json_object* Node() const { return upJsonC.get(); }
    void RequireNode() const;
    [[noreturn]] void ThrowTypeError(const char* prefix) const;

    std::unique_ptr<json_object, Put> upJsonC;
};
