#include <gtest/gtest.h>

#include "TestUtil.h"
#include "basq/Stream.h"
#include "reliq/DigestManager.h"
#include "reliq/Digests.h"
#include "reliq/OpenSSLInit.h"
#include "strxtest/CompressorChecks.h"
#include "strxtest/TempDir.h"

namespace {

using namespace reliqtest;
using reliq::IDigest;

// Inputs that cross the 64-byte block and the 56-byte padding edges.
std::vector<Bytes> inputs() {
  std::vector<Bytes> v = {{}, toBytes("abc")};
  for (size_t n : {55u, 56u, 63u, 64u, 65u, 119u, 1000003u}) v.push_back(strxtest::randomBytes(n, static_cast<uint32_t>(n)));
  return v;
}

// The reference digest from an outside tool, as hex.
std::string referenceHex(const std::string& id, const std::string& file) {
  const std::string q = strxtest::shellQuote(file);
  auto dgst = [&](const char* md, bool legacy) {
    auto r = strxtest::runTool(openssl(std::string("dgst -") + md + " -r", legacy) + " " + q);
    EXPECT_EQ(r.exitCode, 0);
    return r.out.substr(0, r.out.find(' '));
  };
  auto py = [&](const std::string& expr) {
    auto r = strxtest::runTool("python3 -c \"import sys,hashlib,zlib; d=open(sys.argv[1],'rb').read(); print(" + expr +
                               ")\" " + q);
    EXPECT_EQ(r.exitCode, 0);
    return r.out.substr(0, r.out.find('\n'));
  };
  const std::string adler = "'%08x' % zlib.adler32(d)";
  if (id == "md4") return dgst("md4", true);
  if (id == "md5") return py("hashlib.md5(d).hexdigest()");
  if (id == "sha1") return py("hashlib.sha1(d).hexdigest()");
  if (id == "sha256") return py("hashlib.sha256(d).hexdigest()");
  if (id == "adler32") return py(adler);
  if (id == "md4-sha1") return dgst("md4", true) + py("hashlib.sha1(d).hexdigest()");
  if (id == "md4-sha1-adler32") return dgst("md4", true) + py("hashlib.sha1(d).hexdigest()") + py(adler);
  ADD_FAILURE() << id;
  return "";
}

class DigestVectors : public ::testing::TestWithParam<std::string> {};

TEST_P(DigestVectors, MatchOutsideToolsWholeAndInPieces) {
  basq::PC<reliq::IDigestType> type = reliq::CDigestManager::get().getType(basq::String(GetParam()));
  strxtest::TempDir dir;
  uint32_t seed = 1;
  for (const Bytes& in : inputs()) {
    SCOPED_TRACE(in.size());
    strxtest::writeFile(dir.file("in"), std::string(in.begin(), in.end()));
    const std::string expected = referenceHex(GetParam(), dir.file("in"));
    EXPECT_EQ(hex(type->digestOf(in.data(), in.size())), expected);
    // Pieces of random sizes, some empty.
    basq::P<IDigest> d = type->createDigest();
    std::mt19937 gen(seed++);
    for (size_t pos = 0; pos < in.size();) {
      size_t n = std::min<size_t>(gen() % 200, in.size() - pos);
      d->update(in.data() + pos, n);
      pos += n;
    }
    d->finish();
    ASSERT_EQ(d->getSize(), type->getDigestLength());
    EXPECT_EQ(hex(d->getResult(), static_cast<size_t>(d->getSize())), expected);
  }
}

TEST_P(DigestVectors, StoredStateContinuesToTheSameDigest) {
  basq::PC<reliq::IDigestType> type = reliq::CDigestManager::get().getType(basq::String(GetParam()));
  Bytes in = strxtest::randomBytes(5000, 77);
  const std::string expected = hex(type->digestOf(in.data(), in.size()));
  for (size_t cut : {0u, 1u, 63u, 64u, 100u, 4999u, 5000u}) {
    SCOPED_TRACE(cut);
    basq::P<IDigest> first = type->createDigest();
    first->update(in.data(), cut);
    basq::CBufferStream stream;
    basq::CDataOutStream out(stream);
    first->storeState(out);
    stream.seek(0);
    basq::CDataInStream inStream(stream);
    basq::P<IDigest> second = type->createDigest();
    second->update("junk", 4);  // loading replaces whatever ran before
    second->loadState(inStream);
    EXPECT_TRUE(inStream.isEndOfStream());
    second->update(in.data() + cut, in.size() - cut);
    second->finish();
    EXPECT_EQ(hex(second->getResult(), static_cast<size_t>(second->getSize())), expected);
  }
}

TEST_P(DigestVectors, FinishedStateKeepsTheResult) {
  basq::PC<reliq::IDigestType> type = reliq::CDigestManager::get().getType(basq::String(GetParam()));
  basq::P<IDigest> d = type->createDigest();
  d->update("abc", 3);
  d->finish();
  basq::CBufferStream stream;
  basq::CDataOutStream out(stream);
  d->storeState(out);
  stream.seek(0);
  basq::CDataInStream in(stream);
  basq::P<IDigest> e = type->createDigest();
  e->loadState(in);
  ASSERT_TRUE(e->isFinished());
  EXPECT_EQ(hex(e->getResult(), 4), hex(d->getResult(), 4));
  EXPECT_THROW(e->update("x", 1), basq::CBadStateError);
  e->reset();
  e->update("abc", 3);
  e->finish();
  EXPECT_EQ(e->getResultBuffer(), d->getResultBuffer());
}

INSTANTIATE_TEST_SUITE_P(AllDigests, DigestVectors,
                         ::testing::Values("md4", "md5", "sha1", "sha256", "adler32", "md4-sha1", "md4-sha1-adler32"),
                         [](const auto& info) {
                           std::string s = info.param;
                           for (char& c : s) if (c == '-') c = '_';
                           return s;
                         });

TEST(DigestTypes, ConstructorsAndManagerAgree) {
  struct {
    basq::P<reliq::IDigestType> type;
    const char* id;
    int length;
  } cases[] = {{new reliq::CDigestType_MD4(), "md4", 16},
               {new reliq::CDigestType_MD4_SHA1(), "md4-sha1", 36},
               {new reliq::CDigestType_MD4_SHA1_Adler32(), "md4-sha1-adler32", 40},
               {new reliq::CDigestType_MD5(), "md5", 16},
               {new reliq::CDigestType_SHA1(), "sha1", 20},
               {new reliq::CDigestType_SHA256(), "sha256", 32}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.type->getID(), c.id);
    EXPECT_EQ(c.type->getDigestLength(), c.length);
    EXPECT_EQ(reliq::CDigestManager::get().getType(c.id)->getDigestLength(), c.length);
    EXPECT_EQ(c.type->createDigest()->getType()->getID(), c.id);
  }
  EXPECT_TRUE(reliq::CDigestManager::get().findType("sha512").isNull());
  EXPECT_THROW(reliq::CDigestManager::get().getType("MD4"), basq::CInvalidArgError);
}

