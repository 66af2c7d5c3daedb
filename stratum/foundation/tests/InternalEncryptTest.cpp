/*
 * Exercises a cipher whose key is derived from configuration settings, first on memory buffers and
 * then on secret files. The buffer and file tests use the instance from get(), while the tests
 * about settings and disposal build ciphers of their own from a fresh configuration. Settings are
 * changed on a configuration before a cipher is built from it, because bad settings are expected
 * to surface in the constructor. Failures are checked by exception type and, where the text
 * matters, by the message.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "basq/Error.h"
#include "strx/AppConfig.h"
#include "strx/InternalEncrypt.h"
#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"

using basq::String;

namespace {

// Makes dispose callable from the tests, so a cipher can be ended here without touching the
// instance that get() hands out to the other tests.
class DisposableEncrypt : public strx::CInternalEncrypt {
 public:
  using strx::CInternalEncrypt::CInternalEncrypt;
  using strx::CInternalEncrypt::dispose;
};

// Builds a new object on each call, so an override set by one test or one table case does not
// carry over to the next.
strx::CAppConfig freshConfig() { return strx::CAppConfig(strx::CAppConfig::getDefaultConfigFolder()); }

// Rebuilds the text from pointer and length, not from a terminator, so empty results and embedded
// zero bytes compare correctly. Sizes are cast to int, so plain has to stay below 2 GiB.
std::string roundTrip(const strx::CInternalEncrypt& cipher, const std::string& plain) {
  basq::TBuffer<unsigned char> sealed, opened;
  cipher.encrypt(sealed, plain.data(), static_cast<int>(plain.size()));
  cipher.decrypt(opened, sealed.getData(), static_cast<int>(sealed.getUsed()));
  return std::string(reinterpret_cast<const char*>(opened.getData()), opened.getUsed());
}

TEST(InternalEncrypt, RoundTripsAnyBuffer) {
  for (const std::string& plain : {std::string(), std::string("x"), std::string(1000, 'q')})
    EXPECT_EQ(roundTrip(*strx::CInternalEncrypt::get(), plain), plain);
}

TEST(InternalEncrypt, KeyComesFromTheConfiguration) {
  strx::CAppConfig config = freshConfig();
  DisposableEncrypt shipped(config);
  basq::TBuffer<unsigned char> sealed, opened;
  shipped.encrypt(sealed, "secret", 6);
  // Another machine with the same configuration reads it; another salt does not.
  DisposableEncrypt same(freshConfig());
  same.decrypt(opened, sealed.getData(), static_cast<int>(sealed.getUsed()));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(opened.getData()), opened.getUsed()), "secret");
  strx::CAppConfig other = freshConfig();
  // Has to precede the construction of otherKey. The value is valid hex, so the constructor
  // accepts it and only the key differs.
  other.setValueNonPersistent("internalEncrypt.salt", "1234");
  DisposableEncrypt otherKey(other);
  // A wrong key mostly breaks the padding; about one time in 256 the
  // padding holds by chance, and then the bytes are other ones.
  try {
    otherKey.decrypt(opened, sealed.getData(), static_cast<int>(sealed.getUsed()));
    EXPECT_NE(std::string(reinterpret_cast<const char*>(opened.getData()), opened.getUsed()), "secret");
  } catch (const basq::CError&) {
  }
}

TEST(InternalEncrypt, MissingSettingsAreAClearError) {
  struct Case {
    const char* key;
    const char* value;
  } cases[] = {{"internalEncrypt.salt", ""}, {"internalEncrypt.salt", "not hex"}, {"internalEncrypt.passPhrase", ""}};
  // Each case spoils one setting and leaves the other at its default, so either one alone has to
  // stop the constructor. ADD_FAILURE, unlike FAIL, lets the remaining cases run.
  for (const Case& c : cases) {
    strx::CAppConfig config = freshConfig();
    config.setValueNonPersistent(c.key, c.value);
    try {
      DisposableEncrypt cipher(config);
      ADD_FAILURE() << c.key << "=" << c.value;
    } catch (const basq::CError& e) {
      EXPECT_NE(e.getMessage().toUTF8().find("The internal encryption is not configured"), std::string::npos);
    }
  }
}

TEST(InternalEncrypt, DisposedCipherRefusesWork) {
  DisposableEncrypt cipher(freshConfig());
  cipher.dispose();
  basq::TBuffer<unsigned char> out;
  try {
    cipher.encrypt(out, "x", 1);
    FAIL();
  } catch (const basq::CError& e) {
    EXPECT_EQ(e.getMessage(), String("CInternalEncrypt has already been disposed"));
    EXPECT_EQ(e.getCode(), -1);
  }
  EXPECT_THROW(cipher.decrypt(out, "x", 1), basq::CError);
}

// A secret file is held to its bound where it is written and where it is
// read: a secret that would not fit is not written, a file past the bound
// (the service reads them whole) is refused unread, naming it; one at the
// bound reads back.
TEST(InternalEncrypt, ASecretFilePastItsBoundIsNeitherWrittenNorRead) {
  using strx::CInternalEncrypt;
  strxtest::TempDir dir;
  const CInternalEncrypt::WindowsPath path = basq::fromHostPath(dir.file("secret"));
  const CInternalEncrypt& cipher = *CInternalEncrypt::get();
  // The stored form is longer than the secret, so 64 bytes are left for what encryption adds:
  // 16777216 - 64 = 16777152 bytes of secret still fit.
  const std::string fits(CInternalEncrypt::kMaxSecretFileBytes - 64, 's');
  cipher.encryptToFile(path, fits.data(), static_cast<int>(fits.size()));
  basq::TBuffer<unsigned char> out;
  cipher.decryptFromFile(out, path);
  EXPECT_EQ(out.getUsed(), fits.size());
  // As long as the bound itself, so with the added bytes it no longer fits. It is tried after a
  // successful write so that the next read can show the earlier file survived.
  const std::string large(CInternalEncrypt::kMaxSecretFileBytes, 's');
  EXPECT_THROW(cipher.encryptToFile(path, large.data(), static_cast<int>(large.size())), basq::CInvalidArgError);
  cipher.decryptFromFile(out, path);
  EXPECT_EQ(out.getUsed(), fits.size()) << "the file written before stays";

  // Grows the file to 1 GiB, 64 times the bound. This destroys the stored secret, so it comes
  // last.
  std::filesystem::resize_file(dir.file("secret"), 1u << 30);
  try {
    cipher.decryptFromFile(out, path);
    ADD_FAILURE() << "read";
  } catch (const basq::CFileCorruptedError& e) {
    const std::string message = e.getMessage().toUTF8();
    EXPECT_EQ(message.rfind("The secret file '", 0), 0u) << message;
    // The folder is a temporary one that differs between runs, so only the end of the path is
    // matched.
    EXPECT_NE(message.find("/secret' holds more than 16777216 bytes: more than its writer ever stores, so it is not "
                           "read."),
              std::string::npos)
        << message;
  }
}

}  // namespace
