/*
 * Pins the defaults of CBackupParams and the rules by which it derives key material. The tests set
 * inputs such as the password, salt, iteration count and ciphers, then read a derived value
 * through a getter. Comparing key cache pointers before and after a setter shows whether the
 * derivation was redone. Each test builds its own objects, so no state passes between them.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "basq/Error.h"
#include "reliq/Ciphers.h"
#include "strx/BackupParams.h"

using basq::TCryptBuffer;
using strx::CBackupParams;

namespace {

TCryptBuffer<char> password(const char* text) { return TCryptBuffer<char>::fromString(text); }

TEST(BackupParams, DefaultsAndRandomMaterial) {
  CBackupParams a, b;
  EXPECT_EQ(a.getCipher()->getID(), basq::String("aes256cbc"));
  EXPECT_EQ(a.getIDCipher()->getID(), basq::String("aes256cbc"));
  // Equal IDs but separate objects: the data cipher and the path cipher are not one shared
  // instance.
  EXPECT_NE(a.getCipher().get(), a.getIDCipher().get());
  EXPECT_EQ(a.getCompress()->getID(), basq::String("zlib"));
  EXPECT_EQ(a.getCompress()->getInternalDesc(), basq::String("libdeflate-9"));
  EXPECT_EQ(a.getBlockDigestType()->getID(), basq::String("md4-sha1"));
  EXPECT_EQ(a.getFullDigestType()->getID(), basq::String("md4-sha1-adler32"));
  EXPECT_EQ(a.getNameDigestType()->getID(), basq::String("md4"));
  EXPECT_EQ(a.getEncryptKeyIterations(), 2000);
  EXPECT_EQ(a.getDefaultBlockSize(), 65536);
  EXPECT_EQ(a.getMaxBatchStreamSize(), 65536);
  EXPECT_EQ(a.getPartFinishUncompressedDataSize(), 10485760);
  EXPECT_EQ(a.getMaxBlockDigestMemory(), 16777216);
  EXPECT_EQ(a.getMaxMillisBetweenFullFolderIndexes(), 2592000000LL);
  EXPECT_TRUE(a.getUseShadowFileSystem());
  EXPECT_NE(a.getEncryptKeySalt(), b.getEncryptKeySalt());
  a.setEncryptPassword(password("pw"));
  b.setEncryptPassword(password("pw"));
  ASSERT_EQ(a.getSessionKey().getUsed(), 32u);
  // Both objects got the same password, so the session key cannot be a function of the password
  // alone.
  EXPECT_NE(std::memcmp(a.getSessionKey().getData(), b.getSessionKey().getData(), 32), 0);
}

TEST(BackupParams, DerivationNeedsAPasswordEvenAnEmptyOne) {
  CBackupParams p;
  try {
    p.getEncryptKey();
    FAIL() << "derived without a password";
  } catch (const basq::CError& e) {
    EXPECT_EQ(e.getMessage(), basq::String("Internal error: no backup encrypt password was set"));
    EXPECT_EQ(e.getCode(), -1);
  }
  // A password of length zero still counts as set, so "not set" must not be judged by length.
  p.setEncryptPassword(password(""));
  EXPECT_EQ(p.getEncryptKey().getUsed(), 32u);
  EXPECT_NE(p.getEncryptKeyCache().get(), nullptr);
}

TEST(BackupParams, SameInputsGiveTheSameEncryptedSessionKey) {
  CBackupParams a, b;
  // Equal session keys and salts replace the random defaults, which would make the two results
  // differ.
  a.setSessionKey(TCryptBuffer<unsigned char>(32));
  b.setSessionKey(TCryptBuffer<unsigned char>(32));
  for (CBackupParams* p : {&a, &b}) {
    p->setEncryptPassword(password("secret"));
    p->setEncryptKeySalt(42);
    p->setEncryptKeyIterations(10);
  }
  ASSERT_EQ(a.getEncryptedSessionKey().getUsed(), b.getEncryptedSessionKey().getUsed());
  EXPECT_EQ(std::memcmp(a.getEncryptedSessionKey().getData(), b.getEncryptedSessionKey().getData(),
                        a.getEncryptedSessionKey().getUsed()),
            0);
}

TEST(BackupParams, OnlyInputsOfTheDerivationMakeItStale) {
  CBackupParams p;
  p.setEncryptPassword(password("pw"));
  // Holding the first cache keeps its address taken, so a later cache cannot compare equal by
  // reusing it.
  basq::P<reliq::CPasswordKeyCache> cache = p.getEncryptKeyCache();
  p.setIDCipher(new reliq::CCipher_AES128CBC());
  p.setCompress(new strx::CZLibCompress());
  EXPECT_EQ(p.getEncryptKeyCache().get(), cache.get());
  // A cipher of another key length gets a new session key at the next refresh.
  p.setCipher(new reliq::CCipher_AES128CBC());
  EXPECT_EQ(p.getSessionKey().getUsed(), 16u);
  EXPECT_NE(p.getEncryptKeyCache().get(), cache.get());
  // A copy of valid parameters stays valid and shares the key cache.
  CBackupParams copy(p);
  EXPECT_EQ(copy.getEncryptKeyCache().get(), p.getEncryptKeyCache().get());
}

TEST(BackupParams, CounterModeIsRefusedForPathsOnly) {
  CBackupParams p;
  EXPECT_THROW(p.setIDCipher(new reliq::CCipher_AES256CTR()), basq::CInvalidArgError);
  // The refused setter must leave the earlier cipher in place.
  EXPECT_EQ(p.getIDCipher()->getID(), basq::String("aes256cbc"));
  p.setCipher(new reliq::CCipher_AES256CTR());
  EXPECT_EQ(p.getCipher()->getID(), basq::String("aes256ctr"));
}

TEST(BackupParams, BlockSizeGrowsOnlyPastTheDigestBudget) {
  CBackupParams p;
  // n is how many block digests fit in the memory budget. A file of n * 65536 bytes needs exactly
  // n blocks and keeps the default. One byte more would need n + 1 digests, so the size becomes
  // the quotient by n rounded up, 65537. Size 0 gives the default, not 0.
  const int64_t n = p.getMaxBlockDigestMemory() / p.getBlockDigestType()->getDigestLength();
  struct Case {
    int64_t size;
    int32_t block;
  } cases[] = {{0, 65536}, {1, 65536}, {n * 65536, 65536}, {n * 65536 + 1, 65537}};
  for (const Case& c : cases) EXPECT_EQ(p.calcBlockSize(c.size), c.block) << c.size;
}

}  // namespace
