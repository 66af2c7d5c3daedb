// Configuration files of key=value lines with their signature line, as the
// configuration folder holds them.

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "../FuzzSupport.h"
#include "reliq/OpenSSLInit.h"
#include "reliq/SignedConfig.h"

namespace {

// A key of this process: no input can carry a valid signature for it, so
// signed inputs exercise the signature line and its refusal.
const basq::String& publicKey() {
  static const basq::String pem = [] {
    reliq::COpenSSLInit::ensureInitialized();
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key);
    char* text = nullptr;
    const long n = BIO_get_mem_data(bio, &text);
    basq::String result(std::string(text, size_t(n)));
    BIO_free(bio);
    EVP_PKEY_free(key);
    return result;
  }();
  return pem;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const unsigned which = strxfuzz::selector(data, size);
  const std::string text(reinterpret_cast<const char*>(data), size);
  strxfuzz::tolerate([&] {
    basq::P<reliq::CSignedConfig> c = reliq::CSignedConfig::fromText(text, publicKey(), which % 2 == 1, "fuzz");
    for (const basq::String& name : c->namesWithPrefix("")) c->getValue(name);
  });
  return 0;
}

extern "C" void StrxFuzzSeeds(strxfuzz::SeedPut put) {
  const std::string body = "productID=p\nappName=App\n[section]\nkey = value\n# comment\n";
  strxfuzz::putSeed(put, "ours-plain", 0, body.data(), body.size());
  reliq::COpenSSLInit::ensureInitialized();
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048));
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* pem = nullptr;
  const long n = BIO_get_mem_data(bio, &pem);
  const std::string signedText = reliq::CSignedConfig::signText(body, std::string(pem, size_t(n)));
  BIO_free(bio);
  EVP_PKEY_free(key);
  strxfuzz::putSeed(put, "ours-signed", 1, signedText.data(), signedText.size());
}
