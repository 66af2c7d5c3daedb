#pragma once
// CBackupParams: how backup data is encoded (ciphers, digests, compressor,
// password and the key material derived from it, block and part limits).
// CZLibCompress: the default compressor of the parameters.

#include <cstdint>

#include "basq/Base.h"
#include "basq/Buffer.h"
#include "deflatekit/LibDeflateCompressor.h"
#include "reliq/Cipher.h"
#include "reliq/Digest.h"
#include "reliq/PasswordKeyCache.h"
#include "strx/ICompress.h"

namespace strx {

// zlib-format streams at level 9, made by libdeflate: every zlib reader
// reads them and this reads every zlib stream. It holds no coding state, so
// each thread compresses with coders of its own.
class CZLibCompress : public dfkz::CLibDeflateCompressor, public virtual ICompress {
 public:
  CZLibCompress();
  CZLibCompress(const CZLibCompress& o);
  CZLibCompress(CZLibCompress&& o);
  CZLibCompress& operator=(const CZLibCompress& o);
  CZLibCompress& operator=(CZLibCompress&& o);
  ~CZLibCompress() override;

  basq::String getID() const override { return m_id; }
  // Deflate codes at most 258 bytes in a match of at least 2 bits: never
  // more than 1032 bytes per byte.
  int64_t getDecodedSizeLimit(const void*, int srcLen) const override {
    return srcLen < 0 ? -1 : int64_t(srcLen) * 1032 + 1024;
  }

 private:
  basq::String m_id;
};

class CBackupParams : public basq::CBase, public virtual basq::IBase {
 public:
  CBackupParams();
  CBackupParams(const CBackupParams& o);
  CBackupParams(CBackupParams&& o) noexcept;
  CBackupParams& operator=(const CBackupParams& o);
  CBackupParams& operator=(CBackupParams&& o) noexcept;
  ~CBackupParams() override;

  basq::P<reliq::IDigestType> getBlockDigestType() const { return m_blockDigestType; }
  void setBlockDigestType(reliq::IDigestType* type) { m_blockDigestType = type; }
  basq::P<reliq::IDigestType> getFullDigestType() const { return m_fullDigestType; }
  void setFullDigestType(reliq::IDigestType* type) { m_fullDigestType = type; }
  basq::P<reliq::IDigestType> getNameDigestType() const { return m_nameDigestType; }
  void setNameDigestType(reliq::IDigestType* type) { m_nameDigestType = type; }

  // Encrypts data under the session key.
  basq::P<reliq::ICipher> getCipher() const { return m_cipher; }
  void setCipher(reliq::ICipher* cipher);
  // Encrypts paths and names under the encrypt key cache. A cipher whose
  // keystream depends on key and IV alone (a counter mode) is refused here:
  // paths are encrypted with a fixed key and a zero IV, so every path would
  // share one keystream.
  basq::P<reliq::ICipher> getIDCipher() const { return m_idCipher; }
  void setIDCipher(reliq::ICipher* cipher);
  // Throws basq::CInvalidArgError when the cipher cannot encrypt paths.
  static void checkIDCipher(const reliq::ICipher* cipher, const char* location);

  const basq::TCryptBuffer<unsigned char>& getSessionKey() const;
  void setSessionKey(const basq::TCryptBuffer<unsigned char>& key);
  const basq::TCryptBuffer<unsigned char>& getEncryptedSessionKey() const;

  uint64_t getEncryptKeySalt() const { return m_encryptKeySalt; }
  void setEncryptKeySalt(uint64_t salt);
  int32_t getEncryptKeyIterations() const { return m_encryptKeyIterations; }
  void setEncryptKeyIterations(int32_t iterations);

  const basq::TCryptBuffer<char>& getEncryptPassword() const { return m_encryptPassword; }
  void setEncryptPassword(const basq::TCryptBuffer<char>& password);
  const basq::TCryptBuffer<unsigned char>& getEncryptKey() const;
  basq::P<reliq::CPasswordKeyCache> getEncryptKeyCache() const;

