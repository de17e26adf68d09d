#include "json/json_value.h"

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace payload {
namespace {

// A value that reports its destruction.
class TrackedValue final : public JsonValue {
 public:
  explicit TrackedValue(bool* destroyed)
      : JsonValue(JsonKind::kInteger), destroyed_(destroyed) {}
  ~TrackedValue() override { *destroyed_ = true; }

 private:
  bool* destroyed_;
};

std::vector<std::string> KeysInOrder(const JsonDictionary& dictionary) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : dictionary) keys.push_back(key);
  return keys;
}

TEST(JsonDictionaryTest, MembersFollowUnsignedByteOrderOfKeys) {
  const std::vector<std::string> expected = {
      "", "B", "a", "ab", "b", "\x7f", "\x80", "\xc3\xa9", "\xff"};
  const std::vector<std::vector<std::string>> insertion_orders = {
      expected,
      {"\xff", "\xc3\xa9", "\x80", "\x7f", "b", "ab", "a", "B", ""},
      {"ab", "\x80", "", "\xff", "b", "B", "\xc3\xa9", "a", "\x7f"},
  };
  for (size_t row = 0; row < insertion_orders.size(); ++row) {
    JsonDictionary dictionary;
    for (const std::string& key : insertion_orders[row]) {
      dictionary.PutInteger(key, 1);
    }
    EXPECT_EQ(KeysInOrder(dictionary), expected) << "insertion order " << row;
  }
}

TEST(JsonDictionaryTest, PutMemberOfExistingKeyDestroysOldValue) {
  JsonDictionary dictionary;
  bool destroyed = false;
  dictionary.PutMember("key", std::make_unique<TrackedValue>(&destroyed));
  dictionary.PutString("other", "x");
  ASSERT_FALSE(destroyed);

  dictionary.PutInteger("key", 7);

  EXPECT_TRUE(destroyed);
  EXPECT_EQ(dictionary.size(), 2u);
  const JsonValue* value = dictionary.Find("key");
  ASSERT_NE(value, nullptr);
  ASSERT_EQ(value->kind(), JsonKind::kInteger);
  EXPECT_EQ(static_cast<const JsonScalar*>(value)->value(), 7);
}

TEST(JsonDictionaryTest, PutStringStoresACopy) {
  JsonDictionary dictionary;
  std::string text = "before";
  dictionary.PutString("key", text);
  text = "after";
  const JsonValue* value = dictionary.Find("key");
  ASSERT_NE(value, nullptr);
  ASSERT_EQ(value->kind(), JsonKind::kString);
  EXPECT_EQ(static_cast<const JsonString*>(value)->value(), "before");
}

TEST(JsonListTest, KeepsAppendOrderAndReturnsStoredValue) {
  JsonList list;
  for (int32_t i = 3; i > 0; --i) {
    auto value = std::make_unique<JsonScalar>(i);
    const JsonValue* expected = value.get();
    EXPECT_EQ(list.AppendOwned(std::move(value)), expected);
  }
  std::vector<int32_t> values;
  for (const auto& element : list) {
    ASSERT_EQ(element->kind(), JsonKind::kInteger);
    values.push_back(static_cast<const JsonScalar&>(*element).value());
  }
  EXPECT_EQ(values, (std::vector<int32_t>{3, 2, 1}));
}

TEST(JsonValueTest, DestroyingThroughBaseDestroysNestedValues) {
  bool in_list = false;
  bool in_dictionary = false;
  auto inner = std::make_unique<JsonDictionary>();
  inner->PutMember("tracked", std::make_unique<TrackedValue>(&in_dictionary));
  auto list = std::make_unique<JsonList>();
  list->AppendOwned(std::make_unique<TrackedValue>(&in_list));
  list->AppendOwned(std::move(inner));
  auto root = std::make_unique<JsonDictionary>();
  root->PutMember("list", std::move(list));
  std::unique_ptr<JsonValue> base = std::move(root);

  base.reset();

  EXPECT_TRUE(in_list);
  EXPECT_TRUE(in_dictionary);
}

}  // namespace
}  // namespace payload
