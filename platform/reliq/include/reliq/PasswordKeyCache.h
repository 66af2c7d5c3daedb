#pragma once
// Keys derived from one password, kept so that each (length, salt,
// iterations) is derived once. The derivation is PBKDF2 with HMAC-SHA-256
// over the password's bytes, with the salt as its 8 bytes little-endian.
// Safe to use from several threads.

#include <cstdint>
#include <map>
#include <mutex>
#include <tuple>

#include "basq/Base.h"
#include "basq/Buffer.h"

namespace reliq {

// The most key-derivation iterations a stored record may name. Counts come
// from storages and disks, and a hostile one can give every record a salt
// of its own, so each record may cost a reader no more than a few seconds:
// a little above the largest count a writer of ours uses (600,000 for
// password checks).
constexpr int32_t kMaxStoredKeyIterations = 1'000'000;

class CPasswordKeyCache : public basq::CBase {
 public:
  explicit CPasswordKeyCache(const basq::TCryptBuffer<char>& password);

  // A key of keyLength bytes; the same object again for the same inputs.
  // Throws basq::CInvalidArgError for a negative length or fewer than one
  // iteration.
  basq::PC<basq::TCryptBuffer<unsigned char>> getKey(int keyLength, uint64_t salt, int iterations) const;

 private:
  basq::TCryptBuffer<char> m_password;
  mutable std::mutex m_mutex;
  mutable std::map<std::tuple<int, uint64_t, int>, basq::PC<basq::TCryptBuffer<unsigned char>>> m_keys;
};

// Standard PBKDF2 (PKCS #5) over HMAC-SHA-1: fills keyLength bytes at out.
void deriveKey_PKCS5_PBKDF2_HMAC_SHA1(const void* password, int passwordLength, const void* salt, int saltLength,
                                      int iterations, int keyLength, void* out);

}  // namespace reliq
