// Signs configuration files for packaging and tests, makes key pairs and
// checks signed files.
//
//   strx-sign keygen PRIVATE.pem PUBLIC.pem    RSA-2048 key pair; the private
//                                              key is made 0600 from its first
//                                              byte, in a folder of ours made
//                                              (or closed to) 0700
//   strx-sign sign PRIVATE.pem IN OUT          writes IN's signed form to OUT
//   strx-sign verify PUBLIC.pem FILE           exit 0 when FILE verifies

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "basq/Process.h"
#include "reliq/OpenSSLInit.h"
#include "reliq/SignedConfig.h"

namespace {

std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Writes through a temporary file and a rename, so OUT is whole or untouched.
void writeAll(const std::string& path, const std::string& bytes, mode_t mode) {
  std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot write " + tmp);
  chmod(tmp.c_str(), mode);
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  ok = std::fflush(f) == 0 && ok;
  ok = fsync(fileno(f)) == 0 && ok;
  ok = std::fclose(f) == 0 && ok;
  if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    throw std::runtime_error("cannot write " + path);
  }
}

std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The private key never exists with a wider mode: its folder is ours and
// 0700, and the key is staged through a file made O_EXCL with mode 0600
// before it takes its name.
void writePrivateKey(const std::string& path, const std::string& pem) {
  const std::string folder = folderOf(path);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) throw std::runtime_error("cannot make " + folder);
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    throw std::runtime_error("the folder of the private key is not ours: " + folder);
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
    throw std::runtime_error("cannot close the folder of the private key: " + folder);
  unsigned char random[8];
  if (RAND_bytes(random, sizeof random) != 1) throw std::runtime_error("no random bytes");
  char suffix[17];
  for (int i = 0; i < 8; ++i) std::snprintf(suffix + 2 * i, 3, "%02x", random[i]);
  const std::string tmp = path + ".tmp-" + suffix;
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create " + tmp);
  bool ok = ::write(fd, pem.data(), pem.size()) == static_cast<ssize_t>(pem.size()) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    throw std::runtime_error("cannot write " + path);
  }
}

std::string pemOf(EVP_PKEY* key, bool isPrivate) {
  BIO* bio = BIO_new(BIO_s_mem());
  int ok = isPrivate ? PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr)
                     : PEM_write_bio_PUBKEY(bio, key);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string s = ok ? std::string(data, static_cast<size_t>(n)) : std::string();
  BIO_free(bio);
  if (s.empty()) throw std::runtime_error("cannot write key");
  return s;
}

int usage() {
  std::cerr << "usage: strx-sign keygen PRIVATE.pem PUBLIC.pem\n"
               "       strx-sign sign PRIVATE.pem IN OUT\n"
               "       strx-sign verify PUBLIC.pem FILE\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // A private key passes through this program: no core file or debugger
    // may read it.
    basq::CProcess::disableCoreDumps();
    std::string cmd = argc > 1 ? argv[1] : "";
    reliq::COpenSSLInit::ensureInitialized();
    if (cmd == "keygen" && argc == 4) {
      EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
      if (!key) throw std::runtime_error("key generation failed");
      writePrivateKey(argv[2], pemOf(key, true));
      writeAll(argv[3], pemOf(key, false), 0644);
      EVP_PKEY_free(key);
      return 0;
    }
    if (cmd == "sign" && argc == 5) {
      writeAll(argv[4], reliq::CSignedConfig::signText(readAll(argv[3]), readAll(argv[2])), 0644);
      return 0;
    }
    if (cmd == "verify" && argc == 4) {
      reliq::CSignedConfig config(basq::String(argv[3]), basq::String(readAll(argv[2])), true);
      std::cout << "OK " << argv[3] << "\n";
      return 0;
    }
    return usage();
  } catch (const basq::CError& e) {
    std::cerr << "strx-sign: " << e.getMessage().toUTF8() << "\n";
  } catch (const std::exception& e) {
    std::cerr << "strx-sign: " << e.what() << "\n";
  }
  return 1;
}
