#pragma once
// The password check file "passCheck" of an encrypted storage: a random
// salt, the key derivation's parameters and the MD5 of the key that PBKDF2
// (HMAC-SHA1) derives from the password's UTF-8 bytes, so that a password
// can be tested without the storage's data and without keeping it.
//   uint8 version 1, int32 n, n salt bytes, int32 iterations,
//   int32 key length, int32 m, m digest bytes.
// Readers take every value from the file.

#include <cstdint>

#include "basq/Base.h"
#include "basq/Buffer.h"
#include "basq/FileSystem.h"
#include "basq/Stream.h"
#include "basq/String.h"
#include "basq/URI.h"
#include "reliq/PasswordKeyCache.h"

namespace strx {

class CPasswordCheckInfo : public basq::CBase {
 public:
  // New files: 16 salt bytes from the secure generator, a 32-byte key.
  static constexpr int32_t kSaltLength = 16;
  static constexpr int32_t kKeyLength = 32;
  // The count of the first files; still read everywhere.
  static constexpr int32_t kLegacyIterations = 2000;
  // New files. PBKDF2-HMAC-SHA1 wants about 1.3 million iterations per
  // guess today; a 32-byte key takes two SHA-1 blocks, so 600,000 iterations
  // cost a guesser about that, while one check takes some 0.3 s.
  static constexpr int32_t kIterations = 600000;
  static_assert(kIterations <= reliq::kMaxStoredKeyIterations, "readers would refuse what we write");
  // Stored keys longer than this are refused: no writer makes them, and the
  // reader would size its key from the file.
  static constexpr int32_t kMaxKeyLength = 1024;

  explicit CPasswordCheckInfo(const basq::String& password, int32_t iterations = kIterations);
  // Lengths are checked against the bytes left; a key length or iteration
  // count below 1 (or beyond what any writer uses) is refused.
  explicit CPasswordCheckInfo(basq::CDataInStream* in);

  void store(basq::CDataOutStream& out) const;
  bool isPasswordCorrect(const basq::String& password) const;

  int32_t getIterations() const { return m_iterations; }
  const basq::TBuffer<unsigned char>& getSalt() const { return m_salt; }
  const basq::TBuffer<unsigned char>& getDigest() const { return m_digest; }

  // Writes a new check file; never replaces one (also not one that another
  // writer puts there meanwhile): staged under a unique name, then moved in.
  static void storePasswordCheckFile(basq::IFileSystem* fileSystem, const basq::CURI& file,
                                     const basq::String& password, int32_t iterations = kIterations);
  // The same with a check made beforehand (its key derivation is the slow part).
  static void storePasswordCheckFile(basq::IFileSystem* fileSystem, const basq::CURI& file,
                                     const CPasswordCheckInfo& info);
  // Null when the file does not exist.
  static basq::P<CPasswordCheckInfo> tryLoadPasswordCheckFile(basq::IFileSystem* fileSystem, const basq::CURI& file);

 protected:
  static void calcDigest(basq::TBuffer<unsigned char>& digest, const basq::TBuffer<unsigned char>& salt,
                         int32_t iterations, int32_t keyLength, const basq::String& password);

 private:
  basq::TBuffer<unsigned char> m_salt;
  int32_t m_iterations = 0;
  int32_t m_keyLength = 0;
  basq::TBuffer<unsigned char> m_digest;
};

}  // namespace strx