basq::TBuffer<unsigned char> stateOf(const char* id, size_t n) {
  basq::P<IDigest> d = reliq::CDigestManager::get().getType(id)->createDigest();
  Bytes in(n, 0x42);
  d->update(in.data(), n);
  basq::TBuffer<unsigned char> buf;
  basq::CBufferStream s(&buf);
  basq::CDataOutStream out(s);
  d->storeState(out);
  return buf;
}

void loadInto(const char* id, basq::TBuffer<unsigned char>& state) {
  basq::CBufferStream s(&state);
  basq::CDataInStream in(s);
  reliq::CDigestManager::get().getType(id)->createDigest()->loadState(in);
}

TEST(DigestState, BadRecordsAreRefused) {
  auto md4 = stateOf("md4", 70);
  EXPECT_THROW(loadInto("sha1", md4), basq::CIOError);  // another type
  basq::TBuffer<unsigned char> truncated(md4.getData(), md4.getUsed() - 1);
  EXPECT_THROW(loadInto("md4", truncated), basq::CIOError);
  auto versioned = md4;
  versioned[0] = 9;
  EXPECT_THROW(loadInto("md4", versioned), basq::CIOError);
}

TEST(DigestState, OpenSSLStateFromAnotherBuildIsRefused) {
  for (const char* id : {"md5", "sha256"}) {
    auto state = stateOf(id, 10);
    // Layout: version, type ID string, finished flag, then OpenSSL's version.
    size_t at = 1 + 4 + 2 * std::strlen(id) + 1;
    state[at] ^= 0x10;
    EXPECT_THROW(loadInto(id, state), reliq::COpenSSLVersionMismatchError) << id;
  }
}

}  // namespace
