// A stored file of the local storage, as the storage, its write cache and
// its verifier read one: header, data range, time and name, digest. Also
// the relative paths of stored files, from which the index is rebuilt.

#include "../FuzzSupport.h"
#include "basq/LocalFileSystem.h"
#include "basq/Path.h"
#include "strx/LocalStorageFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using strxfuzz::tolerate;
  static basq::P<basq::CFileSystem> fs(new basq::CFileSystem());
  const unsigned which = strxfuzz::selector(data, size);
  if (which % 2 == 1) {
    const basq::String text = basq::String::fromUTF8(std::string_view(reinterpret_cast<const char*>(data), size));
    tolerate([&] { strx::localStorageRelURIToFileID(basq::CURI(text)); });
    return 0;
  }
  const basq::CURI uri(basq::fromHostPath(strxfuzz::writeInput("stored", data, size)), false);
  tolerate([&] {
    strx::CLocalStorageFileReader reader(fs.get(), uri);
    basq::TBuffer<unsigned char> buffer;
    reader.readData(buffer, 0, -1);
    tolerate([&] { reader.readData(buffer, reader.getDataSize() / 2, 7); });
  });
  tolerate([&] { strx::CLocalStorageFileVerifier(fs.get()).verifyFile(uri); });
  return 0;
}

extern "C" void StrxFuzzSeeds(strxfuzz::SeedPut put) {
  basq::P<strx::CLocalStorageFileWriter> writer(new strx::CLocalStorageFileWriter());
  const std::string payload = "stored data";
  basq::P<basq::TBuffer<unsigned char>> file = writer->writeFileToTempStream(
      u"D-10-10000-4-5-AAAA-1-BBBB-H", basq::CTime::fromMicros(1700000000000000), payload.data(),
      static_cast<int32_t>(payload.size()));
  strxfuzz::putSeed(put, "ours-stored-file", 0, file->getData(), file->getUsed());
  const std::string path = "0/1/2345/6789";
  strxfuzz::putSeed(put, "ours-rel-path", 1, path.data(), path.size());
}
