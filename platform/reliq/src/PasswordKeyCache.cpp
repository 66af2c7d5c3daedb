// SHA-1's compression, for the derivation's inner loop.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "reliq/PasswordKeyCache.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "basq/Error.h"
#include "basq/SystemInfo.h"
#include "reliq/OpenSSLInit.h"

namespace reliq {

namespace {

void checkDerivationArguments(const char* where, int passwordLength, int saltLength, int iterations, int keyLength) {
  if (keyLength < 0 || iterations < 1 || passwordLength < 0 || saltLength < 0)
    throw basq::CInvalidArgError(where, "invalid key derivation arguments",
                                 {{"keyLength", basq::toString(keyLength)}, {"iterations", basq::toString(iterations)}});
}

void pbkdf2(const char* where, const EVP_MD* md, const void* password, int passwordLength, const void* salt,
            int saltLength, int iterations, int keyLength, void* out) {
  checkDerivationArguments(where, passwordLength, saltLength, iterations, keyLength);
  if (keyLength == 0) return;
  static const char kEmpty = 0;
  COpenSSLInit::ensureInitialized();
  if (PKCS5_PBKDF2_HMAC(password ? static_cast<const char*>(password) : &kEmpty, passwordLength,
                        salt ? static_cast<const unsigned char*>(salt) : reinterpret_cast<const unsigned char*>(&kEmpty),
                        saltLength, iterations, md, keyLength, static_cast<unsigned char*>(out)) != 1)
    throw COpenSSLError("Key derivation failed");
}

// PBKDF2-HMAC-SHA1 (RFC 8018), the same key as PKCS5_PBKDF2_HMAC. After
// the first, every iteration is the HMAC of a 20-byte digest: with the
// states of the inner and outer keys made once, two SHA-1 compressions,
// where the generic HMAC copies and wipes contexts around each for about
// three times the time. The 20-byte blocks of a longer key do not depend
// on each other, so they are made on threads of their own: a password
// check of a 32-byte key waits for one block's iterations, not two (a
// guesser could always do that).
class CPbkdf2Sha1 {
 public:
  CPbkdf2Sha1(const unsigned char* password, size_t passwordLength) {
    unsigned char key[64] = {};
    if (passwordLength > sizeof key)
      SHA1(password, passwordLength, key);
    else if (passwordLength)
      std::memcpy(key, password, passwordLength);
    unsigned char pad[64];
    for (int i = 0; i < 64; ++i) pad[i] = key[i] ^ 0x36;
    SHA1_Init(&m_inner);
    SHA1_Update(&m_inner, pad, sizeof pad);
    for (int i = 0; i < 64; ++i) pad[i] = key[i] ^ 0x5c;
    SHA1_Init(&m_outer);
    SHA1_Update(&m_outer, pad, sizeof pad);
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(pad, sizeof pad);
  }
  ~CPbkdf2Sha1() {
    OPENSSL_cleanse(&m_inner, sizeof m_inner);
    OPENSSL_cleanse(&m_outer, sizeof m_outer);
  }
  CPbkdf2Sha1(const CPbkdf2Sha1&) = delete;
  CPbkdf2Sha1& operator=(const CPbkdf2Sha1&) = delete;

  // T(index) of the RFC into out.
  void block(const unsigned char* salt, size_t saltLength, int iterations, uint32_t index,
             unsigned char out[20]) const {
    const unsigned char be[4] = {static_cast<unsigned char>(index >> 24), static_cast<unsigned char>(index >> 16),
                                 static_cast<unsigned char>(index >> 8), static_cast<unsigned char>(index)};
    // The message block of a 20-byte message behind a 64-byte key block:
    // the digest, its padding and the length of both in bits.
    unsigned char u[64] = {};
    SHA_CTX c = m_inner;
    SHA1_Update(&c, salt, saltLength);
    SHA1_Update(&c, be, sizeof be);
    SHA1_Final(u, &c);
    c = m_outer;
    SHA1_Update(&c, u, 20);
    SHA1_Final(u, &c);
    u[20] = 0x80;
    u[62] = (64 + 20) * 8 >> 8;
    u[63] = static_cast<unsigned char>((64 + 20) * 8);
    std::memcpy(out, u, 20);
    for (int i = 1; i < iterations; ++i) {
      compressInto(m_inner, u);
      compressInto(m_outer, u);
      for (int b = 0; b < 20; ++b) out[b] ^= u[b];
    }
    OPENSSL_cleanse(u, sizeof u);
    OPENSSL_cleanse(&c, sizeof c);
  }

