// MD5 and SHA-256 through OpenSSL's plain-struct interface: its context is
// flat data, so a running state can be stored, and a stored one is accepted
// only from the same OpenSSL build.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>
#include <openssl/opensslv.h>
#include <openssl/sha.h>

#include <cstring>

#include "DigestAlgorithm.h"
#include "basq/Error.h"
#include "reliq/OpenSSLInit.h"

namespace reliq::detail {

namespace {

// One class for both hashes, with OpenSSL's functions as template arguments. kSize must equal the
// number of bytes Final writes, 16 for MD5 and 32 for SHA-256, because CDigest places the next
// part by it.
template <class Ctx, int (*Init)(Ctx*), int (*Update)(Ctx*, const void*, size_t),
          int (*Final)(unsigned char*, Ctx*), size_t kSize>
class COpenSSLStructHash : public CDigestAlgorithm {
 public:
  COpenSSLStructHash() { reset(); }
  size_t size() const override { return kSize; }
  void reset() override { Init(&m_ctx); }
  void update(const uint8_t* data, size_t n) override { Update(&m_ctx, data, n); }
  // Final adds the padding and length and uses up the context, so reset must run Init before more
  // data.
  void final(uint8_t* out) override { Final(out, &m_ctx); }
  // The context goes out as raw memory, in this machine's byte order and layout, behind the
  // version and struct size that load compares.
  void store(basq::CDataOutStream& out) const override {
    out.writeUInt32(static_cast<uint32_t>(OPENSSL_VERSION_NUMBER));
    out.writeUInt32(static_cast<uint32_t>(sizeof(Ctx)));
    out.write(&m_ctx, sizeof(Ctx));
  }
  void load(basq::CDataInStream& in) override {
    uint32_t version = in.readUInt32();
    uint32_t size = in.readUInt32();
    // Checked before m_ctx is touched, so a refused state leaves the running hash intact. The size
    // test also keeps the read below exactly as long as the struct.
    if (version != static_cast<uint32_t>(OPENSSL_VERSION_NUMBER) || size != sizeof(Ctx))
      throw COpenSSLVersionMismatchError(
          "The digest state was made by another OpenSSL build",
          {{"storedVersion", basq::toString(static_cast<uint64_t>(version))},
           {"runningVersion", basq::toString(static_cast<uint64_t>(OPENSSL_VERSION_NUMBER))}});
    in.read(&m_ctx, sizeof(Ctx));
  }

 private:
  Ctx m_ctx;
};

int md5Update(MD5_CTX* c, const void* d, size_t n) { return MD5_Update(c, d, n); }
int sha256Update(SHA256_CTX* c, const void* d, size_t n) { return SHA256_Update(c, d, n); }

}  // namespace

std::unique_ptr<CDigestAlgorithm> createOpenSSLMD5() {
  return std::make_unique<COpenSSLStructHash<MD5_CTX, MD5_Init, md5Update, MD5_Final, 16>>();
}
std::unique_ptr<CDigestAlgorithm> createOpenSSLSHA256() {
  return std::make_unique<COpenSSLStructHash<SHA256_CTX, SHA256_Init, sha256Update, SHA256_Final, 32>>();
}

}  // namespace reliq::detail
