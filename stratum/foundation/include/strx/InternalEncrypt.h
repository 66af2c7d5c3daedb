#pragma once
// CInternalEncrypt: the process-wide cipher of the secrets kept on the
// local disk (stored passwords and logins). Its key comes from a pass phrase
// and salt of the configuration folder alone, so a file written on one
// machine reads on another; the protection is not bound to a user.

#include <cstdint>

#include "basq/Base.h"
#include "basq/Buffer.h"
#include "basq/Path.h"
#include "basq/Stream.h"
#include "reliq/Cipher.h"

namespace strx {

class CAppConfig;

class CInternalEncrypt : public basq::CBase, public virtual basq::IBase {
 public:
  using WindowsPath = basq::TPathImpl<basq::CWindowsPathTraits>;

  // The key inputs of the shared configuration.
  CInternalEncrypt();
  // The key inputs of the given configuration; a missing or malformed pass
  // phrase or salt throws basq::CError.
  explicit CInternalEncrypt(const CAppConfig& config);
  CInternalEncrypt(const CInternalEncrypt& o);
  CInternalEncrypt(CInternalEncrypt&& o) noexcept;
  CInternalEncrypt& operator=(const CInternalEncrypt& o);
  CInternalEncrypt& operator=(CInternalEncrypt&& o) noexcept;
  ~CInternalEncrypt() override;

  static const basq::P<CInternalEncrypt>& get();

  void encrypt(basq::TBuffer<unsigned char>& out, const void* in, int length) const;
  void decrypt(basq::TBuffer<unsigned char>& out, const void* in, int length) const;
  void encryptToStream(basq::IOutStream* stream, const void* in, int length) const;
  // A secret file holds a password or a plan's few logins: 16 MiB, the
  // bound of a request's body, bounds it where it is written and read.
  static constexpr int64_t kMaxSecretFileBytes = int64_t(16) << 20;
  // Replaces the file atomically; a new file is readable by its owner only.
  void encryptToFile(const WindowsPath& path, const void* in, int length) const;
  // A stream or file past kMaxSecretFileBytes is refused unread
  // (basq::CFileCorruptedError).
  void decryptFromStream(basq::TBuffer<unsigned char>& out, basq::IInStream* stream) const;
  void decryptFromFile(basq::TBuffer<unsigned char>& out, const WindowsPath& path) const;

 protected:
  static void disposeGlobalInstance();
  void dispose();
  void checkDisposed() const;

 private:
  basq::P<reliq::ICipher> m_cipher;
  basq::TCryptBuffer<unsigned char> m_key;
};

// Writes a file of secrets: staged beside the target with mode 0600 and
// moved over it only once all bytes are written and synced. The folder must
// belong to this user or root and be closed to other writers (a basq::CError
// otherwise); staging goes through one descriptor made O_EXCL|O_NOFOLLOW,
// and staging files that killed writers left are removed.
void writeSecretFile(const basq::TPathImpl<basq::CWindowsPathTraits>& path, const void* data, size_t length);

}  // namespace strx
