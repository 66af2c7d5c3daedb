#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "TestUtil.h"
#include "basq/Error.h"
#include "reliq/PasswordKeyCache.h"

namespace {

using namespace reliqtest;

std::string pythonPbkdf2(const char* hash, const std::string& password, const std::string& saltHex, int iterations,
                         int length) {
  auto r = strxtest::runTool("python3 -c \"import hashlib; print(hashlib.pbkdf2_hmac('" + std::string(hash) + "', b'" +
                             password + "', bytes.fromhex('" + saltHex + "'), " + std::to_string(iterations) + ", " +
                             std::to_string(length) + ").hex())\"");
  EXPECT_EQ(r.exitCode, 0);
  return r.out.substr(0, r.out.find('\n'));
}

TEST(KeyDerivation, PBKDF2HmacSha1MatchesKnownAnswerAndPython) {
  unsigned char out[25];
  reliq::deriveKey_PKCS5_PBKDF2_HMAC_SHA1("passwordPASSWORDpassword", 24, "saltSALTsaltSALTsaltSALTsaltSALTsalt", 36,
                                          4096, 25, out);
  EXPECT_EQ(hex(out, 25), "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038");
  unsigned char key[32];
  const unsigned char salt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  reliq::deriveKey_PKCS5_PBKDF2_HMAC_SHA1("disk password", 13, salt, 16, 10000, 32, key);
  EXPECT_EQ(hex(key, 32), pythonPbkdf2("sha1", "disk password", hex(salt, 16), 10000, 32));
}

TEST(KeyDerivation, PBKDF2HmacSha1EqualsOpenSSLsForEveryLength) {
  // Passwords around the HMAC's 64-byte block, salts around the message
  // blocks, keys of one and of several 20-byte blocks; 20,000 iterations
  // make the blocks on threads.
  const std::string text(100, 'p');
  std::vector<unsigned char> salt(70);
  for (size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<unsigned char>(i * 37 + 1);
  for (int passwordLength : {0, 13, 64, 65, 100})
    for (int saltLength : {0, 16, 51, 70})
      for (int iterations : {1, 2, 20000})
        for (int keyLength : {1, 20, 21, 32, 100}) {
          if (iterations == 20000 && (saltLength == 51 || passwordLength == 13)) continue;
          SCOPED_TRACE(testing::Message()
                       << passwordLength << " " << saltLength << " " << iterations << " " << keyLength);
          std::vector<unsigned char> ours(static_cast<size_t>(keyLength)), theirs(ours.size());
          reliq::deriveKey_PKCS5_PBKDF2_HMAC_SHA1(text.data(), passwordLength, salt.data(), saltLength, iterations,
                                                  keyLength, ours.data());
          ASSERT_EQ(PKCS5_PBKDF2_HMAC(text.data(), passwordLength, salt.data(), saltLength, iterations, EVP_sha1(),
                                      keyLength, theirs.data()),
                    1);
          EXPECT_EQ(hex(ours.data(), ours.size()), hex(theirs.data(), theirs.size()));
        }
  unsigned char key[20];
  EXPECT_THROW(reliq::deriveKey_PKCS5_PBKDF2_HMAC_SHA1("p", 1, "s", 1, 0, 20, key), basq::CInvalidArgError);
}

TEST(PasswordKeyCache, KeysAreStableAndDependOnEveryInput) {
  basq::TCryptBuffer<char> pw = basq::TCryptBuffer<char>::fromString("backup secret");
  reliq::CPasswordKeyCache a(pw), b(pw);
  auto k1 = a.getKey(32, 0x0102030405060708ull, 2000);
  EXPECT_EQ(k1.get(), a.getKey(32, 0x0102030405060708ull, 2000).get());  // cached
  EXPECT_TRUE(*k1 == *b.getKey(32, 0x0102030405060708ull, 2000));
  EXPECT_FALSE(*k1 == *a.getKey(32, 0x0102030405060709ull, 2000));
  EXPECT_FALSE(*k1 == *a.getKey(32, 0x0102030405060708ull, 2001));
  EXPECT_EQ(a.getKey(16, 0, 1000)->getUsed(), 16u);
  EXPECT_EQ(a.getKey(0, 0, 1000)->getUsed(), 0u);
  // PBKDF2-HMAC-SHA-256 with the salt's 8 bytes little-endian.
  EXPECT_EQ(hex(*k1), pythonPbkdf2("sha256", "backup secret", "0807060504030201", 2000, 32));
  reliq::CPasswordKeyCache other(basq::TCryptBuffer<char>::fromString("backup secreT"));
  EXPECT_FALSE(*k1 == *other.getKey(32, 0x0102030405060708ull, 2000));
  EXPECT_THROW(a.getKey(32, 1, 0), basq::CInvalidArgError);
}

}  // namespace
