/*
 * Prepares OpenSSL once per process, turns its error queue into exceptions and supplies random
 * bytes. Code that uses providers calls ensureInitialized first; repeated calls cost little and
 * concurrent ones wait for the first to end.
 */
#include "reliq/OpenSSLInit.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <climits>
#include <cstdlib>
#include <mutex>

#include "basq/Log.h"

namespace reliq {

namespace {

// Guards the three variables below: they are set inside call_once, so a thread that has returned
// from ensureInitialized can read them without a lock.
std::once_flag g_once;
bool g_legacy = false;
OSSL_PROVIDER* g_defaultProvider = nullptr;
OSSL_PROVIDER* g_legacyProvider = nullptr;

// Registered after OpenSSL's own exit handler, so it runs before it.
void unloadProviders() {
  if (g_legacyProvider) OSSL_PROVIDER_unload(g_legacyProvider);
  if (g_defaultProvider) OSSL_PROVIDER_unload(g_defaultProvider);
  g_legacyProvider = g_defaultProvider = nullptr;
}

basq::String drainOpenSSLErrors(unsigned long* first) {
  std::string text;
  *first = 0;
  // Empties this thread's queue, oldest error first. The oldest becomes the code, and the texts
  // are joined with "; ".
  while (unsigned long e = ERR_get_error()) {
    if (!*first) *first = e;
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return basq::String(text);
}

}  // namespace

void COpenSSLInit::ensureInitialized() {
  std::call_once(g_once, [] {
    // Loading a provider by hand stops the default one from loading
    // implicitly, so both are loaded; they stay for the process's life.
    g_defaultProvider = OSSL_PROVIDER_load(nullptr, "default");
    if (!g_defaultProvider) {
      ERR_clear_error();
      basq::logError("OpenSSL: the default provider could not be loaded");
    }
    g_legacyProvider = OSSL_PROVIDER_load(nullptr, "legacy");
    g_legacy = g_legacyProvider != nullptr;
    // The loads above must come first: they make OpenSSL register its handler, and atexit runs
    // handlers in reverse order.
    std::atexit(unloadProviders);
    if (!g_legacy) {
      // Otherwise the failed load would show up in the text of a later, unrelated COpenSSLError.
      ERR_clear_error();
      basq::logWarning("OpenSSL: the legacy provider could not be loaded; Blowfish and CAST are unavailable");
    }
  });
}

bool COpenSSLInit::isLegacyProviderAvailable() {
  ensureInitialized();
  return g_legacy;
}

// Create it on the thread where the call failed and before further OpenSSL calls, since the queue
// belongs to the thread. With an empty queue the code stays 0 and the message is unchanged.
COpenSSLError::COpenSSLError(const basq::String& message, const basq::CProps& props)
    : basq::CError(message, errorCodeDomain(), 0, props) {
  unsigned long first = 0;
  basq::String details = drainOpenSSLErrors(&first);
  m_code = static_cast<int64_t>(first);
  if (!details.isEmpty()) {
    m_props.set("openssl", details);
    m_message += " (" + details + ")";
  }
}

COpenSSLVersionMismatchError::COpenSSLVersionMismatchError(const basq::String& message, const basq::CProps& props)
    : basq::CError(message, errorCodeDomain(), 1, props) {}

void generateRandomBytes(void* out, size_t n) {
  COpenSSLInit::ensureInitialized();
  auto* p = static_cast<unsigned char*>(out);
  while (n) {
    // RAND_bytes takes an int, so 3000000000 bytes are made as 2147483647 and then 852516353.
    int chunk = n > INT_MAX ? INT_MAX : static_cast<int>(n);
    if (RAND_bytes(p, chunk) != 1) throw COpenSSLError("The secure random generator failed");
    p += chunk;
    n -= static_cast<size_t>(chunk);
  }
}

uint64_t generateRandomUInt64() {
  uint64_t v = 0;
  generateRandomBytes(&v, sizeof v);
  return v;
}

}  // namespace reliq
