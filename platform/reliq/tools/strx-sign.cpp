// Signs configuration files for packaging and tests, makes key pairs and
// checks signed files.
//
//   strx-sign keygen PRIVATE.pem PUBLIC.pem    RSA-2048 key pair (private 0600)
//   strx-sign sign PRIVATE.pem IN OUT          writes IN's signed form to OUT
//   strx-sign verify PUBLIC.pem FILE           exit 0 when FILE verifies

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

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
    std::string cmd = argc > 1 ? argv[1] : "";
    reliq::COpenSSLInit::ensureInitialized();
    if (cmd == "keygen" && argc == 4) {
      EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
      if (!key) throw std::runtime_error("key generation failed");
      writeAll(argv[2], pemOf(key, true), 0600);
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
