// A stored file of a zip-wrapped file-copy storage: the archive is opened,
// its file entries walked and the first read, with and without a password;
// no entry gives more bytes than it states.

#include <cstdint>
#include <string>
#include <utility>

#include "../FuzzSupport.h"
#include "archiva/Zip.h"
#include "basq/FileStream.h"
#include "basq/LocalFileSystem.h"

namespace {

basq::CURI archiveURI(const std::string& host) { return basq::CURI(basq::fromHostPath(host), false); }

// Bounded work per input: at most 4 entries, and reading an entry stops once 4 MiB (1 << 22) have
// come out, however large its stated size.
void readArchive(const basq::CURI& uri, const basq::String& password) {
  basq::P<archiva::CZipReader> reader = new archiva::CZipReader(basq::CFileSystem::getDefault().get(), uri, password);
  for (int entries = 0; entries < 4 && reader->nextFile(); ++entries) {
    reader->getCurrentFileRelativeURI();
    basq::P<basq::IInStream> in = reader->openCurrentFileStream();
    char buf[4096];
    // Taken before the first read; a negative length means there is no stated size to hold the
    // data to, so the check below is skipped.
    const int64_t stated = in->getLength();
    // The limit is tested before a read, so the last one may pass it by up to a buffer less one
    // byte.
    for (int64_t total = 0; total < (1 << 22);) {
      const int64_t n = in->readLax(buf, sizeof buf);
      if (n <= 0) break;
      total += n;
      // An entry never gives more than it states.
      if (stated >= 0 && total > stated) __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = strxfuzz::writeInput("archive.zip", data, size);
  strxfuzz::tolerate([&] { readArchive(archiveURI(path), basq::String()); });
  // A new reader opens the same file from the start, so nothing of the pass without a password
  // carries over.
  strxfuzz::tolerate([&] { readArchive(archiveURI(path), u"pw"); });
  return 0;
}

extern "C" void StrxFuzzSeeds(strxfuzz::SeedPut put) {
  const std::string folder = strxfuzz::privateFolder();
  int i = 0;
  for (const char* password : {"", "pw"})
    for (auto level : {archiva::CZipWriter::compLevelStore, archiva::CZipWriter::compLevelDefault}) {
      // The counter gives each password and level pair its own file, seed0.zip to seed3.zip.
      const std::string path = folder + "/seed" + std::to_string(i) + ".zip";
      {
        basq::P<archiva::CZipWriter> w = new archiva::CZipWriter(basq::CFileSystem::getDefault().get(),
                                                                 archiveURI(path), basq::String(password), level);
        basq::P<basq::IOutStream> out =
            w->beginAddFile(basq::CURI(basq::CUnixPath(basq::String(u"a.txt")), true), basq::CTimeFields());
        const std::string text = "stored file of a file-copy storage, stored file of a file-copy storage";
        out->write(text.data(), static_cast<int64_t>(text.size()));
        // The entry's stream is closed before its archive, and both before the file is read back:
        // a zip's central directory comes after the entries.
        out->close();
        w->close();
      }
      basq::TBuffer<unsigned char> bytes;
      basq::readFileIntoBuffer(basq::fromHostPath(path), bytes);
      put((std::string("ours-") + (*password ? "aes-" : "plain-") + std::to_string(int(level) + 1)).c_str(),
          bytes.data(), bytes.size());
      // The text is 70 bytes long, so a stated size of 8 is passed while inflating.
      if (!*password && level == archiva::CZipWriter::compLevelDefault) {
        // The entry's size in its local and central headers: one that its
        // data inflate past, and one its stored bytes cannot hold.
        for (const auto& [name, stated] : {std::pair<const char*, uint32_t>{"ours-lying-size", 8},
                                           std::pair<const char*, uint32_t>{"ours-stated-beyond-deflate", 0x7fffffff}}) {
          // A fresh copy for each stated size, so the second does not build on the first.
          std::string lying(reinterpret_cast<const char*>(bytes.data()), bytes.size());
          // The uncompressed size lies two bytes further on in the central header, which has an
          // additional version field near its start.
          for (const auto& [signature, offset] : {std::pair<const char*, size_t>{"PK\x03\x04", 22},
                                                  std::pair<const char*, size_t>{"PK\x01\x02", 24}}) {
            const size_t at = lying.find(signature);
            if (at == std::string::npos || at + offset + 4 > lying.size()) continue;
            // Zip numbers are little-endian: 0x7fffffff is written as ff ff ff 7f.
            for (int b = 0; b < 4; ++b) lying[at + offset + b] = static_cast<char>(stated >> (8 * b));
          }
          put(name, lying.data(), lying.size());
        }
      }
      ++i;
    }
}
