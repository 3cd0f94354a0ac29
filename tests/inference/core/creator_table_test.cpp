// The creator registries' fixed table: the first creator of a key stays, a null creator is stored as
// present, and a full table refuses new keys while keeping what it holds.
#include "inference/core/creator_table.h"

#include <gtest/gtest.h>

namespace {

using nolkllm::CreatorInsert;

TEST(CreatorTable, FirstCreatorStaysAndAFullTableRefusesNewKeys) {
  int a = 0, b = 0, c = 0;
  nolkllm::CreatorTable<int, int, 3> table;
  EXPECT_EQ(table.insert(7, &a), CreatorInsert::kStored);
  EXPECT_EQ(table.insert(7, &b), CreatorInsert::kPresent);
  EXPECT_EQ(table.insert(-2, nullptr), CreatorInsert::kStored);
  EXPECT_EQ(table.insert(-2, &b), CreatorInsert::kPresent);
  EXPECT_EQ(table.insert(900, &c), CreatorInsert::kStored);
  EXPECT_EQ(table.insert(5, &b), CreatorInsert::kFull);
  EXPECT_EQ(table.insert(7, &c), CreatorInsert::kPresent);

  const struct {
    int key;
    bool present;
    int* creator;
  } lookups[] = {{7, true, &a}, {-2, true, nullptr}, {900, true, &c}, {5, false, nullptr}, {0, false, nullptr}};
  for (const auto& lookup : lookups) {
    int* creator = nullptr;
    EXPECT_EQ(table.find(lookup.key, &creator), lookup.present) << lookup.key;
    EXPECT_EQ(creator, lookup.creator) << lookup.key;
  }
}

}  // namespace
