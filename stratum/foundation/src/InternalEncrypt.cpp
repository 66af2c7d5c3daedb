/*
 * Encrypts and decrypts secrets with AES-256-CBC under a key that the constructor derives from the
 * passphrase and salt in the main configuration. encrypt and decrypt do the work on memory
 * buffers; the stream and file variants wrap them and add the input or output. Secret files are
 * limited to kMaxSecretFileBytes in both directions, and writeSecretFile commits a staging file
 * only once it holds all the bytes. The cipher pointer doubles as the sign of life: after
 * dispose() these operations throw.
 */
#include "strx/InternalEncrypt.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "basq/Error.h"
#include "basq/FileStream.h"
#include "basq/Log.h"
#include "basq/SafeGlobalSlot.h"
#include "basq/StagedFileUpdate.h"
#include "basq/StagingFile.h"
#include "reliq/CipherManager.h"
#include "reliq/OpenSSLInit.h"
#include "reliq/PasswordKeyCache.h"
#include "strx/AppConfig.h"
#include "strx/EngineEnums.h"

namespace strx {

using basq::String;
using basq::TBuffer;
using basq::TCryptBuffer;

namespace {

// Fixed: secrets stored before must still decrypt.
constexpr int kKeyIterations = 1000;
// Each secret is a message of its own under a fresh IV the cipher writes in front.
constexpr bool kReplaceOutput = false;
constexpr const unsigned char* kFreshIV = nullptr;

basq::CSafeGlobalSlot g_instanceSlot;

[[noreturn]] void notConfigured(const String& what) {
  throw basq::CError("The internal encryption is not configured: " + what + " in the main configuration", String(),
                     -1);
}

// Stops with a configuration error both when the salt is missing and when it does not parse, so no
// key is derived from a default. A parsed "ff" gives 255; the cast to unsigned keeps the bits of a
// negative result.
uint64_t configuredSalt(const CAppConfig& config) {
  String text = config.getInternalEncryptSalt();
  if (text.isEmpty()) notConfigured("no internalEncrypt.salt");
  try {
    return static_cast<uint64_t>(basq::parseHexInt64(text));
  } catch (const basq::CError&) {
    notConfigured("internalEncrypt.salt is not a hexadecimal number");
  }
}

}  // namespace

CInternalEncrypt::CInternalEncrypt() : CInternalEncrypt(*CAppConfig::get()) {}

CInternalEncrypt::CInternalEncrypt(const CAppConfig& config)
    : m_cipher(reliq::CCipherManager::get().getCipher(cipherIDToString(cipherAES256CBC))) {
  // Read before the passphrase, so a configuration that lacks both reports the salt.
  const uint64_t salt = configuredSalt(config);
  TCryptBuffer<char> passPhrase;
  {
    // This block limits the life of the plain text forms: only passPhrase leaves it for the key
    // derivation.
    String text = config.getInternalEncryptPassPhrase();
    if (text.isEmpty()) notConfigured("no internalEncrypt.passPhrase");
    std::string utf8 = text.toUTF8();
    passPhrase.assign(utf8.data(), utf8.size());
    // Both the UTF-8 and the UTF-16 form are overwritten in place while their storage is still
    // held; clearing the strings would only change their length.
    std::fill(utf8.begin(), utf8.end(), '\0');
    for (size_t i = 0; i < text.size(); ++i) text[i] = u'\0';
  }
  reliq::CPasswordKeyCache cache(passPhrase);
  // The length comes from the cipher, 32 bytes for AES-256. The same passphrase, salt and
  // iteration count must give the same key at each start, so changing one of them makes stored
  // secrets unreadable.
  auto key = cache.getKey(m_cipher->getKeyLength(), salt, kKeyIterations);
  m_key.assign(key->getData(), key->getUsed());
}

// A copy has its own m_cipher pointer, so disposing one object leaves the other usable, while a
// copy of a disposed object is disposed too.
CInternalEncrypt::CInternalEncrypt(const CInternalEncrypt& o) = default;
CInternalEncrypt::CInternalEncrypt(CInternalEncrypt&& o) noexcept = default;
CInternalEncrypt& CInternalEncrypt::operator=(const CInternalEncrypt& o) = default;
CInternalEncrypt& CInternalEncrypt::operator=(CInternalEncrypt&& o) noexcept = default;
CInternalEncrypt::~CInternalEncrypt() = default;

const basq::P<CInternalEncrypt>& CInternalEncrypt::get() {
  // The slot deals in void pointers, so the smart pointer itself lives on the heap: the first
  // function makes it, the second deletes it as the same type.
  return *g_instanceSlot.use<basq::P<CInternalEncrypt>>(
      []() -> void* { return new basq::P<CInternalEncrypt>(new CInternalEncrypt()); },
      [](void* p) { delete static_cast<basq::P<CInternalEncrypt>*>(p); });
}

// Goes through get(), so the instance must be constructible, configuration included, if none
// exists yet.
void CInternalEncrypt::disposeGlobalInstance() { get()->dispose(); }

// The null pointer is the whole disposed state that checkDisposed tests, so a second call changes
// nothing.
void CInternalEncrypt::dispose() { m_cipher = nullptr; }

void CInternalEncrypt::checkDisposed() const {
  if (!m_cipher) throw basq::CError("CInternalEncrypt has already been disposed", String(), -1);
}

// As each call takes a fresh IV, encrypting one secret twice gives different bytes: compare
// secrets decrypted, not as stored.
void CInternalEncrypt::encrypt(TBuffer<unsigned char>& out, const void* in, int length) const {
  checkDisposed();
  m_cipher->encrypt(m_key, in, length, out, kReplaceOutput, kFreshIV);
}

void CInternalEncrypt::decrypt(TBuffer<unsigned char>& out, const void* in, int length) const {
  checkDisposed();
  try {
    m_cipher->decrypt(m_key, in, length, out, kReplaceOutput, kFreshIV);
  } catch (const basq::CError& e) {
    // The log gets the length and the error, not the input bytes.
    basq::log(basq::LogError,
              "Error during internal decrypt (" + String(std::to_string(length)) + " bytes).", String(), &e);
    // Rethrows the same exception object, so callers still see its original type.
    throw;
  }
}

void CInternalEncrypt::encryptToStream(basq::IOutStream* stream, const void* in, int length) const {
  checkDisposed();
  TBuffer<unsigned char> out;
  // The whole message is encrypted before the first write, so a failure here leaves the stream
  // untouched.
  encrypt(out, in, length);
  stream->write(out.getData(), static_cast<int64_t>(out.getUsed()));
}

void CInternalEncrypt::encryptToFile(const WindowsPath& path, const void* in, int length) const {
  checkDisposed();
  TBuffer<unsigned char> out;
  encrypt(out, in, length);
  // Tested on the encrypted size, since that is what decryptFromStream later reads under the same
  // limit.
  if (static_cast<int64_t>(out.getUsed()) > kMaxSecretFileBytes)
    throw basq::CInvalidArgError("CInternalEncrypt::encryptToFile", "a secret of " + String(std::to_string(length)) +
                                                                         " bytes is more than a secret file holds");
  writeSecretFile(path, out.getData(), out.getUsed());
}

void CInternalEncrypt::decryptFromStream(TBuffer<unsigned char>& out, basq::IInStream* stream) const {
  checkDisposed();
  TBuffer<unsigned char> in;
  basq::readFileIntoBuffer(stream, in, kMaxSecretFileBytes, "The secret file '" + stream->getURI().toString(true) + "'");
  decrypt(out, in.getData(), static_cast<int>(in.getUsed()));
}

void CInternalEncrypt::decryptFromFile(TBuffer<unsigned char>& out, const WindowsPath& path) const {
  checkDisposed();
  basq::P<basq::CWindowsFileInStream> stream(new basq::CWindowsFileInStream(path));
  decryptFromStream(out, stream.get());
}

void writeSecretFile(const basq::TPathImpl<basq::CWindowsPathTraits>& path, const void* data, size_t length) {
  const std::string host = basq::toHostPath(path.toAbsolute());
  // Made with its final mode, so that no moment exists in which others
  // could open it, in a folder checked through the descriptor the write
  // goes through.
  basq::CStagingFile staging(host, 0600, std::string(), [](int folder, const std::string& folderHost) {
    struct stat st {};
    if (::fstat(folder, &st) != 0)
      throw basq::CError("Cannot check the folder of the secret file " + String(folderHost) + ": " +
                             String(std::strerror(errno)),
                         String(), -1, basq::CProps{{"path", String(folderHost)}});
    // The folder must belong to the effective user or root, and neither group nor others may write
    // to it, or they could swap the file. Mode 0755 passes; 0775 leaves 020 after the mask and is
    // refused, as is 01777 despite its sticky bit.
    if ((st.st_uid != ::geteuid() && st.st_uid != 0) || (st.st_mode & 022) != 0)
      throw basq::CError("The folder of a secret file is open to other users (owner " +
                             String(std::to_string(st.st_uid)) + ", mode " + String(std::to_string(st.st_mode & 07777)) +
                             "): " + String(folderHost),
                         String(), -1, basq::CProps{{"path", String(folderHost)}});
  });
  const auto* bytes = static_cast<const unsigned char*>(data);
  size_t done = 0;
  // write may take fewer bytes than offered: of 100 bytes it may store 60, and the next round
  // offers the remaining 40.
  while (done < length) {
    const ssize_t n = ::write(staging.getFD(), bytes + done, length - done);
    // An interrupted call stored nothing, so done stays and the same range is offered again.
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 sets no errno, so it is reported as EIO instead of looping forever.
    if (n <= 0)
      throw basq::CError("Cannot write the secret file " + String(host) + ": " +
                             String(std::strerror(n < 0 ? errno : EIO)),
                         String(), -1, basq::CProps{{"path", String(host)}});
    done += size_t(n);
  }
  staging.commit();
}

}  // namespace strx
