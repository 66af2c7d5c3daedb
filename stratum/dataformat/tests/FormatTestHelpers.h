#pragma once
// Backup parameters without a secret, so that stored files can be read by
// the python3 decoder beside these tests, and the helpers to run it.

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "basq/Buffer.h"
#include "basq/Stream.h"
#include "reliq/CipherManager.h"
#include "reliq/PasswordKeyCache.h"
#include "strx/BackupParams.h"
#include "strx/CompressManager.h"
#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"

namespace strxtest {

inline basq::P<strx::CBackupParams> nullCipherParams(const char* compress = "zlib") {
  basq::P<strx::CBackupParams> params(new strx::CBackupParams());
  params->setCipher(reliq::CCipherManager::get().getCipher("null").get());
  params->setIDCipher(reliq::CCipherManager::get().getCipher("null").get());
  params->setCompress(strx::CCompressManager::get()->getCompress(compress).get());
  params->setEncryptPassword(basq::TCryptBuffer<char>::fromString("pw"));
  params->setEncryptKeyIterations(1);
  return params;
}

inline basq::P<reliq::CPasswordKeyCache> keyCache() {
  return basq::P<reliq::CPasswordKeyCache>(new reliq::CPasswordKeyCache(basq::TCryptBuffer<char>::fromString("pw")));
}

inline std::string bytesText(const basq::TBuffer<unsigned char>& b) {
  return std::string(reinterpret_cast<const char*>(b.getData()), b.getUsed());
}

inline basq::TBuffer<unsigned char> textBytes(const std::string& s) {
  return basq::TBuffer<unsigned char>(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

// Whatever a record's store writes, as bytes.
template <class F>
basq::TBuffer<unsigned char> storedBytes(F&& store) {
  basq::TBuffer<unsigned char> buffer;
  basq::CBufferStream stream(&buffer);
  basq::CDataOutStream out(stream);
  store(out);
  return buffer;
}

// A stream over a copy of the bytes, for loading.
struct InBytes {
  explicit InBytes(const basq::TBuffer<unsigned char>& b) : bytes(b) {}
  basq::TBuffer<unsigned char> bytes;
  basq::CBufferStream stream{&bytes};
  basq::CDataInStream in{stream};
};

using Flat = std::map<std::string, std::string>;

inline Flat parseFlat(const std::string& text) {
  Flat m;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return m;
}

inline std::string decoderPath() { return "dataformat/tests/stored_files.py"; }

// The python3 decoder's reading of stored bytes of the given kind.
inline Flat pythonDecode(const std::string& kind, const basq::TBuffer<unsigned char>& bytes) {
  TempDir dir;
  writeFile(dir.file("f"), bytesText(bytes));
  ToolResult r = runTool("python3 " + decoderPath() + " decode " + kind + " " + shellQuote(dir.file("f")));
  EXPECT_EQ(r.exitCode, 0) << "decoder failed on " << kind;
  return parseFlat(r.out);
}

}  // namespace strxtest
