#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "TestUtil.h"
#include "reliq/CipherManager.h"
#include "reliq/Ciphers.h"
#include "strxtest/CompressorChecks.h"
#include "strxtest/TempDir.h"

namespace {

using namespace reliqtest;
using reliq::ICipher;

struct CipherCase {
  const char* id;
  const char* opensslName;
  int keyLength, ivLength, blockSize;
  bool legacy;
};

const CipherCase kCiphers[] = {
    {"aes256cbc", "aes-256-cbc", 32, 16, 16, false}, {"aes128cbc", "aes-128-cbc", 16, 16, 16, false},
    {"bfcbc", "bf-cbc", 16, 8, 8, true},             {"cast128cbc", "cast5-cbc", 16, 8, 8, true},
    {"aes256ctr", "aes-256-ctr", 32, 16, 1, false},
};

ICipher::Key makeKey(int n, int seed) {
  Bytes b = strxtest::randomBytes(static_cast<size_t>(n), static_cast<uint32_t>(seed));
  return ICipher::Key(b.data(), b.size());
}

// What `openssl enc` makes of the input with this key and IV.
std::string opensslEnc(const CipherCase& c, const ICipher::Key& key, const Bytes& iv, const Bytes& in, bool pad,
                       bool decrypt = false) {
  strxtest::TempDir dir;
  strxtest::writeFile(dir.file("in"), std::string(in.begin(), in.end()));
  auto r = strxtest::runTool(openssl(std::string("enc -") + c.opensslName + (decrypt ? " -d" : "") +
                                         " -K " + hex(key) + " -iv " + hex(iv) + (pad ? "" : " -nopad") + " -in " +
                                         strxtest::shellQuote(dir.file("in")),
                                     c.legacy));
  EXPECT_EQ(r.exitCode, 0);
  return r.out;
}

class CipherVectors : public ::testing::TestWithParam<CipherCase> {};

TEST_P(CipherVectors, SizesAndIdentifier) {
  const CipherCase& c = GetParam();
  basq::P<ICipher> cipher = reliq::CCipherManager::get().getCipher(c.id);
  EXPECT_EQ(cipher->getID(), c.id);
  EXPECT_EQ(cipher->getKeyLength(), c.keyLength);
  EXPECT_EQ(cipher->getIVLength(), c.ivLength);
  EXPECT_EQ(cipher->getBlockSize(), c.blockSize);
}

TEST_P(CipherVectors, PaddedMessagesMatchOpensslEnc) {
  const CipherCase& c = GetParam();
  basq::P<ICipher> cipher = reliq::CCipherManager::get().getCipher(c.id);
  ICipher::Key key = makeKey(c.keyLength, 1);
  Bytes iv = strxtest::randomBytes(static_cast<size_t>(c.ivLength), 2);
  for (size_t n : {0u, 1u, 15u, 16u, 17u, 1000u}) {
    SCOPED_TRACE(n);
    Bytes in = strxtest::randomBytes(n, 3);
    basq::TBuffer<unsigned char> out;
    cipher->encrypt(key, in.data(), static_cast<int>(n), out, false, iv.data());
    EXPECT_EQ(std::string(out.begin(), out.end()), opensslEnc(c, key, iv, in, true));
    basq::TBuffer<unsigned char> back;
    cipher->decrypt(key, out.getData(), static_cast<int>(out.getUsed()), back, false, iv.data());
    EXPECT_EQ(Bytes(back.begin(), back.end()), in);
  }
}

TEST_P(CipherVectors, BlockPairKeepsSizeAndMatchesOpensslEnc) {
  const CipherCase& c = GetParam();
  basq::P<ICipher> cipher = reliq::CCipherManager::get().getCipher(c.id);
  ICipher::Key key = makeKey(c.keyLength, 4);
  Bytes iv = strxtest::randomBytes(static_cast<size_t>(c.ivLength), 5);
  const size_t bs = static_cast<size_t>(c.blockSize);
  for (size_t n : {bs, 4 * bs, size_t(4096), 4 * bs + (bs > 1 ? 3 : 0)}) {
    SCOPED_TRACE(n);
    Bytes in = strxtest::randomBytes(n, 6);
    basq::TBuffer<unsigned char> out;
    cipher->encryptBlocks(key, in.data(), static_cast<int>(n), out, false, iv.data());
    const size_t whole = (n + bs - 1) / bs * bs;
    ASSERT_EQ(out.getUsed(), whole);
    Bytes padded = in;
    padded.resize(whole, 0);
    EXPECT_EQ(std::string(out.begin(), out.end()), opensslEnc(c, key, iv, padded, false));
    basq::TBuffer<unsigned char> back;
    cipher->decryptBlocks(key, out.getData(), static_cast<int>(out.getUsed()), back, false, iv.data());
    EXPECT_EQ(Bytes(back.begin(), back.end()), padded);
  }
}

TEST_P(CipherVectors, NullIVTravelsInFrontAndIsFreshEachTime) {
  const CipherCase& c = GetParam();
  basq::P<ICipher> cipher = reliq::CCipherManager::get().getCipher(c.id);
  ICipher::Key key = makeKey(c.keyLength, 7);
  Bytes in = toBytes("the same plain text, twice");
  basq::TBuffer<unsigned char> a, b;
  cipher->encrypt(key, in.data(), static_cast<int>(in.size()), a, false, nullptr);
  cipher->encrypt(key, in.data(), static_cast<int>(in.size()), b, false, nullptr);
  EXPECT_NE(Bytes(a.begin(), a.end()), Bytes(b.begin(), b.end()));
  // openssl decrypts the rest under the IV in front.
  Bytes iv(a.begin(), a.begin() + c.ivLength), rest(a.begin() + c.ivLength, a.end());
  EXPECT_EQ(opensslEnc(c, key, iv, rest, true, true), std::string(in.begin(), in.end()));
  basq::TBuffer<unsigned char> back;
  cipher->decrypt(key, a.getData(), static_cast<int>(a.getUsed()), back, false, nullptr);
  EXPECT_EQ(Bytes(back.begin(), back.end()), in);
}

INSTANTIATE_TEST_SUITE_P(AllCiphers, CipherVectors, ::testing::ValuesIn(kCiphers),
                         [](const auto& info) { return std::string(info.param.id); });

TEST(Cipher, AppendKeepsWhatTheBufferHeld) {
  reliq::CCipher_AES256CBC cipher;
  ICipher::Key key = makeKey(32, 8);
  Bytes iv(16, 0), in = toBytes("path text");
  basq::TBuffer<unsigned char> plain, appended;
  cipher.encrypt(key, in.data(), static_cast<int>(in.size()), plain, false, iv.data());
  appended.append(0x06);
  cipher.encrypt(key, in.data(), static_cast<int>(in.size()), appended, true, iv.data());
  ASSERT_EQ(appended.getUsed(), plain.getUsed() + 1);
  EXPECT_EQ(appended[0], 0x06);
  EXPECT_EQ(Bytes(appended.begin() + 1, appended.end()), Bytes(plain.begin(), plain.end()));
  // Without append the result replaces the content.
  cipher.encrypt(key, in.data(), static_cast<int>(in.size()), appended, false, iv.data());
  EXPECT_EQ(Bytes(appended.begin(), appended.end()), Bytes(plain.begin(), plain.end()));
}

TEST(Cipher, SecretOutputBuffersWork) {
  reliq::CCipher_AES256CBC cipher;
  ICipher::Key key = makeKey(32, 9), session = makeKey(32, 10);
  Bytes iv(16, 0);
  basq::TCryptBuffer<unsigned char> wrapped, unwrapped;
  cipher.encrypt(key, session.getData(), 32, wrapped, false, iv.data());
  cipher.decrypt(key, wrapped.getData(), static_cast<int>(wrapped.getUsed()), unwrapped, false, iv.data());
  EXPECT_TRUE(unwrapped == session);
}

TEST(Cipher, Misuse) {
  reliq::CCipher_AES256CBC cipher;
  Bytes iv(16, 0), in(40, 1);
  basq::TBuffer<unsigned char> out;
  EXPECT_THROW(cipher.encrypt(makeKey(16, 1), in.data(), 40, out, false, iv.data()), basq::CInvalidArgError);
  EXPECT_THROW(cipher.decryptBlocks(makeKey(32, 1), in.data(), 40, out, false, iv.data()), basq::CInvalidArgError);
  EXPECT_THROW(cipher.encryptBlocks(makeKey(32, 1), in.data(), 32, out, false, nullptr), basq::CInvalidArgError);
  // Damaged ciphertext or a wrong key fails the padding check (or, rarely,
  // yields other bytes; never the plain text).
  ICipher::Key key = makeKey(32, 2);
  cipher.encrypt(key, in.data(), 40, out, false, iv.data());
  basq::TBuffer<unsigned char> back;
  try {
    cipher.decrypt(makeKey(32, 3), out.getData(), static_cast<int>(out.getUsed()), back, false, iv.data());
    EXPECT_NE(Bytes(back.begin(), back.end()), in);
  } catch (const basq::CError& e) {
    EXPECT_NE(e.getMessage().toUTF8().find("Decryption failed"), std::string::npos);
  }
  EXPECT_THROW(cipher.decrypt(key, out.getData(), 5, back, false, nullptr), basq::CError);
}

TEST(Cipher, NullCipherPassesBytes) {
  basq::P<ICipher> cipher = reliq::CCipherManager::get().getCipher("null");
  EXPECT_EQ(cipher->getKeyLength(), 0);
  Bytes in = toBytes("plain");
  basq::TBuffer<unsigned char> out;
  cipher->encrypt(ICipher::Key(), in.data(), 5, out, false, nullptr);
  EXPECT_EQ(Bytes(out.begin(), out.end()), in);
}

TEST(CipherManager, SharesOneObjectPerIdentifierAndRefusesUnknownOnes) {
  auto& m = reliq::CCipherManager::get();
  EXPECT_EQ(m.getCipher("aes256cbc").get(), m.getCipher("aes256cbc").get());
  EXPECT_THROW(m.getCipher("AES256CBC"), basq::CInvalidArgError);
  EXPECT_TRUE(m.findCipher("rot13").isNull());
  EXPECT_EQ(m.getCipherIDs().size(), 6u);
}

TEST(CipherManager, OneCipherServesManyThreads) {
  basq::P<ICipher> cipher = reliq::CCipherManager::get().getCipher("aes256cbc");
  ICipher::Key key = makeKey(32, 11);
  Bytes iv(16, 7), in = strxtest::randomBytes(10000, 12);
  basq::TBuffer<unsigned char> expected;
  cipher->encrypt(key, in.data(), 10000, expected, false, iv.data());
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        basq::TBuffer<unsigned char> out, back;
        cipher->encrypt(key, in.data(), 10000, out, false, iv.data());
        cipher->decrypt(key, out.getData(), static_cast<int>(out.getUsed()), back, false, iv.data());
        if (!(out == expected) || Bytes(back.begin(), back.end()) != in) ++bad;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
