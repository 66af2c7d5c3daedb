/*
 * Checks helpers that live once per process, such as lazily created slots and installable
 * services, along with the random generator and unique IDs. The slot tests log each construction
 * and destruction in one shared vector, so a single comparison shows both how often and in which
 * order they happened. The service tests begin by asserting that nothing is installed and end by
 * setting nullptr again, which leaves the process as they found it. The name-based ID test takes
 * its expected values from python3, so that tool must be installed.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "basq/JsonService.h"
#include "basq/MTRand.h"
#include "basq/SafeGlobalSlot.h"
#include "basq/TranslationService.h"
#include "basq/UniqueID.h"
#include "strxtest/RunTool.h"

using namespace basq;

namespace {

// Holds id for a construction and -id for a destruction, in order. It has no lock: in the threaded
// test the pushes come from slot creators, which must run once.
std::vector<int> g_events;

struct Counted {
  explicit Counted(int id) : id(id) { g_events.push_back(id); }
  ~Counted() { g_events.push_back(-id); }
  int id;
};

CSafeGlobalSlot g_first, g_second;

Counted* useFirst() {
  // The slot keeps a plain void*, so the deleter must cast back to the type the creator made for
  // the right destructor to run.
  return g_first.use<Counted>([]() -> void* { return new Counted(1); },
                              [](void* p) { delete static_cast<Counted*>(p); });
}

Counted* useSecond() {
  // Its creation uses the first slot: nested use must not deadlock.
  return g_second.use<Counted>(
      []() -> void* {
        // Runs before object 2 is built, which is why the events read 1, 2.
        useFirst();
        return new Counted(2);
      },
      [](void* p) { delete static_cast<Counted*>(p); });
}

// The script is put between single quotes, so it must not contain one. Trailing line ends are cut
// so the last line can be parsed as it is.
std::string runPython(const std::string& script) {
  std::string out = strxtest::runTool("python3 -c '" + script + "'").out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace

TEST(SafeGlobalSlot, CreatesOnceAndTearsDownNewestFirst) {
  g_events.clear();
  std::vector<std::thread> threads;
  std::vector<Counted*> seen(8);
  // Each thread writes its own element, so seen needs no lock; i is copied because the loop goes
  // on changing it.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = useSecond(); });
  for (auto& t : threads) t.join();
  for (Counted* c : seen) EXPECT_EQ(c, seen[0]);
  // Eight racing threads, yet one construction per slot.
  EXPECT_EQ(g_events, (std::vector<int>{1, 2}));
  EXPECT_EQ(g_first.peek(), useFirst());

  // Disposing by hand follows the order of the calls, even though object 2 is the newer one.
  g_first.dispose();
  g_second.dispose();
  EXPECT_EQ(g_events, (std::vector<int>{1, 2, -1, -2}));
  EXPECT_EQ(g_second.peek(), nullptr);

  // A slot used after teardown starts over.
  g_events.clear();
  useSecond();
  // Tearing down everything goes the other way: 2 goes before 1, since 2 was built with the help
  // of 1.
  CSafeGlobalSlot::tearDownAll();
  EXPECT_EQ(g_events, (std::vector<int>{1, 2, -2, -1}));
}

TEST(MTRand, SeededGeneratorsRepeatAndMatchMT19937) {
  CMTRand a(5489u), b(5489u);
  // The tenth thousandth output of the reference MT19937 with the default seed.
  uint32_t v = 0;
  for (int i = 0; i < 10000; ++i) v = a.rand32();
  EXPECT_EQ(v, 4123659995u);
  // Brings b to the same state as a; one call fewer and the next outputs would differ.
  for (int i = 0; i < 10000; ++i) b.rand32();
  EXPECT_EQ(a.rand64(), b.rand64());
  for (int i = 0; i < 1000; ++i) {
    EXPECT_GE(a.rand63(), 0);
    EXPECT_LT(a.rand31(), 1u << 31);
    EXPECT_LT(a.randBelow(7), 7u);
    double d = a.randDouble();
    EXPECT_GE(d, 0.0);
    EXPECT_LT(d, 1.0);
  }
  // No number lies below 0, so this bound needs an answer of its own.
  EXPECT_EQ(a.randBelow(0), 0u);
  unsigned char buf[7] = {};
  a.randData(buf, sizeof buf);  // odd length: no overrun under ASan
}

TEST(MTRand, GlobalGeneratorUnderItsMutex) {
  std::set<uint64_t> values;
  std::vector<std::thread> threads;
  std::mutex m;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      for (int k = 0; k < 100; ++k) {
        uint64_t v;
        {
          // This lock covers the generator and m covers the set; the inner block ends first, so
          // the two are not held together.
          CMutexLock lock(CMTRand::getGlobalInstanceMutex());
          v = CMTRand::getGlobal().rand64();
        }
        std::lock_guard l(m);
        values.insert(v);
      }
    });
  for (auto& t : threads) t.join();
  // 4 threads times 100 values. Two threads reading the same state would give a repeated value and
  // a smaller set.
  EXPECT_EQ(values.size(), 400u);
}

TEST(UniqueID, TextAndByteOrders) {
  const String text = "{00112233-4455-6677-8899-AABBCCDDEEFF}";
  CUniqueID id = CUniqueID::fromString(text);
  EXPECT_EQ(id.toString(), text);
  // Braces and letter case don't matter on input; toString gives braces and capitals.
  EXPECT_EQ(CUniqueID::fromString("00112233-4455-6677-8899-aabbccddeeff"), id);
  auto le = id.getBytesLittleEndian();
  // The first three groups are reversed, 00112233 becoming 33 22 11 00, while the last eight bytes
  // keep the order of the text.
  const uint8_t expectLE[16] = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                                0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  EXPECT_EQ(0, memcmp(le.data(), expectLE, 16));
  EXPECT_EQ(CUniqueID::fromBytesLittleEndian(expectLE), id);
  CUniqueID back;
  back.initFromBytesLittleEndian(le.data());
  EXPECT_EQ(back, id);
  auto be = id.getBytesBigEndian();
  EXPECT_EQ(be[0], 0x00);
  EXPECT_EQ(be[3], 0x33);
  EXPECT_TRUE(CUniqueID().isNull());

  // Besides the empty text: a digit too few, an underscore for a dash, the right length of 36 with
  // digits where dashes belong, and a G that is no hex digit.
  for (const char* bad : {"", "{00112233-4455-6677-8899-AABBCCDDEEF}", "00112233-4455-6677-8899_AABBCCDDEEFF",
                          "0011223344556677-8899-AABBCCDDEEFF00", "{00112233-4455-6677-8899-AABBCCDDEEFG}"})
    EXPECT_THROW(CUniqueID::fromString(bad), CParseError) << bad;
}

TEST(UniqueID, NewIDsAreVersion4AndDistinct) {
  std::set<CUniqueID> ids;
  for (int i = 0; i < 100; ++i) {
    CUniqueID id = CUniqueID::newID();
    auto b = id.getBytesBigEndian();
    // In big-endian order byte 6 starts the third group, so its upper half is the version;
    // little-endian order would have it in byte 7.
    EXPECT_EQ(b[6] >> 4, 4);
    EXPECT_EQ(b[8] & 0xC0, 0x80);
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 100u);
}

TEST(UniqueID, NameBasedMatchesPythonUuid5) {
  const CUniqueID ns = CUniqueID::fromString("591acc0e-3074-4158-8ed5-3277de9ad5f7");
  // The name holds é as two UTF-8 bytes, so the hashes agree only if the name is hashed as UTF-8.
  const String name = "disk \xC3\xA9 1";
  TBuffer<unsigned char> data = CUniqueID::namespaceAndNameToHashableData(ns, name);
  std::string hexData = hexEncode(data.getData(), data.getUsed()).toUTF8();
  // Python hashes our data and also builds the uuid5 itself.
  std::string out = runPython(
      "import hashlib,uuid,sys;"
      "print(hashlib.sha1(bytes.fromhex(\"" + hexData + "\")).hexdigest());"
      "print(uuid.uuid5(uuid.UUID(\"591acc0e-3074-4158-8ed5-3277de9ad5f7\"), \"disk \\u00e9 1\"))");
  auto nl = out.find('\n');
  ASSERT_NE(nl, std::string::npos) << out;
  std::vector<uint8_t> digest = hexDecode(String(out.substr(0, nl)));
  // SHA-1 gives 20 bytes and an ID holds 16, so the rest is dropped, and the version and variant
  // bits replace some of the hash.
  CUniqueID id = CUniqueID::fromNameBasedHash(digest.data(), digest.size(), CUniqueID::hashSHA1);
  EXPECT_EQ(id, CUniqueID::fromString(String(out.substr(nl + 1))));
}

TEST(TranslationService, UntranslatedUntilOneIsInstalled) {
  struct CUpper : basq::CBase, basq::ITranslationService {
    basq::String translate(const basq::String& text) override { return text.toUpper(); }
    basq::String translate(const basq::String& context, const basq::String& text) override {
      return context + "/" + text;
    }
  };
  ASSERT_FALSE(basq::ITranslationService::isSet());
  auto plain = basq::ITranslationService::get();
  EXPECT_EQ(plain->translate("Error"), basq::String("Error"));
  // The part before #||# is a context for translators; the default drops it and returns the text
  // alone.
  EXPECT_EQ(plain->translate("menu#||#Open"), basq::String("Open"));
  EXPECT_EQ(plain->translate("menu", "Open"), basq::String("Open"));
  basq::ITranslationService::set(new CUpper);
  EXPECT_TRUE(basq::ITranslationService::isSet());
  EXPECT_EQ(basq::ITranslationService::get()->translate("Error"), basq::String("ERROR"));
  EXPECT_EQ(basq::ITranslationService::get()->translate("menu", "Open"), basq::String("menu/Open"));
  // Removing the service brings the default back, so get still returns something usable.
  basq::ITranslationService::set(nullptr);
  EXPECT_EQ(basq::ITranslationService::get()->translate("Error"), basq::String("Error"));
}

TEST(DocumentServices, RefusedUntilOneIsInstalled) {
  struct CJson : basq::CBase, basq::IJsonService {
    // Parses nothing: it wraps the text in a string element, so "x" coming back shows that both
    // calls reached this object.
    std::shared_ptr<Element> decodeJson(const std::string& text) override {
      auto e = std::make_shared<Element>();
      e->type = Element::typeString;
      e->stringValue = basq::String(text);
      return e;
    }
    std::string encodeJson(const Element& e) override { return e.stringValue.toUTF8(); }
  };
  ASSERT_FALSE(basq::IJsonService::isSet());
  // Unlike translation there is no default to fall back on, so get throws.
  EXPECT_THROW(basq::IJsonService::get(), basq::CBadStateError);
  EXPECT_THROW(basq::IXmlService::get(), basq::CBadStateError);
  basq::IJsonService::set(new CJson);
  EXPECT_TRUE(basq::IJsonService::isSet());
  EXPECT_FALSE(basq::IXmlService::isSet());
  auto element = basq::IJsonService::get()->decodeJson("x");
  EXPECT_EQ(element->type, basq::IJsonService::Element::typeString);
  EXPECT_EQ(basq::IJsonService::get()->encodeJson(*element), "x");
  basq::IJsonService::set(nullptr);
  EXPECT_THROW(basq::IJsonService::get(), basq::CBadStateError);
}
