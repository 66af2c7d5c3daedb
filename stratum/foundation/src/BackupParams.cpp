#include "strx/BackupParams.h"

#include "basq/Error.h"
#include "reliq/Ciphers.h"
#include "reliq/Digests.h"
#include "reliq/OpenSSLInit.h"
#include "strx/EngineEnums.h"

namespace strx {

using basq::TCryptBuffer;

CZLibCompress::CZLibCompress() : dfkz::CLibDeflateCompressor(9), m_id(compressIDToString(compressZLib)) {}
CZLibCompress::CZLibCompress(const CZLibCompress& o) : basq::IBase(), basq::ISimpleCompressor(), ICompress(),
      dfkz::CLibDeflateCompressor(o), m_id(o.m_id) {}
CZLibCompress::CZLibCompress(CZLibCompress&& o) : CZLibCompress(static_cast<const CZLibCompress&>(o)) {}
CZLibCompress& CZLibCompress::operator=(const CZLibCompress& o) {
  dfkz::CLibDeflateCompressor::operator=(o);
  m_id = o.m_id;
  return *this;
}
CZLibCompress& CZLibCompress::operator=(CZLibCompress&& o) { return *this = static_cast<const CZLibCompress&>(o); }
CZLibCompress::~CZLibCompress() = default;

CBackupParams::CBackupParams()
    : m_blockDigestType(new reliq::CDigestType_MD4_SHA1()),
      m_fullDigestType(new reliq::CDigestType_MD4_SHA1_Adler32()),
      m_nameDigestType(new reliq::CDigestType_MD4()),
      m_cipher(new reliq::CCipher_AES256CBC()),
      m_idCipher(new reliq::CCipher_AES256CBC()),
      m_compress(new CZLibCompress()) {
  // Session keys and salts are secrets: they come from the secure generator.
  fillRandom(m_sessionKey, static_cast<size_t>(m_cipher->getKeyLength()));
  m_encryptKeySalt = reliq::generateRandomUInt64();
}

CBackupParams::CBackupParams(const CBackupParams& o) = default;
CBackupParams::CBackupParams(CBackupParams&& o) noexcept = default;
CBackupParams& CBackupParams::operator=(const CBackupParams& o) = default;
CBackupParams& CBackupParams::operator=(CBackupParams&& o) noexcept = default;
CBackupParams::~CBackupParams() = default;

void CBackupParams::fillRandom(TCryptBuffer<unsigned char>& buffer, size_t n) {
  buffer.setUsed(n);
  if (n) reliq::generateRandomBytes(buffer.getData(), n);
}

void CBackupParams::checkIDCipher(const reliq::ICipher* cipher, const char* location) {
  if (!cipher) return;
  // A stream cipher under a fixed key and IV gives every path the same
  // keystream; the XOR of two encrypted paths would leak their texts.
  if (cipher->getID() == cipherIDToString(cipherAES256CTR) ||
      (cipher->getBlockSize() == 1 && cipher->getKeyLength() > 0))
    throw basq::CInvalidArgError(location, "The cipher '" + cipher->getID() +
                                               "' cannot encrypt paths: it would use one keystream for every path");
}

void CBackupParams::setCipher(reliq::ICipher* cipher) {
  m_cipher = cipher;
  m_cryptStuffStale = true;
}

void CBackupParams::setIDCipher(reliq::ICipher* cipher) {
  basq::P<reliq::ICipher> held(cipher);  // a refused new cipher is freed again
  checkIDCipher(cipher, "CBackupParams::setIDCipher");
  m_idCipher = held;
}

const TCryptBuffer<unsigned char>& CBackupParams::getSessionKey() const {
  refreshCryptStuff();
  return m_sessionKey;
}

void CBackupParams::setSessionKey(const TCryptBuffer<unsigned char>& key) {
  m_sessionKey = key;
  m_cryptStuffStale = true;
}

const TCryptBuffer<unsigned char>& CBackupParams::getEncryptedSessionKey() const {
  refreshCryptStuff();
  return m_encryptedSessionKey;
}

void CBackupParams::setEncryptKeySalt(uint64_t salt) {
  m_encryptKeySalt = salt;
  m_cryptStuffStale = true;
}

void CBackupParams::setEncryptKeyIterations(int32_t iterations) {
  m_encryptKeyIterations = iterations;
  m_cryptStuffStale = true;
}

void CBackupParams::setEncryptPassword(const TCryptBuffer<char>& password) {
  m_encryptPassword = password;
  m_passwordWasSet = true;
  m_cryptStuffStale = true;
}

const TCryptBuffer<unsigned char>& CBackupParams::getEncryptKey() const {
  refreshCryptStuff();
  return m_encryptKey;
}

basq::P<reliq::CPasswordKeyCache> CBackupParams::getEncryptKeyCache() const {
  refreshCryptStuff();
  return m_encryptKeyCache;
}

int32_t CBackupParams::calcBlockSize(int64_t fileSize) const {
  int64_t digestLength = m_blockDigestType->getDigestLength();
  int64_t n = digestLength > 0 ? m_maxBlockDigestMemory / digestLength : 0;
  if (n <= 0) return m_defaultBlockSize;
  int64_t size = (fileSize - 1 + n) / n;
  return size > m_defaultBlockSize ? static_cast<int32_t>(size) : m_defaultBlockSize;
}

void CBackupParams::updateCryptStuff() const {
  if (!m_passwordWasSet) throw basq::CError("Internal error: no backup encrypt password was set", basq::String(), -1);
  const size_t keyLength = static_cast<size_t>(m_cipher->getKeyLength());
  // Work on copies so that a failure leaves the object stale and unchanged.
  TCryptBuffer<unsigned char> sessionKey = m_sessionKey;
  if (sessionKey.getUsed() != keyLength) fillRandom(sessionKey, keyLength);
  basq::P<reliq::CPasswordKeyCache> cache(new reliq::CPasswordKeyCache(m_encryptPassword));
  auto key = cache->getKey(m_cipher->getKeyLength(), m_encryptKeySalt, m_encryptKeyIterations);
  TCryptBuffer<unsigned char> encryptKey(key->getData(), key->getUsed());
  basq::TBuffer<unsigned char> iv(static_cast<size_t>(m_cipher->getIVLength()));
  TCryptBuffer<unsigned char> encrypted;
  m_cipher->encrypt(encryptKey, sessionKey.getData(), static_cast<int>(sessionKey.getUsed()), encrypted, false,
                    iv.getData());
  m_sessionKey = std::move(sessionKey);
  m_encryptKeyCache = cache;
  m_encryptKey = std::move(encryptKey);
  m_encryptedSessionKey = std::move(encrypted);
  m_cryptStuffStale = false;
}

}  // namespace strx
