#include "strx/InternalEncrypt.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "basq/Error.h"
#include "basq/FileStream.h"
#include "basq/Log.h"
#include "basq/SafeGlobalSlot.h"
#include "basq/StagedFileUpdate.h"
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

constexpr int kKeyIterations = 1000;

basq::CSafeGlobalSlot g_instanceSlot;

[[noreturn]] void notConfigured(const String& what) {
  throw basq::CError("The internal encryption is not configured: " + what + " in the main configuration", String(),
                     -1);
}

uint64_t configuredSalt(const CAppConfig& config) {
  String text = config.getInternalEncryptSalt();
  if (text.isEmpty()) notConfigured("no internalEncrypt.salt");
  try {
    return static_cast<uint64_t>(basq::parseHexInt64(text));
  } catch (const basq::CError&) {
    notConfigured("internalEncrypt.salt is not a hexadecimal number");
  }
}

String hexDigits(uint64_t v) {
  static const char digits[] = "0123456789abcdef";
  std::string s(16, '0');
  for (int i = 15; i >= 0; --i, v >>= 4) s[static_cast<size_t>(i)] = digits[v & 15];
  return String(s);
}

}  // namespace

CInternalEncrypt::CInternalEncrypt() : CInternalEncrypt(*CAppConfig::get()) {}

CInternalEncrypt::CInternalEncrypt(const CAppConfig& config)
    : m_cipher(reliq::CCipherManager::get().getCipher(cipherIDToString(cipherAES256CBC))) {
  const uint64_t salt = configuredSalt(config);
  TCryptBuffer<char> passPhrase;
  {
    String text = config.getInternalEncryptPassPhrase();
    if (text.isEmpty()) notConfigured("no internalEncrypt.passPhrase");
    std::string utf8 = text.toUTF8();
    passPhrase.assign(utf8.data(), utf8.size());
    std::fill(utf8.begin(), utf8.end(), '\0');
    for (size_t i = 0; i < text.size(); ++i) text[i] = u'\0';
  }
  reliq::CPasswordKeyCache cache(passPhrase);
  auto key = cache.getKey(m_cipher->getKeyLength(), salt, kKeyIterations);
  m_key.assign(key->getData(), key->getUsed());
}

CInternalEncrypt::CInternalEncrypt(const CInternalEncrypt& o) = default;
CInternalEncrypt::CInternalEncrypt(CInternalEncrypt&& o) noexcept = default;
CInternalEncrypt& CInternalEncrypt::operator=(const CInternalEncrypt& o) = default;
CInternalEncrypt& CInternalEncrypt::operator=(CInternalEncrypt&& o) noexcept = default;
CInternalEncrypt::~CInternalEncrypt() = default;

const basq::P<CInternalEncrypt>& CInternalEncrypt::get() {
  return *g_instanceSlot.use<basq::P<CInternalEncrypt>>(
      []() -> void* { return new basq::P<CInternalEncrypt>(new CInternalEncrypt()); },
      [](void* p) { delete static_cast<basq::P<CInternalEncrypt>*>(p); });
}

void CInternalEncrypt::disposeGlobalInstance() { get()->dispose(); }

void CInternalEncrypt::dispose() { m_cipher = nullptr; }

void CInternalEncrypt::checkDisposed() const {
  if (!m_cipher) throw basq::CError("CInternalEncrypt has already been disposed", String(), -1);
}

void CInternalEncrypt::encrypt(TBuffer<unsigned char>& out, const void* in, int length) const {
  checkDisposed();
  m_cipher->encrypt(m_key, in, length, out, false, nullptr);
}

void CInternalEncrypt::decrypt(TBuffer<unsigned char>& out, const void* in, int length) const {
  checkDisposed();
  try {
    m_cipher->decrypt(m_key, in, length, out, false, nullptr);
  } catch (const basq::CError& e) {
    basq::log(basq::LogError,
              "Error during internal decrypt (" + String(std::to_string(length)) + " bytes).", String(), &e);
    throw;
  }
}

void CInternalEncrypt::encryptToStream(basq::IOutStream* stream, const void* in, int length) const {
  checkDisposed();
  TBuffer<unsigned char> out;
  encrypt(out, in, length);
  stream->write(out.getData(), static_cast<int64_t>(out.getUsed()));
}

void CInternalEncrypt::encryptToFile(const WindowsPath& path, const void* in, int length) const {
  checkDisposed();
  TBuffer<unsigned char> out;
  encrypt(out, in, length);
  writeSecretFile(path, out.getData(), out.getUsed());
}

