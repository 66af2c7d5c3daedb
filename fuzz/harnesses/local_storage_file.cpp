// A stored file of the local storage, as the storage, its write cache and
// its verifier read one: header, data range, time and name, digest. Also
// the relative paths of stored files, from which the index is rebuilt, and
// the index database itself, walked to its end by the verifier, and a
// storage folder of stored files (selector 3: uint8 n, n bytes of a relative
// path of digits and slashes, uint16 m, m bytes of the file, repeated) from
// which the index is rebuilt, stored and resumed halfway.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "../FuzzSupport.h"
#include "basq/LocalFileSystem.h"
#include "basq/Path.h"
#include "strx/LocalStorageDB.h"
#include "strx/LocalStorageDBRebuilder.h"
#include "strx/LocalStorageFile.h"
#include "strx/LocalStorageVerifier.h"

namespace {

// A storage folder holding the input as its index and nothing else; what an
// earlier input left beside it (a journal SQLite would replay) goes first.
basq::CURI storageWithIndex(const uint8_t* data, size_t size) {
  const std::string folder = strxfuzz::privateFolder() + "/storage";
  ::mkdir(folder.c_str(), 0700);
  for (const char* rest : {"-journal", "-wal", "-shm"}) ::unlink((folder + "/index" + rest).c_str());
  strxfuzz::writeInput("storage/index", data, size);
  return basq::CURI(basq::fromHostPath(folder), false);
}

// A fresh storage folder holding the input's files; paths that could leave
// it are skipped.
basq::CURI storageOfFiles(const uint8_t* data, size_t size) {
  const std::string folder = strxfuzz::privateFolder() + "/rebuilt";
  strxfuzz::emptyFolder(folder);
  size_t at = 0;
  while (at < size) {
    const size_t n = data[at++];
    if (size - at < n) break;
    const std::string path(reinterpret_cast<const char*>(data + at), n);
    at += n;
    if (size - at < 2) break;
    const size_t m = std::min<size_t>(data[at] | size_t(data[at + 1]) << 8, size - at - 2);
    at += 2;
    const bool inside =
        !path.empty() && path.front() != '/' && path.find_first_not_of("0123456789/") == std::string::npos;
    if (inside) {
      const std::filesystem::path file = std::filesystem::path(folder) / path;
      std::error_code e;
      std::filesystem::create_directories(file.parent_path(), e);
      if (!e && !std::filesystem::is_directory(file, e))
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(data + at), std::streamsize(m));
    }
    at += m;
  }
  return basq::CURI(basq::fromHostPath(folder), false);
}

void rebuild(basq::IFileSystem* fs, const uint8_t* data, size_t size) {
  const basq::CURI storage = storageOfFiles(data, size);
  const basq::CURI temp(basq::fromHostPath(strxfuzz::privateFolder()), false);
  basq::P<strx::CLocalStorageDBRebuilder> r(new strx::CLocalStorageDBRebuilder(fs, storage, temp));
  for (int i = 0; i < 3 && !r->isFinished(); ++i) r->work();
  basq::CBufferStream state;
  basq::CDataOutStream out(state);
  r->storeState(out);
  r = nullptr;
  state.seek(0);
  basq::CDataInStream in(&state);
  r = new strx::CLocalStorageDBRebuilder(fs, storage, temp);
  r->loadState(in);
  for (int i = 0; i < 10000 && !r->isFinished(); ++i) r->work();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using strxfuzz::tolerate;
  static basq::P<basq::CFileSystem> fs(new basq::CFileSystem());
  const unsigned which = strxfuzz::selector(data, size);
  if (which % 4 == 3) {
    tolerate([&] { rebuild(fs.get(), data, size); });
    return 0;
  }
  if (which % 4 == 2) {
    // Every step of the walk moves on or ends it; the fuzzer's time limit
    // per input finds one that does not.
    const basq::CURI storage = storageWithIndex(data, size);
    const basq::CURI temp(basq::fromHostPath(strxfuzz::privateFolder()), false);
    tolerate([&] {
      basq::P<strx::CLocalStorageVerifier> verifier(new strx::CLocalStorageVerifier(fs.get(), storage, temp));
      while (!verifier->isFinished()) verifier->work();
    });
    return 0;
  }
  if (which % 4 == 1) {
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
  // An index of a few rows as the storage writes it.
  const std::string folder = strxfuzz::privateFolder() + "/seed-index";
  ::mkdir(folder.c_str(), 0700);
  {
    basq::P<basq::CFileSystem> fs(new basq::CFileSystem());
    const basq::CURI uri(basq::fromHostPath(folder), false);
    basq::P<strx::CLocalStorageDB> db(new strx::CLocalStorageDB(fs.get(), uri << "index", uri));
    for (const char* name : {"F-rev-1-B-1", "R-1-B-F", "R-1-E", "D-10-10000-4-5-AAAA-1-BBBB-H"})
      db->newFileEntry(basq::String(name), basq::CTime::fromMicros(1700000000000000), 11);
  }
  std::ifstream in(folder + "/index", std::ios::binary);
  const std::string index((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  strxfuzz::putSeed(put, "ours-index", 2, index.data(), index.size());
  // A storage folder of stored files as the storage lays them out.
  std::string files;
  int64_t id = 1;
  for (const char* name : {"R-20-B-F", "R-20-E", "D-10-10000-4-5-AAAA-1-BBBB-P-a-1", "D-10-10000-4-5-AAAA-1-BBBB-H",
                           "F-rev-1-B-3", "F-rev-1-I-0"}) {
    const std::string path = strx::localStorageFileIDToRelURI(id++ * 9999).getPath().toUTF8();
    file = writer->writeFileToTempStream(basq::String(name), basq::CTime::fromMicros(1700000000000000), payload.data(),
                                         static_cast<int32_t>(payload.size()));
    files += char(path.size());
    files += path;
    files += char(file->getUsed() & 0xff);
    files += char(file->getUsed() >> 8);
    files.append(reinterpret_cast<const char*>(file->getData()), file->getUsed());
  }
  strxfuzz::putSeed(put, "ours-stored-files", 3, files.data(), files.size());
}
