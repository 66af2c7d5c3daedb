#pragma once
// Configuration files of key=value lines, optionally signed.
//
// Format (UTF-8): one "key=value" per line; key and value are trimmed;
// empty lines and lines starting with "#" or ";" are ignored; a line
// "[name]" makes the following keys "name/key". A signed file ends with the
// line "#signature=" followed by the base64 (reliq alphabet) signature of
// every byte before that line: SHA-256 with PKCS #1 v1.5 for RSA keys, the
// scheme's own hashing for Ed25519. The public key is the caller's (a
// setting of the product), never built into this library.
//
// The values can be read from several threads; setValueNonPersistent
// changes them in memory only.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "basq/Base.h"
#include "basq/Error.h"
#include "basq/String.h"

namespace reliq {

class CSignedConfigError : public basq::CError {
 public:
  enum Code : int {
    notSigned = 1,       // no signature line where one is required
    badSignature = 2,    // the bytes were changed, or signed with another key
    badPublicKey = 3,    // missing or unreadable public key
    badSyntax = 4,       // a line that is not key=value
    badPrivateKey = 5,   // signing: unreadable private key
  };
  CSignedConfigError(Code code, const basq::String& message, const basq::CProps& props = basq::CProps());
  static const char* errorCodeDomain() { return "signedconfig"; }
  BASQ_ERROR_CLONE(CSignedConfigError)
};

class CSignedConfig : public basq::CBase {
 public:
  // Reads and, when isSigned, verifies the file with the PEM public key.
  // A missing or unreadable file throws basq::CFileSystemError.
  CSignedConfig(const basq::String& path, const basq::String& publicKey, bool isSigned);
  // From text in memory; `origin` names it in errors.
  static basq::P<CSignedConfig> fromText(const std::string& text, const basq::String& publicKey, bool isSigned,
                                         const basq::String& origin);

  // The value, or the empty text for a missing key.
  basq::String getValue(const basq::String& key) const;
  // Whether the key exists; its value goes to `value`.
  bool getValue(const basq::String& key, basq::String& value) const;
  // Appends the full names of all keys that begin with the prefix, sorted.
  template <class List>
  void getValueNamesWithPrefix(List& list, const basq::String& prefix) const {
    for (auto& n : namesWithPrefix(prefix)) list.push_back(n);
  }
  std::vector<basq::String> namesWithPrefix(const basq::String& prefix) const;
  // Changes the value for every later read through this object; no file changes.
  void setValueNonPersistent(const basq::String& key, const basq::String& value);

  const basq::String& getPath() const { return m_path; }

  // The signed form of `body`: the body (ended by a line feed) followed by
  // its signature line, made with the PEM private key.
  static std::string signText(const std::string& body, const std::string& privateKeyPEM);

 private:
  CSignedConfig() = default;
  void parse(const std::string& text, const std::string& publicKey, bool isSigned);

  basq::String m_path;
  mutable std::mutex m_mutex;
  std::map<basq::String, basq::String> m_values;
};

}  // namespace reliq