void CInternalEncrypt::decryptFromStream(TBuffer<unsigned char>& out, basq::IInStream* stream) const {
  checkDisposed();
  TBuffer<unsigned char> in;
  basq::readFileIntoBuffer(stream, in, false);
  decrypt(out, in.getData(), static_cast<int>(in.getUsed()));
}

void CInternalEncrypt::decryptFromFile(TBuffer<unsigned char>& out, const WindowsPath& path) const {
  checkDisposed();
  basq::P<basq::CWindowsFileInStream> stream(new basq::CWindowsFileInStream(path));
  decryptFromStream(out, stream.get());
}

namespace {

constexpr int kStaleStagingSeconds = 10;

[[noreturn]] void secretFileError(const String& what, const std::string& host, int err = 0) {
  throw basq::CError(what + " " + String(host) + (err ? ": " + String(std::strerror(err)) : String()), String(), -1,
                     basq::CProps{{"path", String(host)}});
}

// A staging name of this target: "." name ".~" 16 hex digits ".tmp".
bool isStagingNameOf(const std::string& entry, const std::string& name) {
  const std::string head = "." + name + ".~";
  if (entry.size() != head.size() + 16 + 4 || entry.compare(0, head.size(), head) != 0) return false;
  if (entry.compare(entry.size() - 4, 4, ".tmp") != 0) return false;
  return std::all_of(entry.begin() + long(head.size()), entry.end() - 4,
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Staging files whose writer was killed: nobody holds their lock, and they
// are older than any write takes.
void removeStaleStagingFiles(int folder, const std::string& name) {
  const int listing = ::dup(folder);
  if (listing < 0) return;
  DIR* dir = ::fdopendir(listing);
  if (!dir) {
    ::close(listing);
    return;
  }
  const time_t now = ::time(nullptr);
  while (const dirent* e = ::readdir(dir)) {
    if (!isStagingNameOf(e->d_name, name)) continue;
    const int fd = ::openat(folder, e->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && now - st.st_mtime >= kStaleStagingSeconds &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0)
      ::unlinkat(folder, e->d_name, 0);
    ::close(fd);
  }
  ::closedir(dir);
}

}  // namespace

void writeSecretFile(const basq::TPathImpl<basq::CWindowsPathTraits>& path, const void* data, size_t length) {
  const std::string host = basq::toHostPath(path.toAbsolute());
  const size_t slash = host.rfind('/');
  const std::string folderHost = slash == 0 ? "/" : host.substr(0, slash);
  const std::string name = host.substr(slash + 1);
  if (slash == std::string::npos || name.empty()) secretFileError("Not a file path for secrets:", host);

  // Everything below goes through this descriptor of the checked folder, so
  // nothing planted under a name in it can redirect the write.
  const int folder = ::open(folderHost.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) secretFileError("Cannot open the folder of the secret file", folderHost, errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closeFolder{folder};
  struct stat st {};
  if (::fstat(folder, &st) != 0) secretFileError("Cannot check the folder of the secret file", folderHost, errno);
  if ((st.st_uid != ::geteuid() && st.st_uid != 0) || (st.st_mode & 022) != 0)
    throw basq::CError("The folder of a secret file is open to other users (owner " + String(std::to_string(st.st_uid)) +
                           ", mode " + String(std::to_string(st.st_mode & 07777)) + "): " + String(folderHost),
                       String(), -1, basq::CProps{{"path", String(folderHost)}});

  removeStaleStagingFiles(folder, name);
  const std::string staging = "." + name + ".~" + hexDigits(reliq::generateRandomUInt64()).toUTF8() + ".tmp";
  // Made with its final mode so that no moment exists in which others could
  // open it; locked while it is written so that no other writer takes it
  // for a stale one.
  const int fd = ::openat(folder, staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) secretFileError("Cannot create the secret file", folderHost + "/" + staging, errno);
  ::flock(fd, LOCK_EX);
  const auto* bytes = static_cast<const unsigned char*>(data);
  size_t done = 0;
  int err = 0;
  while (done < length) {
    const ssize_t n = ::write(fd, bytes + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    done += size_t(n);
  }
  if (!err && ::fsync(fd) != 0) err = errno;
  if (!err && ::renameat(folder, staging.c_str(), folder, name.c_str()) != 0) err = errno;
  ::close(fd);
  if (err) {
    ::unlinkat(folder, staging.c_str(), 0);
    secretFileError("Cannot write the secret file", host, err);
  }
  ::fsync(folder);
}

}  // namespace strx
