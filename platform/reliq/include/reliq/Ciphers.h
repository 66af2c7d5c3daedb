#pragma once
// The ciphers behind the identifiers the engine stores: "aes256cbc",
// "aes128cbc", "bfcbc", "cast128cbc", "null" and "aes256ctr".

#include "reliq/Cipher.h"

namespace reliq {

// A cipher of OpenSSL's EVP layer. Blowfish and CAST need OpenSSL's legacy
// provider; without it their construction throws.
class COpenSSLCipher : public basq::CBase, public virtual ICipher {
 public:
  ~COpenSSLCipher() override;
  COpenSSLCipher(const COpenSSLCipher&) = delete;
  COpenSSLCipher& operator=(const COpenSSLCipher&) = delete;

  basq::String getID() const override { return m_id; }
  int getKeyLength() const override { return m_keyLength; }
  int getIVLength() const override { return m_ivLength; }
  int getBlockSize() const override { return m_blockSize; }

 protected:
  // evpName: OpenSSL's name of the algorithm, e.g. "AES-256-CBC".
  COpenSSLCipher(const char* id, const char* evpName);
  size_t getOutputBound(Op op, size_t n) const override;
  size_t transform(Op op, const Key& key, const unsigned char* in, size_t n, unsigned char* out,
                   const unsigned char* iv) const override;

 private:
  basq::String m_id;
  const void* m_cipher = nullptr;  // OpenSSL's EVP_CIPHER descriptor, read-only
  int m_keyLength = 0, m_ivLength = 0, m_blockSize = 1;
};

class CCipher_AES256CBC : public COpenSSLCipher {
 public:
  CCipher_AES256CBC() : COpenSSLCipher("aes256cbc", "AES-256-CBC") {}
};

class CCipher_AES128CBC : public COpenSSLCipher {
 public:
  CCipher_AES128CBC() : COpenSSLCipher("aes128cbc", "AES-128-CBC") {}
};

class CCipher_BFCBC : public COpenSSLCipher {
 public:
  CCipher_BFCBC() : COpenSSLCipher("bfcbc", "BF-CBC") {}
};

class CCipher_CAST128CBC : public COpenSSLCipher {
 public:
  CCipher_CAST128CBC() : COpenSSLCipher("cast128cbc", "CAST5-CBC") {}
};

// A stream cipher: output as long as the input, block size 1.
class CCipher_AES256CTR : public COpenSSLCipher {
 public:
  CCipher_AES256CTR() : COpenSSLCipher("aes256ctr", "AES-256-CTR") {}
};

// Leaves data as it is: key and IV length 0, block size 1. Stored data under
// this cipher counts as unencrypted.
class CCipher_Null : public basq::CBase, public virtual ICipher {
 public:
  basq::String getID() const override { return "null"; }
  int getKeyLength() const override { return 0; }
  int getIVLength() const override { return 0; }
  int getBlockSize() const override { return 1; }

 protected:
  size_t getOutputBound(Op, size_t n) const override { return n; }
  size_t transform(Op op, const Key& key, const unsigned char* in, size_t n, unsigned char* out,
                   const unsigned char* iv) const override;
};

}  // namespace reliq
