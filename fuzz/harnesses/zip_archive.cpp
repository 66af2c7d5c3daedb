// A stored file of a zip-wrapped file-copy storage: the archive is opened,
// its file entries walked and the first read, with and without a password.

#include <string>

#include "../FuzzSupport.h"
#include "archiva/Zip.h"
#include "basq/FileStream.h"
#include "basq/LocalFileSystem.h"

namespace {

basq::CURI archiveURI(const std::string& host) { return basq::CURI(basq::fromHostPath(host), false); }

void readArchive(const basq::CURI& uri, const basq::String& password) {
  basq::P<archiva::CZipReader> reader = new archiva::CZipReader(basq::CFileSystem::getDefault().get(), uri, password);
  for (int entries = 0; entries < 4 && reader->nextFile(); ++entries) {
    reader->getCurrentFileRelativeURI();
    basq::P<basq::IInStream> in = reader->openCurrentFileStream();
    char buf[4096];
    for (int64_t total = 0; total < (1 << 22);) {
      const int64_t n = in->readLax(buf, sizeof buf);
      if (n <= 0) break;
      total += n;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = strxfuzz::writeInput("archive.zip", data, size);
  strxfuzz::tolerate([&] { readArchive(archiveURI(path), basq::String()); });
  strxfuzz::tolerate([&] { readArchive(archiveURI(path), u"pw"); });
  return 0;
}

extern "C" void StrxFuzzSeeds(strxfuzz::SeedPut put) {
  const std::string folder = strxfuzz::privateFolder();
  int i = 0;
  for (const char* password : {"", "pw"})
    for (auto level : {archiva::CZipWriter::compLevelStore, archiva::CZipWriter::compLevelDefault}) {
      const std::string path = folder + "/seed" + std::to_string(i) + ".zip";
      {
        basq::P<archiva::CZipWriter> w = new archiva::CZipWriter(basq::CFileSystem::getDefault().get(),
                                                                 archiveURI(path), basq::String(password), level);
        basq::P<basq::IOutStream> out =
            w->beginAddFile(basq::CURI(basq::CUnixPath(basq::String(u"a.txt")), true), basq::CTimeFields());
        const std::string text = "stored file of a file-copy storage, stored file of a file-copy storage";
        out->write(text.data(), static_cast<int64_t>(text.size()));
        out->close();
        w->close();
      }
      basq::TBuffer<unsigned char> bytes;
      basq::readFileIntoBuffer(basq::fromHostPath(path), bytes);
      put((std::string("ours-") + (*password ? "aes-" : "plain-") + std::to_string(int(level) + 1)).c_str(),
          bytes.data(), bytes.size());
      ++i;
    }
}
