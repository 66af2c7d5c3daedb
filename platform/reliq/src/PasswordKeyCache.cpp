#include "reliq/PasswordKeyCache.h"

#include <openssl/evp.h>

#include "basq/Error.h"
#include "reliq/OpenSSLInit.h"

namespace reliq {

namespace {

void pbkdf2(const char* where, const EVP_MD* md, const void* password, int passwordLength, const void* salt,
            int saltLength, int iterations, int keyLength, void* out) {
  if (keyLength < 0 || iterations < 1 || passwordLength < 0 || saltLength < 0)
    throw basq::CInvalidArgError(where, "invalid key derivation arguments",
                                 {{"keyLength", basq::toString(keyLength)}, {"iterations", basq::toString(iterations)}});
  if (keyLength == 0) return;
  static const char kEmpty = 0;
  COpenSSLInit::ensureInitialized();
  if (PKCS5_PBKDF2_HMAC(password ? static_cast<const char*>(password) : &kEmpty, passwordLength,
                        salt ? static_cast<const unsigned char*>(salt) : reinterpret_cast<const unsigned char*>(&kEmpty),
                        saltLength, iterations, md, keyLength, static_cast<unsigned char*>(out)) != 1)
    throw COpenSSLError("Key derivation failed");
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
  pbkdf2("reliq::deriveKey_PKCS5_PBKDF2_HMAC_SHA1", EVP_sha1(), password, passwordLength, salt, saltLength,
         iterations, keyLength, out);
}

}  // namespace reliq
