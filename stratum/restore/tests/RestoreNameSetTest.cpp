#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "strx/RestoreNameSet.h"

using basq::String;
using strx::CRestoreNameSet;

// Exact names only: prefixes, case, an empty name, a NUL inside a name,
// units above the surrogates; looked up between adds as after them.
TEST(RestoreNameSet, HoldsExactlyTheNamesAdded) {
  const std::u16string withNul(u"a\0b", 3);
  const std::vector<String> added = {u"file", u"file.txt", u"", String(withNul), u"\U0001F600", u"\uFFFD", u"Ab"};
  const std::vector<String> absent = {u"fil",    u"file.tx", u"FILE",      u"a", String(std::u16string(u"a\0c", 3)),
                                      u"\uFFFE", u"ab",      u"\U0001F601"};
  CRestoreNameSet set;
  EXPECT_FALSE(set.contains(u"file"));
  for (size_t i = 0; i < added.size(); ++i) {
    set.add(added[i]);
    for (size_t j = 0; j < added.size(); ++j) EXPECT_EQ(set.contains(added[j]), j <= i) << i << " " << j;
  }
  set.add(u"file");  // again: still one name
  for (const String& name : added) EXPECT_TRUE(set.contains(name)) << name.toUTF8();
  for (const String& name : absent) EXPECT_FALSE(set.contains(name)) << name.toUTF8();
  set.clear();
  EXPECT_TRUE(set.isEmpty());
  for (const String& name : added) EXPECT_FALSE(set.contains(name));
}

// Names added in any order: the thousands a large folder gives.
TEST(RestoreNameSet, ManyNamesInAnyOrder) {
  CRestoreNameSet set;
  for (int i = 0; i < 20000; ++i) set.add(String::fromUTF8("n" + std::to_string((i * 7919) % 20000)));
  for (int i = 0; i < 20000; ++i) EXPECT_TRUE(set.contains(String::fromUTF8("n" + std::to_string(i)))) << i;
  EXPECT_FALSE(set.contains(u"n20000"));
  EXPECT_FALSE(set.contains(u"n"));
}
