/*
 * Keeps login properties per URI selector and writes them to a stream with the secret ones
 * encrypted. Sealing uses AES-256-GCM under a random key kept in a file per user, which is created
 * on first need and then held in memory for the life of the process. The manager's list is guarded
 * by one mutex; storing works on a copy of the list, and loading builds a new list and swaps it in
 * at the end, so neither holds the lock during encryption or stream access.
 */
#include "basq/FileSystemLogin.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "FileErrors.h"
#include "win/Ini.h"
#include "win/MachineRoot.h"

namespace basq {

// ---- sealing

namespace {

// Sizes for AES-256-GCM. A sealed secret is laid out as version byte, IV, ciphertext and tag, so
// it is 1 + 12 + 16 = 29 bytes longer than its text.
constexpr size_t kKeyBytes = 32, kIVBytes = 12, kTagBytes = 16;
constexpr unsigned char kSealVersion = 1;

// A key another user could have planted or read seals nothing: the folder
// must be this user's or root's and closed to others' writes, the file this
// user's own and closed to everyone else.
void checkKeyFolder(const std::string& folder) {
  struct stat st {};
  // lstat does not follow a symbolic link, so a link in place of the folder fails the S_ISDIR test
  // below.
  if (::lstat(folder.c_str(), &st) != 0) detail::throwFileError(errno, "Cannot check the login key folder", String(folder));
  // The mask 022 picks the write bits of group and others: mode 0755 leaves 0 and passes, 0775
  // leaves 020 and is refused.
  if (!S_ISDIR(st.st_mode) || (st.st_uid != ::geteuid() && st.st_uid != 0) || (st.st_mode & 022) != 0)
    throw CError("The login key folder is open to other users: " + String(folder), String(), -1,
                 CProps{{"path", String(folder)}, {"owner", toString(int64_t(st.st_uid))},
                        {"mode", toString(int64_t(st.st_mode & 07777))}});
}

// Works on the open descriptor rather than the path, so the file checked is the very one that is
// read afterwards. The mask 077 refuses any access for group or others: 0600 passes, 0640 does
// not.
void checkKeyFile(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) detail::throwFileError(errno, "Cannot check the login key", String(path));
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    throw CError("The login key file is not this user's own: " + String(path), String(), -1,
                 CProps{{"path", String(path)}, {"owner", toString(int64_t(st.st_uid))},
                        {"mode", toString(int64_t(st.st_mode & 07777))}});
}

// The key file of this user; made on first use. Folders are created 0700.
std::string loadOrMakeKey() {
  // The results of the two mkdir calls are not looked at, as the folders usually exist already. If
  // the secrets folder could not be made, the lstat in checkKeyFolder reports it.
  std::string folder = win::machineRootFile("secrets");
  std::string root = win::machineRoot();
  ::mkdir(root.c_str(), 0755);
  ::mkdir(folder.c_str(), 0700);
  checkKeyFolder(folder);
  std::string path = folder + "/login-" + std::to_string(::geteuid()) + ".key";
  // The first pass reads the key or, if there is none, tries to make it. The second pass is for
  // the case that another process linked its key first: the open then succeeds and both processes
  // use the same key.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // With O_NOFOLLOW a symbolic link at the key's path makes open fail with an error other than
    // ENOENT, so it ends in the throw below and never leads to a new key.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
      try {
        checkKeyFile(fd, path);
      } catch (...) {
        ::close(fd);
        throw;
      }
      std::string key(kKeyBytes, '\0');
      ssize_t n = ::read(fd, key.data(), key.size());
      ::close(fd);
      if (n == static_cast<ssize_t>(kKeyBytes)) return key;
      // A short file is reported and left alone. Replacing it with a new key would make everything
      // sealed under the old one unreadable.
      throw CFileCorruptedError("The login key file is damaged", CProps{{"path", String(path)}});
    }
    if (errno != ENOENT) detail::throwFileError(errno, "Cannot read the login key", String(path));
    std::string key(kKeyBytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size())) != 1)
      throw CError("The system's random generator failed");
    // The process id keeps processes apart; threads of one process cannot meet here because key()
    // holds its mutex during the call.
    std::string tmp = path + ".~" + std::to_string(::getpid());
    int w = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (w < 0) detail::throwFileError(errno, "Cannot create the login key", String(path), true);
    // The key must be complete and flushed before link gives it its final name, so other processes
    // never find a half-written key there.
    bool ok = ::write(w, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(w) == 0;
    ::close(w);
    // link() keeps a key another process made meanwhile; the loser reads it.
    if (ok && ::link(tmp.c_str(), path.c_str()) == 0) {
      ::unlink(tmp.c_str());
      return key;
    }
    ::unlink(tmp.c_str());
  }
  throw CError("Cannot make the login key", String(), -1, CProps{{"path", String(path)}});
}

