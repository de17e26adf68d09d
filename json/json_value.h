#ifndef PAYLOAD_JSON_JSON_VALUE_H_
#define PAYLOAD_JSON_JSON_VALUE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace payload {

// The kind of a JSON value, fixed when the value is created.
enum class JsonKind { kInteger, kString, kDictionary, kList };

// A node of a JSON value tree. Values are not copyable; containers own their
// values, and destroying a value through this base destroys all below it.
class JsonValue {
 public:
  JsonValue(const JsonValue&) = delete;
  JsonValue& operator=(const JsonValue&) = delete;
  virtual ~JsonValue();

  JsonKind kind() const { return kind_; }

 protected:
  explicit JsonValue(JsonKind kind) : kind_(kind) {}

 private:
  const JsonKind kind_;
};

// A signed 32-bit integer value.
class JsonScalar final : public JsonValue {
 public:
  explicit JsonScalar(int32_t value)
      : JsonValue(JsonKind::kInteger), value_(value) {}

  int32_t value() const { return value_; }

 private:
  int32_t value_;
};

// A string value holding bytes; UTF-8 is expected but not enforced.
class JsonString final : public JsonValue {
 public:
  explicit JsonString(std::string value)
      : JsonValue(JsonKind::kString), value_(std::move(value)) {}

  const std::string& value() const { return value_; }

 private:
  std::string value_;
};

// A dictionary whose members are ordered by the unsigned bytes of their keys,
// a prefix first, whatever the order of insertion.
class JsonDictionary final : public JsonValue {
 public:
  using Members =
      std::map<std::string, std::unique_ptr<JsonValue>, std::less<>>;

  JsonDictionary() : JsonValue(JsonKind::kDictionary) {}

  // Stores value (not null) under key, destroying any value the key held.
  // Returns the stored value.
  JsonValue* PutMember(std::string_view key, std::unique_ptr<JsonValue> value);

  // Stores a new integer value under key.
  void PutInteger(std::string_view key, int32_t value);

  // Stores a new string value holding a copy of value under key.
  void PutString(std::string_view key, std::string_view value);

  // The value stored under key; null when there is none.
  const JsonValue* Find(std::string_view key) const;

  const Members& members() const { return members_; }
  size_t size() const { return members_.size(); }
  Members::const_iterator begin() const { return members_.begin(); }
  Members::const_iterator end() const { return members_.end(); }

 private:
  Members members_;
};

// A list of owned values in the order in which they were appended.
class JsonList final : public JsonValue {
 public:
  using Elements = std::vector<std::unique_ptr<JsonValue>>;

  JsonList() : JsonValue(JsonKind::kList) {}

  // Stores value (not null) after the last element. Returns the stored value.
  JsonValue* AppendOwned(std::unique_ptr<JsonValue> value);

  const Elements& elements() const { return elements_; }
  size_t size() const { return elements_.size(); }
  Elements::const_iterator begin() const { return elements_.begin(); }
  Elements::const_iterator end() const { return elements_.end(); }

 private:
  Elements elements_;
};

}  // namespace payload

#endif  // PAYLOAD_JSON_JSON_VALUE_H_
