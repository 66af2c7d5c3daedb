/*
 * Tests how compressors are registered under text ids, looked up, replaced and shared. All but the
 * threading test build managers of their own, so what they add or dispose does not touch the one
 * behind CCompressManager::get(). pack and unpack carry data through the single-step calls of a
 * compressor found by id, and a test passes when the text comes back unchanged. The zlib test also
 * sends data through compressEncrypt and decompressDecrypt, where the reader is given no
 * compressor.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "basq/Error.h"
#include "reliq/CipherManager.h"
#include "strx/AppConfig.h"
#include "strx/CompressEncrypt.h"
#include "strx/CompressManager.h"
#include "strx/Compressors.h"

using basq::P;
using basq::String;
using strx::CCompressManager;
using strx::ICompress;

namespace {

// Makes dispose callable from a test and takes over the base constructors, which are used here
// with a bool for fast zlib or with a configuration.
class CTestCompressManager : public CCompressManager {
 public:
  using CCompressManager::CCompressManager;
  using CCompressManager::dispose;
};

std::string sampleText() {
  std::string text;
  for (int i = 0; i < 4000; ++i) text += "row " + std::to_string(i % 91) + " of a folder index, name 'file" +
                                         std::to_string(i) + ".txt'\n";
  return text;
}

// The buffer gets the worst-case size first, because small input can grow when packed, and is then
// cut to the count the compressor returns.
std::string pack(ICompress& c, const std::string& in) {
  std::string out(static_cast<size_t>(c.getCompressedSizeUpperBound(static_cast<int>(in.size()))), '\0');
  int n = c.compressSingleStep(in.data(), static_cast<int>(in.size()), out.data(), static_cast<int>(out.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// The caller must know the plain size, as it sets the room for output. A shorter result shrinks
// the string, so the caller's comparison fails.
std::string unpack(ICompress& c, const std::string& in, size_t plainSize) {
  std::string out(plainSize, '\0');
  int n = c.decompressSingleStep(in.data(), static_cast<int>(in.size()), out.data(), static_cast<int>(out.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

void expectUnknown(CCompressManager& m, const String& id) {
  EXPECT_FALSE(m.findCompress(id));
  try {
    m.getCompress(id);
    // Records the failure without leaving the test, so the caller's loop still tries the remaining
    // ids.
    ADD_FAILURE() << "no error for " << id.toUTF8();
  } catch (const basq::CError& e) {
    EXPECT_EQ(e.getMessage(), "Unknown compressor id '" + id + "'.");
    EXPECT_EQ(e.getDomain(), "");
    EXPECT_EQ(e.getCode(), -1);
    EXPECT_TRUE(e.getProps().isEmpty());
    EXPECT_EQ(e.getCause(), nullptr);
  }
}

}  // namespace

TEST(CompressManager, RegistersEveryStoredCompressorWithItsLevel) {
  struct Case {
    bool fastZLib;
    const char* id;
    const char* desc;
  };
  // The fast flag changes only zlib; lzma_best is "lzma-9" under both settings.
  const Case cases[] = {
      {false, "zlib", "libdeflate-9"},        {true, "zlib", "miniz-2"},         {false, "lzma_normal", "lzma-5"},
      {false, "lzma_quick", "lzma-0"},  {false, "lzma_best", "lzma-9"},    {true, "lzma_best", "lzma-9"},
      {false, "null", "null"},
  };
  for (const Case& c : cases) {
    CTestCompressManager m(c.fastZLib);
    P<ICompress> compress = m.getCompress(c.id);
    ASSERT_TRUE(compress) << c.id;
    EXPECT_EQ(compress->getID(), c.id);
    EXPECT_EQ(compress->getInternalDesc(), c.desc) << c.id << " fast " << c.fastZLib;
    EXPECT_EQ(m.getCompress(c.id).get(), compress.get()) << "every caller shares one object";
  }
}

TEST(CompressManager, TheConfigurationSwitchPicksTheZLibVariant) {
  strx::CAppConfig config(strx::CAppConfig::getDefaultConfigFolder());
  // Only "1" switches to miniz here; "true" gives libdeflate. Each check builds a new manager
  // after the value is set, so nothing is claimed about a manager that already exists.
  config.setValueNonPersistent("fastZLibEnabled", "1");
  EXPECT_EQ(CTestCompressManager(config).getCompress("zlib")->getInternalDesc(), "miniz-2");
  config.setValueNonPersistent("fastZLibEnabled", "true");
  EXPECT_EQ(CTestCompressManager(config).getCompress("zlib")->getInternalDesc(), "libdeflate-9");
  ASSERT_TRUE(CCompressManager::get()->getCompress("zlib"));
}

TEST(CompressManager, UnknownNamesAreExactAndCaseSensitive) {
  CTestCompressManager m(false);
  for (const char* id : {"LZMA_BEST", "Zlib", "zlib ", "", "lz4"}) expectUnknown(m, id);
}

TEST(CompressManager, AddReplacesAndDisposeEmpties) {
  CTestCompressManager m(false);
  // Level 1 differs from the registered level 9, so "lzma-1" below proves that the new object took
  // over the id.
  P<ICompress> second(new strx::CLZMACompress("lzma_best", 1));
  m.addCompress(second.get());
  EXPECT_EQ(m.getCompress("lzma_best").get(), second.get());
  EXPECT_EQ(m.getCompress("lzma_best")->getInternalDesc(), "lzma-1");
  m.dispose();
  for (const char* id : {"zlib", "lzma_normal", "lzma_quick", "lzma_best", "null"}) expectUnknown(m, id);
  // The temporary pointer ends with this statement, so the manager needs a reference of its own.
  // It also shows that a disposed manager can be filled again.
  m.addCompress(P<ICompress>(new strx::CNullCompress()).get());
  EXPECT_TRUE(m.getCompress("null"));
}

// Both variants are registered as "zlib", so each must read the other's
// output, also through the envelope.
TEST(CompressManager, ZLibAndMiniZReadEachOther) {
  P<ICompress> zlib = CTestCompressManager(false).getCompress("zlib");
  P<ICompress> miniz = CTestCompressManager(true).getCompress("zlib");
  for (const std::string& plain : {std::string("x"), std::string(100000, 'a'), sampleText()}) {
    EXPECT_EQ(unpack(*zlib, pack(*miniz, plain), plain.size()), plain);
    EXPECT_EQ(unpack(*miniz, pack(*zlib, plain), plain.size()), plain);
  }

  strx::CBackupParams params;
  params.setCipher(reliq::CCipherManager::get().getCipher("aes256cbc").get());
  params.setCompress(miniz.get());
  params.setEncryptPassword(basq::TCryptBuffer<char>::fromString("pw"));
  params.setEncryptKeyIterations(10);
  std::string text = sampleText();
  basq::TBuffer<unsigned char> plain(reinterpret_cast<const unsigned char*>(text.data()), text.size());
  basq::CBufferStream stream;
  basq::CDataOutStream out(stream);
  basq::TBuffer<unsigned char> w1, w2;
  strx::compressEncrypt(out, &params, plain, w1, w2);
  // Kept in a named variable because the input stream is built on its address.
  basq::TBuffer<unsigned char> stored = stream.getBuffer();
  basq::CBufferStream inStream(&stored);
  basq::CDataInStream in(inStream);
  reliq::CPasswordKeyCache keys(basq::TCryptBuffer<char>::fromString("pw"));
  basq::TBuffer<unsigned char> work, back;
  strx::decompressDecrypt(in, keys, work, back, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(back.getData()), back.getUsed()), text);
}

TEST(CompressManager, SharedCompressorsServeManyThreads) {
  const std::string text = sampleText();
  std::vector<std::thread> threads;
  // One slot per thread lets the workers count without a lock; the slots are read only after every
  // join.
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    // t is copied because the loop goes on changing it. The other captures are references, valid
    // since the threads are joined before the test returns.
    threads.emplace_back([&, t] {
      // With zlib listed twice, half of the threads start on the same object: for i = 0, threads
      // 0, 3, 4 and 7 pick it.
      const char* ids[] = {"zlib", "lzma_quick", "null", "zlib"};
      for (int i = 0; i < 20; ++i) {
        P<ICompress> c = CCompressManager::get()->getCompress(ids[(t + i) % 4]);
        if (unpack(*c, pack(*c, text), text.size()) != text) ++failures[static_cast<size_t>(t)];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}
