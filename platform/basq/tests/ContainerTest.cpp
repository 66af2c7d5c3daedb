/*
 * Puts the basq containers through short scenarios and checks what calls return, throw and leave
 * behind. The steps of a test work on the same objects, so a later expectation often rests on the
 * elements an earlier call left. Two counts live outside the containers: the number of living
 * Tracked objects, and the bytes of large blocks held back for reuse, which depend on the buffers
 * freed and on the reuse objects alive.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "basq/Array.h"
#include "basq/Buffer.h"
#include "basq/Flags.h"
#include "basq/HashMap.h"
#include "basq/List.h"
#include "basq/Map.h"
#include "basq/SimpleType.h"
#include "basq/Stream.h"
#include "basq/String.h"

using namespace basq;

namespace {

String fromUnits(std::initializer_list<char16_t> units) { return String(std::u16string(units)); }

// Counts its living objects: the constructors, the copying one included, add one and the
// destructor takes one off. Assignment leaves the count alone, since it makes no object, and with
// no move constructor a move counts as a copy.
struct Tracked {
  static int live;
  int v = 0;
  Tracked() { ++live; }
  explicit Tracked(int x) : v(x) { ++live; }
  Tracked(const Tracked& o) : v(o.v) { ++live; }
  Tracked& operator=(const Tracked& o) = default;
  ~Tracked() { --live; }
};
int Tracked::live = 0;

}  // namespace

TEST(Containers, StringKeysOrderByUTF16CodeUnits) {
  // U+1F600 is D83D DE00 in UTF-16: it sorts before U+E000 and U+FFFD,
  // although its code point is larger.
  const String astral = String::fromCodePoint(0x1F600);
  const String privateUse = fromUnits({0xE000});
  const String replacement = fromUnits({0xFFFD});
  const String ascii = "z";
  EXPECT_LT(astral, privateUse);
  EXPECT_LT(astral, replacement);
  EXPECT_LT(ascii, astral);

  TSet<String> set{replacement, privateUse, astral, ascii, astral};
  EXPECT_EQ(set.getCount(), 4u);
  std::vector<String> order(set.begin(), set.end());
  EXPECT_EQ(order, (std::vector<String>{ascii, astral, privateUse, replacement}));

  TMap<String, int> map;
  map.set(privateUse, 1);
  map.set(astral, 2);
  map.set(ascii, 3);
  EXPECT_EQ(map.getKeys().toVector(), (std::vector<String>{ascii, astral, privateUse}));
}

TEST(Containers, ArrayOperationsAndBounds) {
  TArray<int> a{3, 1, 2};
  EXPECT_EQ(a.add(5), 3u);
  a.insert(0, 9);
  EXPECT_EQ(a.toVector(), (std::vector<int>{9, 3, 1, 2, 5}));
  // {9, 3, 1, 2, 5} loses index 1, the 3, and then the value 2. That leaves {9, 1, 5}, with 5 at
  // index 2.
  a.removeAt(1);
  EXPECT_TRUE(a.remove(2));
  EXPECT_FALSE(a.remove(42));
  EXPECT_EQ(a.indexOf(5), 2);
  EXPECT_EQ(a.indexOf(7), -1);
  a.sort();
  EXPECT_EQ(a.toVector(), (std::vector<int>{1, 5, 9}));
  // Leaves {1, 5}. The refused calls below share this array and count on these two elements, so
  // none of them may change it before it throws.
  EXPECT_EQ(a.removeLast(), 9);

  struct Case {
    const char* what;
    std::function<void(TArray<int>&)> call;
  };
  const Case cases[] = {
      {"get", [](TArray<int>& x) { x.get(2); }},
      {"set", [](TArray<int>& x) { x.set(2, 0); }},
      {"removeAt", [](TArray<int>& x) { x.removeAt(2); }},
      {"insert", [](TArray<int>& x) { x.insert(3, 0); }},
      {"removeRange", [](TArray<int>& x) { x.removeRange(1, 2); }},
  };
  for (const auto& c : cases) EXPECT_THROW(c.call(a), CInvalidArgError) << c.what;
  TArray<int> empty;
  EXPECT_THROW(empty.getLast(), CInvalidArgError);
  EXPECT_THROW(empty.removeLast(), CInvalidArgError);
}

TEST(Containers, CopiesAreDeepAndCountedSharingIsNot) {
  P<TArray<String>> shared = new TArray<String>{"a"};
  P<TArray<String>> alias = shared;
  // A copy takes the elements but not the reference count: no P holds it, so its count is 0, while
  // shared and alias make 2 for the original.
  TArray<String> copy = *shared;
  alias->add("b");
  EXPECT_EQ(shared->getCount(), 2u);
  EXPECT_EQ(copy.getCount(), 1u);
  EXPECT_EQ(copy.getRefCount(), 0);
  EXPECT_EQ(shared->getRefCount(), 2);
}

TEST(Containers, EnumerationIsASnapshotFromAStartIndex) {
  TArray<int> a{1, 2, 3, 4};
  // Takes the elements from index 1 on at once: the 5 added next is not seen, and reset goes back
  // to 2, not to the array's first element.
  P<ITEnum<int>> e = a.getEnum(1);
  a.add(5);
  EXPECT_EQ(e->getCount(), 3);
  EXPECT_EQ(enumToVector(*e), (std::vector<int>{2, 3, 4}));
  EXPECT_FALSE(e->hasMore());
  EXPECT_THROW(e->next(), CBadStateError);
  e->reset();
  EXPECT_EQ(e->next(), 2);
  // A start past the end gives an empty enumeration, not an error.
  EXPECT_EQ(a.getEnum(10)->getCount(), 0);

  TList<String> l{"x", "y"};
  EXPECT_EQ(enumToVector(*l.getEnum()), (std::vector<String>{"x", "y"}));
  TSet<int> s{3, 1};
  EXPECT_EQ(enumToVector(*s.getEnum()), (std::vector<int>{1, 3}));
}

TEST(Containers, DirtyArrayReusesEntriesPastTheCount) {
  Tracked::live = 0;
  {
    TDirtyArray<Tracked> d;
    for (int i = 0; i < 4; ++i) d.add(Tracked(i));
    EXPECT_EQ(Tracked::live, 4);
    d.removeAt(1);  // later ones shift down
    ASSERT_EQ(d.getCount(), 3u);
    EXPECT_EQ(d[0].v, 0);
    EXPECT_EQ(d[1].v, 2);
    EXPECT_EQ(d[2].v, 3);
    EXPECT_EQ(d.getCapacity(), 4u);
    d.clear();
    EXPECT_EQ(d.getCount(), 0u);
    EXPECT_EQ(Tracked::live, 4);  // kept for reuse
    // Entries left by clear are used again, so the capacity stays 4. The entry addDirty hands out
    // may still hold an old value, so its caller sets it.
    d.add(Tracked(7));
    d.addDirty().v = 8;
    EXPECT_EQ(d.getCapacity(), 4u);
    EXPECT_EQ(d[1].v, 8);
    int sum = 0;
    // Stops at the count: 7 + 8 = 15. The entries beyond it still exist but must not be reached,
    // by get(2) either.
    for (const Tracked& t : d) sum += t.v;
    EXPECT_EQ(sum, 15);
    EXPECT_THROW(d.get(2), CInvalidArgError);
    TDirtyArray<Tracked> copy = d;
    EXPECT_EQ(copy.getCount(), 2u);
    EXPECT_EQ(copy.getCapacity(), 2u);
  }
  // The arrays must destroy the entries past the count too, or some would still be alive here.
  EXPECT_EQ(Tracked::live, 0);
}

TEST(Containers, ListEnds) {
  TList<int> l;
  // An empty list reports a bad state, where an empty array above reports an invalid argument.
  EXPECT_THROW(l.getHead(), CBadStateError);
  EXPECT_THROW(l.removeTail(), CBadStateError);
  l.add(2);
  l.addHead(1);
  l.addTail(3);
  EXPECT_EQ(l.getHead(), 1);
  EXPECT_EQ(l.getTail(), 3);
  EXPECT_EQ(l.removeHead(), 1);
  EXPECT_TRUE(l.contains(3));
  EXPECT_TRUE(l.remove(3));
  EXPECT_EQ(l.getCount(), 1u);
}

TEST(Containers, MapAccess) {
  TMap<String, int> m;
  EXPECT_TRUE(m.add("a", 1));
  EXPECT_FALSE(m.add("a", 2));
  EXPECT_EQ(m.get("a"), 1);
  m.set("a", 3);
  EXPECT_EQ(*m.find("a"), 3);
  EXPECT_EQ(m.find("b"), nullptr);
  EXPECT_THROW(m.get("b"), CInvalidArgError);
  EXPECT_EQ(m.getOr("b", 7), 7);
  int out = 0;
  EXPECT_FALSE(m.lookup("b", out));
  EXPECT_TRUE(m.lookup("a", out));
  EXPECT_EQ(out, 3);
  // A missing key is made with the value 0 before 4 is added. That the values are then {3, 4} also
  // shows that the failed lookups of "b" put nothing into the map.
  m["c"] += 4;
  EXPECT_EQ(m.getValues().toVector(), (std::vector<int>{3, 4}));
  EXPECT_TRUE(m.remove("a"));
  EXPECT_FALSE(m.remove("a"));
}

TEST(Containers, HashMapsWithOwnKeyOps) {
  struct CaseFold {
    // Must agree with equals: keys that equals takes as the same need one hash, or "NAME" could be
    // looked for where "Name" is not. Hence the lower case before hashing.
    static size_t hash(const String& s) { return std::hash<String>()(s.toLower()); }
    static bool equals(const String& a, const String& b) { return a.equalsNoCase(b); }
  };
  THashMap<String, int, CaseFold> h;
  h.set("Name", 1);
  EXPECT_TRUE(h.contains("NAME"));
  EXPECT_FALSE(h.add("name", 2));
  EXPECT_EQ(h.get("nAmE"), 1);

  THashMultiMap<uint32_t, int> mm;
  for (int i = 0; i < 50; ++i) mm.add(static_cast<uint32_t>(i % 3), i);
  // Of 0 to 49, the numbers 1, 4, ... 49 leave the remainder 1: 17 values under one key. remove
  // takes them all at once and leaves 50 - 17 = 33.
  EXPECT_EQ(mm.count(1), 17u);
  TArray<int> ones = mm.getValues(1);
  for (size_t i = 1; i < ones.getCount(); ++i) EXPECT_LT(ones[i - 1], ones[i]);
  EXPECT_EQ(mm.remove(1), 17u);
  EXPECT_FALSE(mm.contains(1));
  EXPECT_EQ(mm.getCount(), 33u);
}

TEST(Containers, FlagsAndBoxes) {
  TFlags<IIOStream::Flags> f;
  EXPECT_TRUE(f.isEmpty());
  f.set(IIOStream::flagCreate).set(IIOStream::flagTruncate);
  EXPECT_TRUE(f.has(IIOStream::flagCreate));
  EXPECT_FALSE(f.has(IIOStream::flagMustNotExist));
  EXPECT_FALSE(f.has(IIOStream::flagNone));
  f.clear(IIOStream::flagCreate);
  EXPECT_EQ(f.toInt(), IIOStream::flagTruncate);
  EXPECT_EQ((TFlags<IIOStream::Flags>(IIOStream::flagCreate) | f).toInt(), 6);

  P<CBase> result = new TSimpleType<int64_t>(-1);
  EXPECT_EQ(castTo<TSimpleType<int64_t>>(result)->getValue(), -1);
  EXPECT_THROW(castTo<TSimpleType<int>>(result), CCastError);
}

TEST(Containers, BuffersKeepTheirContentWhenTheyGrowOrShrink) {
  TBuffer<uint8_t> zeroed;
  TBuffer<uint8_t> overwritten;
  for (TBuffer<uint8_t>* b : {&zeroed, &overwritten}) b->assign(reinterpret_cast<const uint8_t*>("abc"), 3);
  zeroed.setUsed(1 << 20);
  overwritten.setUsedForOverwrite(1 << 20);
  for (TBuffer<uint8_t>* b : {&zeroed, &overwritten}) {
    ASSERT_EQ(b->getUsed(), size_t{1} << 20);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b->getData()), 3), "abc");
  }
  // Asked of setUsed alone: the bytes that setUsedForOverwrite adds have no promised content.
  EXPECT_EQ(zeroed[(1 << 20) - 1], 0);
  // Shrinking and growing again within the capacity does not move the content.
  const uint8_t* before = overwritten.getData();
  overwritten.setUsedForOverwrite(2);
  overwritten.setUsedForOverwrite(3);
  EXPECT_EQ(overwritten.getData(), before);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(overwritten.getData()), 2), "ab");
  EXPECT_THROW(overwritten.setUsedForOverwrite(SIZE_MAX), std::bad_alloc);
}

TEST(Containers, LargeBlocksWaitForTheNextBufferOfAboutTheirSizeWhileAReuseLives) {
  constexpr size_t kMiB = size_t(1) << 20;
  // A buffer with content, gone again: where its block was.
  auto freed = [](size_t bytes) {
    TBuffer<uint8_t> b(bytes);
    // Marks the block, so that a later buffer which got it without zeroing would show it.
    b.fill(0xAB);
    return static_cast<const void*>(b.getData());
  };
  freed(10 * kMiB);
  EXPECT_EQ(detail::heldLargeBlockBytes(), 0u);

  auto reuse = std::make_unique<CLargeBlockReuse>();
  freed(kMiB - 1);  // too small to keep
  EXPECT_EQ(detail::heldLargeBlockBytes(), 0u);
  const void* block = freed(10 * kMiB);
  const size_t held = detail::heldLargeBlockBytes();
  EXPECT_GE(held, 10 * kMiB);
  {
    TBuffer<uint8_t> smaller(2 * kMiB), larger(20 * kMiB);
    EXPECT_EQ(detail::heldLargeBlockBytes(), held) << "a much smaller or larger buffer took it";
  }
  // A part a few bytes longer or shorter than the last takes its block,
  // zeroed where setUsed says.
  for (size_t bytes : {10 * kMiB + 100, 10 * kMiB - 100}) {
    TBuffer<uint8_t> next;
    next.setUsed(bytes);
    // The second round gets the block too, since the first round's buffer gave it back at the end
    // of the loop body.
    EXPECT_EQ(static_cast<const void*>(next.getData()), block);
    EXPECT_EQ(next[0], 0);
    EXPECT_EQ(next[bytes - 1], 0);
  }
  // A buffer that makes room for what it held before keeps that size, however
  // large the block it got.
  size_t room = 10 * kMiB + 100;
  for (int i = 0; i < 50; ++i) {
    TBuffer<uint8_t> again;
    again.reserve(room);
    // If this gave the size of the block instead of the size asked for, the request could creep
    // upward from round to round.
    room = again.getAllocated();
  }
  EXPECT_EQ(room, 10 * kMiB + 100);
  { std::vector<TBuffer<uint8_t>> many(8, TBuffer<uint8_t>(10 * kMiB)); }
  EXPECT_GE(detail::heldLargeBlockBytes(), 30 * kMiB);
  EXPECT_LE(detail::heldLargeBlockBytes(), CLargeBlockReuse::kDefaultMaxHeldBytes);

  // With a smaller bound beside, that one holds; they stay until the last
  // reuse ends.
  auto inner = std::make_unique<CLargeBlockReuse>(24 * kMiB);
  EXPECT_GE(detail::heldLargeBlockBytes(), 10 * kMiB);
  EXPECT_LE(detail::heldLargeBlockBytes(), 24 * kMiB);
  reuse.reset();
  EXPECT_GE(detail::heldLargeBlockBytes(), 10 * kMiB);
  // The blocks outlived reuse because inner was still there; now nothing keeps them.
  inner.reset();
  EXPECT_EQ(detail::heldLargeBlockBytes(), 0u);
}
