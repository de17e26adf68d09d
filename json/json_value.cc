#include "json/json_value.h"

#include <utility>

#include "logging/log.h"

namespace payload {

JsonValue::~JsonValue() = default;

JsonValue* JsonDictionary::PutMember(std::string_view key,
                                     std::unique_ptr<JsonValue> value) {
  CHECK(value != nullptr);
  JsonValue* stored = value.get();
  auto it = members_.find(key);
  if (it == members_.end()) {
    members_.emplace(std::string(key), std::move(value));
  } else {
    // Assigning destroys the value the member held.
    it->second = std::move(value);
  }
  return stored;
}

void JsonDictionary::PutInteger(std::string_view key, int32_t value) {
  PutMember(key, std::make_unique<JsonScalar>(value));
}

void JsonDictionary::PutString(std::string_view key, std::string_view value) {
  PutMember(key, std::make_unique<JsonString>(std::string(value)));
}

const JsonValue* JsonDictionary::Find(std::string_view key) const {
  auto it = members_.find(key);
  return it == members_.end() ? nullptr : it->second.get();
}

JsonValue* JsonList::AppendOwned(std::unique_ptr<JsonValue> value) {
  CHECK(value != nullptr);
  JsonValue* stored = value.get();
  elements_.push_back(std::move(value));
  return stored;
}

}  // namespace payload
