// Handles: UUID form, a closed handle unknown on its next use, and
// registrations, lookups and removals from many threads at once.

#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

#include "lampwick/HandleTable.h"

namespace {

using LampwickLib::Api::HandleTable;

TEST(HandleTable, HandlesAreUuidsAndClosedOnesAreUnknown) {
  HandleTable<int> table;
  const auto handle = table.Register(std::make_shared<int>(7));
  EXPECT_TRUE(std::regex_match(handle, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << handle;
  EXPECT_EQ(*table.Find(handle), 7);
  EXPECT_EQ(*table.Remove(handle), 7);
  EXPECT_EQ(table.Find(handle), nullptr);
  EXPECT_EQ(table.Remove(handle), nullptr);
}

TEST(HandleTable, ConcurrentOpensAndClosesKeepEveryObject) {
  HandleTable<int> table;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&table, t] {
      for (int i = 0; i < 200; ++i) {
        const auto h = table.Register(std::make_shared<int>(t * 1000 + i));
        ASSERT_EQ(*table.Find(h), t * 1000 + i);
        ASSERT_EQ(*table.Remove(h), t * 1000 + i);
      }
    });
  for (auto& t : threads) t.join();
}

}  // namespace
