#pragma once
// OpenSSL set-up and the errors that come from it.

#include "basq/Error.h"

namespace reliq {

// Loads OpenSSL's default provider and its legacy provider (for Blowfish and
// CAST) once per process. Every entry point of the library calls it; an
// object of this class calls it on construction for code that wants it
// explicit.
class COpenSSLInit {
 public:
  COpenSSLInit() { ensureInitialized(); }
  static void ensureInitialized();
  // False when OpenSSL's legacy provider could not be loaded.
  static bool isLegacyProviderAvailable();
};

// A failure inside OpenSSL. The code is OpenSSL's packed error code (0 when
// OpenSSL recorded none); the message ends with OpenSSL's own text.
class COpenSSLError : public basq::CError {
 public:
  explicit COpenSSLError(const basq::String& message, const basq::CProps& props = basq::CProps());
  static const char* errorCodeDomain() { return "openssl"; }
  BASQ_ERROR_CLONE(COpenSSLError)
};

// A stored running state that another build of OpenSSL made; its layout
// cannot be trusted by this build.
class COpenSSLVersionMismatchError : public basq::CError {
 public:
  COpenSSLVersionMismatchError(const basq::String& message, const basq::CProps& props = basq::CProps());
  static const char* errorCodeDomain() { return "opensslversion"; }
  BASQ_ERROR_CLONE(COpenSSLVersionMismatchError)
};

// Fills n bytes from the system's secure generator; throws COpenSSLError
// when it cannot.
void generateRandomBytes(void* out, size_t n);
uint64_t generateRandomUInt64();

}  // namespace reliq
