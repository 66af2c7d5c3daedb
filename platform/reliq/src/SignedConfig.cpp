/*
 * Reads configuration text of sections and key=value lines into a map, after checking a signature
 * on its last line if one is required. Both the file constructor and fromText end in parse, which
 * verifies first, then reads the lines, and replaces the map only when all of them were good.
 * signText makes text that parse accepts with the matching public key. Lookups and changes after
 * loading share m_values under m_mutex.
 */
#include "reliq/SignedConfig.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include "basq/Buffer.h"
#include "basq/Path.h"
#include "reliq/Base64.h"
#include "reliq/OpenSSLInit.h"

namespace reliq {

namespace {

// The leading # makes this line a comment to the parser, so a signed file also loads when no
// signature is required. sizeof counts the ending zero, hence the - 1 where the length is needed.
const char kSignatureTag[] = "#signature=";

// This deleter and the two below release OpenSSL objects on every way out, exceptions included.
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

PKeyPtr readKey(const std::string& pem, bool isPrivate) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  // Null means the key could not be read; OpenSSL's errors then stay queued for the caller to
  // drain.
  if (!bio) return nullptr;
  EVP_PKEY* k = isPrivate ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)
                          : PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr);
  return PKeyPtr(k);
}

// RSA and EC keys sign a SHA-256 hash; Ed25519 and Ed448 hash by themselves.
const EVP_MD* digestFor(EVP_PKEY* key) {
  // Signing and checking both choose through this function, so they agree. OpenSSL wants a null
  // digest for the Ed keys and handles them in a single call, which is why EVP_DigestSign and
  // EVP_DigestVerify get the whole text at once.
  int id = EVP_PKEY_get_base_id(key);
  return id == EVP_PKEY_ED25519 || id == EVP_PKEY_ED448 ? nullptr : EVP_sha256();
}

std::string trim(const std::string& s) {
  // The carriage return is in the set so that lines ending in CR LF parse like those ending in LF.
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

}  // namespace

CSignedConfigError::CSignedConfigError(Code code, const basq::String& message, const basq::CProps& props)
    : basq::CError(message, errorCodeDomain(), code, props) {}

CSignedConfig::CSignedConfig(const basq::String& path, const basq::String& publicKey, bool isSigned) : m_path(path) {
  // The engine names its configuration files by Windows path.
  const bool windows = basq::CWindowsPathTraits::getDriveLength(path) > 0 || basq::CWindowsPathTraits::isUNCPath(path);
  std::ifstream f(windows ? basq::toHostPath(basq::TPathImpl<basq::CWindowsPathTraits>(path)) : path.toUTF8(),
                  std::ios::binary);
  if (!f) {
    // Saved at once, because building the message could change errno.
    int err = errno;
    throw basq::CFileSystemError(basq::CFileSystemError::problemFromErrno(err),
                                 "Cannot open configuration file '" + path + "': " + basq::getSysErrorMessage(err),
                                 {{basq::CFileSystemError::paramURI(), path}});
  }
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (f.bad())
    throw basq::CFileSystemError(basq::CFileSystemError::badSectors, "Cannot read configuration file '" + path + "'",
                                 {{basq::CFileSystemError::paramURI(), path}});
  parse(text, publicKey.toUTF8(), isSigned);
}

basq::P<CSignedConfig> CSignedConfig::fromText(const std::string& text, const basq::String& publicKey, bool isSigned,
                                               const basq::String& origin) {
  basq::P<CSignedConfig> c(new CSignedConfig());
  // Set before parse, whose error messages name it; no file is opened here.
  c->m_path = origin;
  c->parse(text, publicKey.toUTF8(), isSigned);
  return c;
}

