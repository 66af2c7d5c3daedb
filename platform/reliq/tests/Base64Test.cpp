#include <gtest/gtest.h>

#include "TestUtil.h"
#include "reliq/Base64.h"
#include "strxtest/CompressorChecks.h"

namespace {

using namespace reliqtest;

TEST(Base64, NeverHoldsDashOrSlashAndDecodingInverts) {
  for (uint32_t seed = 0; seed < 400; ++seed) {
    Bytes in = strxtest::randomBytes(seed % 97, seed);
    for (int opts = 0; opts < 4; ++opts) {
      basq::String text = reliq::base64Encode(in.data(), in.size(), opts & 1, opts & 2);
      ASSERT_FALSE(text.contains(u'-')) << text.toUTF8();
      ASSERT_FALSE(text.contains(u'/')) << text.toUTF8();
      basq::TBuffer<unsigned char> back;
      reliq::base64Decode(text, back);
      ASSERT_EQ(Bytes(back.begin(), back.end()), in);
    }
  }
}

TEST(Base64, MatchesPythonWithOurAlphabet) {
  Bytes in = strxtest::randomBytes(300, 5);
  auto r = strxtest::runTool("python3 -c \"import base64; print(base64.b64encode(bytes.fromhex('" + hex(in) +
                             "'), altchars=b'+_').decode())\"");
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_EQ(reliq::base64Encode(in.data(), in.size()).toUTF8(), r.out.substr(0, r.out.find('\n')));
  EXPECT_EQ(reliq::base64Encode("\xfb\xff", 2).toUTF8(), "+_8=");
}

TEST(Base64, LineBreaksAndPadding) {
  Bytes in(100, 0xab);
  std::string text = reliq::base64Encode(in.data(), in.size(), true, false).toUTF8();
  EXPECT_EQ(text.find('\n'), 76u);
  EXPECT_EQ(reliq::base64Encode("a", 1, false, true).toUTF8(), "YQ");
  EXPECT_EQ(reliq::base64Encode("a", 1).toUTF8(), "YQ==");
  EXPECT_EQ(reliq::base64Encode(nullptr, 0).toUTF8(), "");
}

TEST(Base64, BadTextIsRefused) {
  for (const char* bad : {"ab/d", "ab-d", "Y", "YQ=x", "YQ===", "Y===", "YQ=\xc3\xa4"}) {
    basq::TBuffer<unsigned char> out;
    out.append(1);
    EXPECT_THROW(reliq::base64Decode(basq::String(bad), out), basq::CParseError) << bad;
    EXPECT_EQ(out.getUsed(), 0u) << bad;
  }
}

}  // namespace