 private:
  // The first 20 bytes of `u` become the digest of the key block and them.
  static void compressInto(const SHA_CTX& keyed, unsigned char u[64]) {
    SHA_CTX c = keyed;
    SHA1_Transform(&c, u);
    const SHA_LONG h[5] = {c.h0, c.h1, c.h2, c.h3, c.h4};
    for (int w = 0; w < 5; ++w)
      for (int b = 0; b < 4; ++b) u[4 * w + b] = static_cast<unsigned char>(h[w] >> (24 - 8 * b));
  }

  SHA_CTX m_inner;
  SHA_CTX m_outer;
};

void pbkdf2Sha1(const void* password, int passwordLength, const void* salt, int saltLength, int iterations,
                int keyLength, void* out) {
  checkDerivationArguments("reliq::deriveKey_PKCS5_PBKDF2_HMAC_SHA1", passwordLength, saltLength, iterations,
                           keyLength);
  if (keyLength == 0) return;
  const CPbkdf2Sha1 prf(static_cast<const unsigned char*>(password), static_cast<size_t>(passwordLength));
  const int blocks = (keyLength + 19) / 20;
  std::vector<unsigned char> t(static_cast<size_t>(blocks) * 20);
  std::atomic<int> next{0};
  auto make = [&] {
    for (int i = next++; i < blocks; i = next++)
      prf.block(static_cast<const unsigned char*>(salt), static_cast<size_t>(saltLength), iterations,
                static_cast<uint32_t>(i + 1), t.data() + 20 * i);
  };
  // Threads only where the iterations outweigh starting them; a thread
  // that cannot start leaves its blocks to the others.
  const int threads = iterations < 10000
                          ? 1
                          : std::clamp(basq::CSystemInfo::usableCpuCount(), 1, std::min(blocks, 8));
  std::vector<std::thread> others;
  try {
    for (int k = 1; k < threads; ++k) others.emplace_back(make);
  } catch (const std::system_error&) {
  }
  make();
  for (std::thread& other : others) other.join();
  std::memcpy(out, t.data(), static_cast<size_t>(keyLength));
  OPENSSL_cleanse(t.data(), t.size());
}

}  // namespace

CPasswordKeyCache::CPasswordKeyCache(const basq::TCryptBuffer<char>& password) : m_password(password) {}

basq::PC<basq::TCryptBuffer<unsigned char>> CPasswordKeyCache::getKey(int keyLength, uint64_t salt,
                                                                      int iterations) const {
  std::lock_guard lock(m_mutex);
  auto k = std::make_tuple(keyLength, salt, iterations);
  auto it = m_keys.find(k);
  if (it != m_keys.end()) return it->second;
  unsigned char saltBytes[8];
  for (int i = 0; i < 8; ++i) saltBytes[i] = static_cast<unsigned char>(salt >> (8 * i));
  basq::P<basq::TCryptBuffer<unsigned char>> key = basq::makeP<basq::TCryptBuffer<unsigned char>>();
  key->setUsed(static_cast<size_t>(keyLength < 0 ? 0 : keyLength));
  pbkdf2("reliq::CPasswordKeyCache::getKey", EVP_sha256(), m_password.getData(),
         static_cast<int>(m_password.getUsed()), saltBytes, 8, iterations, keyLength, key->getData());
  basq::PC<basq::TCryptBuffer<unsigned char>> result(key.get());
  m_keys.emplace(k, result);
  return result;
}

void deriveKey_PKCS5_PBKDF2_HMAC_SHA1(const void* password, int passwordLength, const void* salt, int saltLength,
                                      int iterations, int keyLength, void* out) {
  pbkdf2Sha1(password, passwordLength, salt, saltLength, iterations, keyLength, out);
}

}  // namespace reliq
