/*
 * Runs OpenSSL ciphers through one method, transform, in two forms: whole messages with OpenSSL's
 * padding left on, and bare runs of blocks without padding under a caller's IV. A message
 * encrypted with no IV given gets a random one, stored in front of the output, where decryption
 * looks for it. The constructor looks the cipher up once and keeps its sizes; callers size the
 * output with getOutputBound before they call transform. Each call makes its own context, so calls
 * on one object share only members that transform does not change.
 */
#include "reliq/Ciphers.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>

#include "basq/Error.h"
#include "reliq/OpenSSLInit.h"

namespace reliq {

namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const char* opName(int op) {
  // Indexed by the numeric value of Op, so the names must stay in the order of that enumeration.
  static const char* const kNames[] = {"reliq::ICipher::encrypt", "reliq::ICipher::decrypt",
                                       "reliq::ICipher::encryptBlocks", "reliq::ICipher::decryptBlocks"};
  return kNames[op];
}

}  // namespace

COpenSSLCipher::COpenSSLCipher(const char* id, const char* evpName) : m_id(id) {
  COpenSSLInit::ensureInitialized();
  // Probe the providers now so a missing algorithm fails here, not mid-backup.
  // The object kept is OpenSSL's static descriptor, which owns nothing: every
  // call fetches through OpenSSL's cache, and nothing outlives OpenSSL's own
  // clean-up at exit.
  EVP_CIPHER* probe = EVP_CIPHER_fetch(nullptr, evpName, nullptr);
  // The fetch shows that a loaded provider has the cipher; this lookup gives the descriptor to
  // keep. Both must succeed, and EVP_CIPHER_free accepts a null probe on the failure path.
  const EVP_CIPHER* c = EVP_get_cipherbyname(evpName);
  if (!probe || !c) {
    EVP_CIPHER_free(probe);
    throw COpenSSLError(basq::String("Cipher '") + id + "' is not available in this OpenSSL", {{"cipher", id}});
  }
  EVP_CIPHER_free(probe);
  m_cipher = c;
  m_keyLength = EVP_CIPHER_get_key_length(c);
  m_ivLength = EVP_CIPHER_get_iv_length(c);
  m_blockSize = EVP_CIPHER_get_block_size(c);
}

COpenSSLCipher::~COpenSSLCipher() = default;

size_t COpenSSLCipher::getOutputBound(Op op, size_t n) const {
  const size_t bs = static_cast<size_t>(m_blockSize);
  switch (op) {
    // Room for the stored IV, the data and up to one block of padding. With a 16-byte IV and
    // 16-byte blocks, 20 bytes of input reserve 16 + 20 + 16 = 52, of which 48 are written; 32
    // bytes need the full 64.
    case Op::encrypt: return static_cast<size_t>(m_ivLength) + n + bs;
    case Op::decrypt: return n;
    // Rounds up to whole blocks: 20 bytes in 16-byte blocks give 35 / 16 * 16 = 32.
    case Op::encryptBlocks: return (n + bs - 1) / bs * bs;
    case Op::decryptBlocks: return n;
  }
  return n;
}