// Loads the key once. If loading throws, k stays empty and the next call tries again. Once filled,
// k is not changed any more, which is why the reference may be used after the lock is gone.
const std::string& key() {
  static std::mutex m;
  static std::string k;
  std::lock_guard<std::mutex> lock(m);
  if (k.empty()) k = loadOrMakeKey();
  return k;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

}  // namespace

// Draws a fresh IV for each call, since GCM must not see the same IV twice under one key. Sealing
// the same text twice therefore gives different bytes. A 5-byte text gives 34 bytes: 1 version, 12
// IV, 5 ciphertext, 16 tag.
std::string sealSecret(const std::string& plain) {
  const std::string& k = key();
  unsigned char iv[kIVBytes];
  if (RAND_bytes(iv, sizeof iv) != 1) throw CError("The system's random generator failed");
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string out(1 + kIVBytes + plain.size() + kTagBytes, '\0');
  out[0] = static_cast<char>(kSealVersion);
  std::memcpy(out.data() + 1, iv, kIVBytes);
  int len = 0;
  auto* dst = reinterpret_cast<unsigned char*>(out.data() + 1 + kIVBytes);
  // GCM ciphertext is as long as its plaintext and the final step adds no bytes, so the tag
  // belongs right behind it, at dst + plain.size().
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                                 reinterpret_cast<const unsigned char*>(k.data()), iv) != 1 ||
      EVP_EncryptUpdate(ctx.get(), dst, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), dst + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, dst + plain.size()) != 1)
    throw CError("Sealing a secret failed");
  return out;
}

// Reverses sealSecret. The length check comes first because n is unsigned: 34 bytes give n = 5, 29
// give an empty text, and anything shorter would wrap around.
std::string openSecret(const std::string& sealed) {
  if (sealed.size() < 1 + kIVBytes + kTagBytes || static_cast<unsigned char>(sealed[0]) != kSealVersion)
    throw CFileCorruptedError("A sealed secret is damaged");
  const std::string& k = key();
  size_t n = sealed.size() - 1 - kIVBytes - kTagBytes;
  std::string plain(n, '\0');
  const auto* iv = reinterpret_cast<const unsigned char*>(sealed.data() + 1);
  const auto* src = iv + kIVBytes;
  unsigned char tag[kTagBytes];
  std::memcpy(tag, src + n, kTagBytes);
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  auto* dst = reinterpret_cast<unsigned char*>(plain.data());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                                 reinterpret_cast<const unsigned char*>(k.data()), iv) != 1 ||
      EVP_DecryptUpdate(ctx.get(), dst, &len, src, static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), dst + len, &len) != 1) {
    // Decryption writes text into the buffer before the final step has compared the tag, so on
    // failure that unverified text is wiped and not returned.
    OPENSSL_cleanse(plain.data(), plain.size());
    throw CFileCorruptedError("A sealed secret cannot be opened: it was changed or sealed for another user");
  }
  return plain;
}

// ---- manager

bool CFileSystemLoginManager::isSecretKey(const String& key) {
  String k = key.toLower();
  return k.contains(u"password") || k.contains(u"secret") || k.contains(u"token");
}

// Picks the matching entry with the highest specificity. On a tie the earlier entry wins, because
// only a strictly greater value replaces it: of matches with 2, 5 and 5, the first 5 is used.
// Without a match, login is left untouched and matched is reset.
bool CFileSystemLoginManager::getLoginInfo(const CURI& uri, CProps& login, CURISelector* matched) {
  std::lock_guard<CMutex> lock(m_mutex);
  const Entry* best = nullptr;
  for (const auto& e : m_entries)
    if (e.first.matches(uri) && (!best || e.first.getSpecificity() > best->first.getSpecificity())) best = &e;
  if (!best) {
    if (matched) *matched = CURISelector();
    return false;
  }
  login = best->second;
  if (matched) *matched = best->first;
  return true;
}