void CSignedConfig::parse(const std::string& text, const std::string& publicKey, bool isSigned) {
  std::string body = text;
  if (isSigned) {
    // The signature line is the last line; a final line feed is optional.
    size_t end = body.size();
    while (end && (body[end - 1] == '\n' || body[end - 1] == '\r')) --end;
    // For "a=1\n#signature=QUJD\n" end is 19, the line feed is found at 3 and lineStart becomes 4.
    // The Base64 text starts at 15 and has 19 - 4 - 12 + 1 = 4 characters. With no earlier line
    // feed the signature line starts at 0.
    size_t lineStart = body.rfind('\n', end ? end - 1 : 0);
    lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
    if (body.compare(lineStart, sizeof(kSignatureTag) - 1, kSignatureTag) != 0)
      throw CSignedConfigError(CSignedConfigError::notSigned,
                               "Configuration file '" + m_path + "' carries no signature", {{"path", m_path}});
    basq::TBuffer<unsigned char> signature;
    try {
      base64Decode(basq::String(body.substr(lineStart + sizeof(kSignatureTag) - 1, end - lineStart - sizeof(kSignatureTag) + 1)),
                   signature);
    } catch (const basq::CError&) {
      throw CSignedConfigError(CSignedConfigError::badSignature,
                               "Configuration file '" + m_path + "' has a malformed signature line", {{"path", m_path}});
    }
    // Leaves exactly the signed bytes, including the line feed before the tag. Converting line
    // endings in the body therefore breaks the signature.
    body.resize(lineStart);

    if (trim(publicKey).empty())
      throw CSignedConfigError(CSignedConfigError::badPublicKey,
                               "No public key was given to verify configuration file '" + m_path + "'",
                               {{"path", m_path}});
    COpenSSLInit::ensureInitialized();
    PKeyPtr key = readKey(publicKey, false);
    if (!key)
      throw CSignedConfigError(CSignedConfigError::badPublicKey,
                               "The public key to verify configuration file '" + m_path + "' cannot be read",
                               {{"path", m_path}});
    MdCtxPtr ctx(EVP_MD_CTX_new());
    // A context that cannot be made counts as a failed check, so the text is refused.
    int ok = ctx ? EVP_DigestVerifyInit(ctx.get(), nullptr, digestFor(key.get()), nullptr, key.get()) : 0;
    if (ok == 1)
      ok = EVP_DigestVerify(ctx.get(), signature.getData(), signature.getUsed(),
                            reinterpret_cast<const unsigned char*>(body.data()), body.size());
    // EVP_DigestVerify gives 1 for a match, 0 for a mismatch and may give a negative value on
    // error, so only 1 may pass.
    if (ok != 1) {
      COpenSSLError details("signature check");  // drains OpenSSL's error queue
      throw CSignedConfigError(CSignedConfigError::badSignature,
                               "Signature check failed for configuration file '" + m_path +
                                   "': it was changed after signing or signed with another key",
                               {{"path", m_path}});
    }
  }

  std::map<basq::String, basq::String> values;
  std::string section;
  size_t pos = 0, lineNo = 0;
  // Skips a UTF-8 byte order mark, which would otherwise become part of the first key. It is still
  // among the signed bytes.
  if (body.compare(0, 3, "\xEF\xBB\xBF") == 0) pos = 3;
  while (pos < body.size()) {
    size_t nl = body.find('\n', pos);
    std::string line = trim(body.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
    pos = nl == std::string::npos ? body.size() : nl + 1;
    ++lineNo;
    // Comments take whole lines: "a = 1 # x" sets a to "1 # x".
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      // An empty pair of brackets clears the section, so the keys after it get no prefix again.
      section = trim(line.substr(1, line.size() - 2));
      continue;
    }
    // The first equals sign splits the line, so later ones belong to the value: under [net], "url
    // = a=b" stores "a=b" as net/url. An empty value is allowed, an empty key is not.
    size_t eq = line.find('=');
    std::string key = eq == std::string::npos ? std::string() : trim(line.substr(0, eq));
    if (key.empty())
      throw CSignedConfigError(CSignedConfigError::badSyntax,
                               "Configuration file '" + m_path + "', line " + basq::toString(static_cast<int64_t>(lineNo)) +
                                   ": expected key=value",
                               {{"path", m_path}, {"line", basq::toString(static_cast<int64_t>(lineNo))}});
    if (!section.empty()) key = section + "/" + key;
    // When a key is repeated, the last one wins.
    values[basq::String(key)] = basq::String(trim(line.substr(eq + 1)));
  }
  // Taken only for the swap, so an exception from any check above leaves the earlier values in
  // place.
  std::lock_guard lock(m_mutex);
  m_values = std::move(values);
}

basq::String CSignedConfig::getValue(const basq::String& key) const {
  // A missing key and an empty value both come back as an empty string; the overload below tells
  // them apart and leaves value untouched when the key is missing.
  basq::String v;
  getValue(key, v);
  return v;
}

bool CSignedConfig::getValue(const basq::String& key, basq::String& value) const {
  std::lock_guard lock(m_mutex);
  auto it = m_values.find(key);
  if (it == m_values.end()) return false;
  value = it->second;
  return true;
}

std::vector<basq::String> CSignedConfig::namesWithPrefix(const basq::String& prefix) const {
  std::lock_guard lock(m_mutex);
  std::vector<basq::String> names;
  // Names with a common prefix stand together in the sorted map. For "net/" among log, net/a,
  // net/b and zip, the search starts at net/a and stops at zip. The full names are returned,
  // prefix included.
  for (auto it = m_values.lower_bound(prefix); it != m_values.end() && it->first.startsWith(prefix); ++it)
    names.push_back(it->first);
  return names;
}

void CSignedConfig::setValueNonPersistent(const basq::String& key, const basq::String& value) {
  std::lock_guard lock(m_mutex);
  // Changes the map alone: the file is not written, and the signature is not checked again.
  m_values[key] = value;
}

std::string CSignedConfig::signText(const std::string& body, const std::string& privateKeyPEM) {
  COpenSSLInit::ensureInitialized();
  PKeyPtr key = readKey(privateKeyPEM, true);
  if (!key) {
    // Built only to drain OpenSSL's error queue.
    COpenSSLError details("private key");
    throw CSignedConfigError(CSignedConfigError::badPrivateKey, "The private key for signing cannot be read");
  }
  std::string signedBody = body;
  // The signature line must start on a line of its own, and parse verifies the body with this line
  // feed. It is therefore added before signing: "a=1" is signed as "a=1\n".
  if (!signedBody.empty() && signedBody.back() != '\n') signedBody += '\n';
  MdCtxPtr ctx(EVP_MD_CTX_new());
  size_t len = 0;
  // With a null output, EVP_DigestSign only reports the largest possible signature length, which
  // sizes the buffer.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, digestFor(key.get()), nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(signedBody.data()),
                     signedBody.size()) != 1)
    throw COpenSSLError("Signing failed");
  basq::TBuffer<unsigned char> sig(len);
  if (EVP_DigestSign(ctx.get(), sig.getData(), &len, reinterpret_cast<const unsigned char*>(signedBody.data()),
                     signedBody.size()) != 1)
    throw COpenSSLError("Signing failed");
  // The second call sets len to the true length, which for EC keys can be less than the first one
  // gave; only those bytes are encoded.
  sig.setUsed(len);
  return signedBody + kSignatureTag + base64Encode(sig.getData(), sig.getUsed()).toUTF8() + "\n";
}

}  // namespace reliq