size_t COpenSSLCipher::transform(Op op, const Key& key, const unsigned char* in, size_t n, unsigned char* out,
                                 const unsigned char* iv) const {
  const char* where = opName(static_cast<int>(op));
  if (key.getUsed() != static_cast<size_t>(m_keyLength))
    throw basq::CInvalidArgError(where, "The key has the wrong length for cipher '" + m_id + "'",
                                 {{"cipher", m_id},
                                  {"keyLength", basq::toString(static_cast<int64_t>(key.getUsed()))},
                                  {"expected", basq::toString(m_keyLength)}});
  // EVP_CipherUpdate takes its length as an int, so this limit keeps the casts below in range.
  if (n > 0x7fffff00) throw basq::CInvalidArgError(where, "input too large");
  const bool encrypting = op == Op::encrypt || op == Op::encryptBlocks;
  const bool blocks = op == Op::encryptBlocks || op == Op::decryptBlocks;
  const size_t bs = static_cast<size_t>(m_blockSize);
  unsigned char freshIV[EVP_MAX_IV_LENGTH];
  size_t prefix = 0;

  if (blocks) {
    if (!iv && m_ivLength > 0) throw basq::CInvalidArgError(where, "block operations need an IV", {{"cipher", m_id}});
    if (op == Op::decryptBlocks && n % bs != 0)
      throw basq::CInvalidArgError(where, "block decryption needs whole blocks",
                                   {{"cipher", m_id}, {"length", basq::toString(static_cast<int64_t>(n))}});
  } else if (!iv && m_ivLength > 0) {
    if (encrypting) {
      generateRandomBytes(freshIV, static_cast<size_t>(m_ivLength));
      // The IV is written before any input is read, so in and out must not overlap in this case.
      std::memcpy(out, freshIV, static_cast<size_t>(m_ivLength));
      prefix = static_cast<size_t>(m_ivLength);
      iv = freshIV;
    } else {
      if (n < static_cast<size_t>(m_ivLength))
        throw basq::CError("Decryption failed: the data is shorter than its IV", "reliq", 1,
                           {{"cipher", m_id}, {"length", basq::toString(static_cast<int64_t>(n))}});
      iv = in;
      in += m_ivLength;
      n -= static_cast<size_t>(m_ivLength);
    }
  }

  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw COpenSSLError("Cannot make a cipher context");
  auto* cipher = static_cast<const EVP_CIPHER*>(m_cipher);
  int ok = EVP_CipherInit_ex2(ctx.get(), cipher, key.getData(), iv, encrypting ? 1 : 0, nullptr);
  if (ok != 1) throw COpenSSLError("Cannot set up cipher '" + m_id + "'");
  if (blocks) EVP_CIPHER_CTX_set_padding(ctx.get(), 0);

  unsigned char* dst = out + prefix;
  int len = 0;
  size_t total = 0;
  // Encrypting 20 bytes in 16-byte blocks sends 16 here, then the last 4 with 12 zeros, and
  // returns 32. The caller must keep the true length, because decryptBlocks returns the zeros too.
  // With under one block of input, whole is 0, the first update is skipped and len stays 0.
  size_t whole = blocks && encrypting ? n / bs * bs : n;
  if (whole && EVP_CipherUpdate(ctx.get(), dst, &len, in, static_cast<int>(whole)) != 1)
    throw COpenSSLError("Cipher '" + m_id + "' failed");
  total += static_cast<size_t>(len);
  if (whole < n) {
    // A short last block is zero-filled to a whole one.
    unsigned char last[EVP_MAX_BLOCK_LENGTH] = {};
    std::memcpy(last, in + whole, n - whole);
    if (EVP_CipherUpdate(ctx.get(), dst + total, &len, last, static_cast<int>(bs)) != 1)
      throw COpenSSLError("Cipher '" + m_id + "' failed");
    total += static_cast<size_t>(len);
  }
  // Padded decryption checks the padding here, which is where a wrong key usually shows. In block
  // mode nothing is left to write.
  if (EVP_CipherFinal_ex(ctx.get(), dst + total, &len) != 1) {
    if (!encrypting)
      throw COpenSSLError("Decryption failed: wrong key or damaged data", {{"cipher", m_id}});
    throw COpenSSLError("Cipher '" + m_id + "' failed");
  }
  total += static_cast<size_t>(len);
  return prefix + total;
}

size_t CCipher_Null::transform(Op, const Key&, const unsigned char* in, size_t n, unsigned char* out,
                               const unsigned char*) const {
  // memmove lets in and out be the same buffer or overlap. The key and IV are ignored, whatever
  // their length.
  if (n) std::memmove(out, in, n);
  return n;
}

}  // namespace reliq