// An entry with an equal selector is replaced in place, so it keeps its position and with it its
// rank among equally specific entries.
void CFileSystemLoginManager::setLoginInfo(const CURISelector& selector, const CProps& login) {
  std::lock_guard<CMutex> lock(m_mutex);
  for (auto& e : m_entries)
    if (e.first == selector) {
      e.second = login;
      return;
    }
  m_entries.emplace_back(selector, login);
}

bool CFileSystemLoginManager::removeLoginInfo(const CURISelector& selector) {
  std::lock_guard<CMutex> lock(m_mutex);
  size_t before = m_entries.size();
  std::erase_if(m_entries, [&](const Entry& e) { return e.first == selector; });
  return m_entries.size() != before;
}

std::vector<CFileSystemLoginManager::Entry> CFileSystemLoginManager::getLoginList() const {
  std::lock_guard<CMutex> lock(m_mutex);
  return m_entries;
}

// Takes the list as it is, without merging equal selectors as setLoginInfo does.
void CFileSystemLoginManager::setLoginList(const std::vector<Entry>& list) {
  std::lock_guard<CMutex> lock(m_mutex);
  m_entries = list;
}

bool CFileSystemLoginManager::isEmpty() const {
  std::lock_guard<CMutex> lock(m_mutex);
  return m_entries.empty();
}

void CFileSystemLoginManager::clear() {
  std::lock_guard<CMutex> lock(m_mutex);
  m_entries.clear();
}

void CFileSystemLoginManager::storeLoginInfo(CDataOutStream& out) const {
  std::vector<Entry> entries = getLoginList();
  out.writeUInt8(1);
  out.writeUInt32(static_cast<uint32_t>(entries.size()));
  for (const auto& [selector, props] : entries) {
    selector.store(out);
    out.writeUInt32(static_cast<uint32_t>(props.size()));
    for (const auto& [k, v] : props) {
      out.writeString(k);
      bool secret = isSecretKey(k);
      // The flag is stored with each property, and loadLoginInfo goes by it rather than by
      // isSecretKey. Changing the words that mark a secret thus leaves streams already written
      // readable.
      out.writeBool(secret);
      if (!secret) {
        out.writeString(v);
        continue;
      }
      std::string plain = v.toUTF8();
      std::string sealed = sealSecret(plain);
      OPENSSL_cleanse(plain.data(), plain.size());
      out.writeUInt32(static_cast<uint32_t>(sealed.size()));
      out.write(sealed.data(), static_cast<int64_t>(sealed.size()));
    }
  }
}

// Reads exactly what storeLoginInfo writes, in the same order; a change of layout needs a new
// version number.
void CFileSystemLoginManager::loadLoginInfo(CDataInStream& in) {
  uint8_t version = in.readUInt8();
  if (version != 1) throw CFileCorruptedError("Unknown version of the stored logins", CProps{{"version", toString(version)}});
  uint32_t count = in.readUInt32();
  std::vector<Entry> entries;
  for (uint32_t i = 0; i < count; ++i) {
    CURISelector selector = CURISelector::load(in);
    uint32_t n = in.readUInt32();
    CProps props;
    for (uint32_t j = 0; j < n; ++j) {
      String k = in.readString();
      if (!in.readBool()) {
        props.set(k, in.readString());
        continue;
      }
      uint32_t len = in.readUInt32();
      // Comes before the allocation because len is taken from the stream and could be as large as
      // 4294967295.
      in.requireRemaining(len);
      std::string sealed(len, '\0');
      in.read(sealed.data(), len);
      std::string plain = openSecret(sealed);
      props.set(k, String::fromUTF8(plain));
      OPENSSL_cleanse(plain.data(), plain.size());
    }
    entries.emplace_back(selector, props);
  }
  // Reached only when the whole stream has been read and each secret opened. Any earlier exception
  // leaves the manager's current logins in place.
  setLoginList(entries);
}

}  // namespace basq