  basq::P<ICompress> getCompress() const { return m_compress; }
  void setCompress(ICompress* compress) { m_compress = compress; }

  int64_t getMaxBlockDigestMemory() const { return m_maxBlockDigestMemory; }
  void setMaxBlockDigestMemory(int64_t v) { m_maxBlockDigestMemory = v; }
  int32_t getDefaultBlockSize() const { return m_defaultBlockSize; }
  void setDefaultBlockSize(int32_t v) { m_defaultBlockSize = v; }
  int32_t getPartFinishUncompressedDataSize() const { return m_partFinishUncompressedDataSize; }
  void setPartFinishUncompressedDataSize(int32_t v) { m_partFinishUncompressedDataSize = v; }
  int32_t getMaxBatchStreamSize() const { return m_maxBatchStreamSize; }
  void setMaxBatchStreamSize(int32_t v) { m_maxBatchStreamSize = v; }
  // The sealed parts of one large changed stream that a run keeps in memory
  // until the stream's digest names its item, so that it reads the stream
  // once (within half of what the run's workers may hold in flight); a
  // stream with more is read again for its diff. -1: every large stream is
  // hashed first and read again.
  int64_t getMaxHeldPartBytes() const { return m_maxHeldPartBytes; }
  void setMaxHeldPartBytes(int64_t v) { m_maxHeldPartBytes = v; }
  int64_t getMaxMillisBetweenFullFolderIndexes() const { return m_maxMillisBetweenFullFolderIndexes; }
  void setMaxMillisBetweenFullFolderIndexes(int64_t v) { m_maxMillisBetweenFullFolderIndexes = v; }
  bool getUseShadowFileSystem() const { return m_useShadowFileSystem; }
  void setUseShadowFileSystem(bool v) { m_useShadowFileSystem = v; }

  // The block size for the block digests of a file of fileSize bytes: the
  // default, or larger so that all digests fit the digest memory budget.
  int32_t calcBlockSize(int64_t fileSize) const;

  // Derives the key material again when an input changed; the envelope
  // writer and path encryption call it before reading derived data.
  void refreshCryptStuff() const {
    if (m_cryptStuffStale) updateCryptStuff();
  }

 protected:
  void updateCryptStuff() const;

 private:
  static void fillRandom(basq::TCryptBuffer<unsigned char>& buffer, size_t n);

  basq::P<reliq::IDigestType> m_blockDigestType;
  basq::P<reliq::IDigestType> m_fullDigestType;
  basq::P<reliq::IDigestType> m_nameDigestType;
  basq::P<reliq::ICipher> m_cipher;
  basq::P<reliq::ICipher> m_idCipher;
  mutable basq::TCryptBuffer<unsigned char> m_sessionKey;
  mutable basq::TCryptBuffer<unsigned char> m_encryptedSessionKey;
  uint64_t m_encryptKeySalt = 0;
  // The defaults of the iterations, digest memory, block, part and batch stream sizes and the
  // 30 days between full folder indexes are fixed: stored plans and storages rely on them.
  int32_t m_encryptKeyIterations = 2000;
  basq::TCryptBuffer<char> m_encryptPassword;
  bool m_passwordWasSet = false;
  mutable basq::TCryptBuffer<unsigned char> m_encryptKey;
  mutable basq::P<reliq::CPasswordKeyCache> m_encryptKeyCache;
  basq::P<ICompress> m_compress;
  int64_t m_maxBlockDigestMemory = 0x1000000;
  int32_t m_defaultBlockSize = 0x10000;
  int32_t m_partFinishUncompressedDataSize = 0xA00000;
  mutable bool m_cryptStuffStale = true;
  int32_t m_maxBatchStreamSize = 0x10000;
  // Chosen: 48 MiB of a large file's parts wait in memory for its digest; 16 MiB made a new
  // file past it be read twice.
  int64_t m_maxHeldPartBytes = int64_t(48) << 20;
  int64_t m_maxMillisBetweenFullFolderIndexes = 2592000000LL;
  bool m_useShadowFileSystem = true;
};

}  // namespace strx
