#include <gtest/gtest.h>

#include <string>

#include "basq/Error.h"
#include "strx/AppConfig.h"
#include "strx/InternalEncrypt.h"

using basq::String;

namespace {

class DisposableEncrypt : public strx::CInternalEncrypt {
 public:
  using strx::CInternalEncrypt::CInternalEncrypt;
  using strx::CInternalEncrypt::dispose;
};

strx::CAppConfig freshConfig() { return strx::CAppConfig(strx::CAppConfig::getDefaultConfigFolder()); }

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

}  // namespace
