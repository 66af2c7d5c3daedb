// A storage that a real backup wrote, with one of its files replaced: the
// first byte picks the file (by its place among the sorted names), the rest
// is what the storage hands back for it. Every folder of every run is then
// browsed as the item loader lists it, and the whole backup restored as of
// each run: the run files, folder index parts, data batches and data items
// that a damaged or hostile storage gives a restore.
//
// The backup (two runs over a small tree, one file changed in the second)
// is made once per process with the backup tests' own helpers, then kept
// in a memory storage under its names and store times.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "../FuzzSupport.h"
#include "FolderBackupTestSupport.h"
#include "RestoreTestSupport.h"
#include "strx/BackupItemLoader.h"
#include "strx/LocalStorageFile.h"
#include "strx/RestoreController.h"
#include "strx/RestoreLog.h"
#include "strx/Restorer.h"
#include "strxtest/MemoryStorage.h"

namespace {

namespace fs = std::filesystem;
using basq::P;
using basq::String;

// The run times of the backup; a restore or browse as of a later time sees
// the run.
constexpr int64_t kRun1 = fbmtest::kT1, kRun2 = fbmtest::kT2;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "restore_storage: %s\n", what.c_str());
  std::abort();
}

using StoredFiles = std::map<String, strxtest::CMemoryBackupStorage::File>;

// A file (or with no bytes, a folder) of the tree, changed at the time.
void writeSource(const std::string& path, const char* bytes, size_t size, int64_t seconds) {
  fs::create_directories(fs::path(path).parent_path());
  if (bytes)
    strxtest::writeFile(path, std::string(bytes, size));
  else
    fs::create_directories(path);
  const auto when =
      fs::file_time_type::clock::now() -
      std::chrono::seconds(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()) - seconds);
  fs::last_write_time(path, when);
}

// Every file of the local storage the backup wrote, by its stored name.
StoredFiles storedFiles(basq::IFileSystem* files, const std::string& storage) {
  StoredFiles out;
  for (const auto& e : fs::recursive_directory_iterator(storage)) {
    if (!e.is_regular_file() || e.path().filename().string().find_first_not_of("0123456789") != std::string::npos)
      continue;
    P<strx::CLocalStorageFileReader> file =
        new strx::CLocalStorageFileReader(files, basq::CURI(basq::fromHostPath(e.path().string()), false));
    basq::TBuffer<unsigned char> data;
    file->readData(data, 0, -1);
    out[file->getFilename()] = {std::string(reinterpret_cast<const char*>(data.getData()), data.getUsed()),
                                file->getStoreTime()};
  }
  return out;
}

const StoredFiles& backup() {
  static const StoredFiles stored = [] {
    const std::string source = strxfuzz::privateFolder() + "/source";
    writeSource(source + "/a.txt", "alpha", 5, kRun1 - 100);
    writeSource(source + "/b.txt", std::string(300, 'b').c_str(), 300, kRun1 - 100);
    writeSource(source + "/sub/c.txt", "first", 5, kRun1 - 100);
    std::string big(3000, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
    writeSource(source + "/sub/big.bin", big.data(), big.size(), kRun1 - 100);
    writeSource(source + "/empty", nullptr, 0, kRun1 - 100);
    writeSource(source + "/sub", nullptr, 0, kRun1 - 100);
    writeSource(source, nullptr, 0, kRun1 - 100);

    // Small parts, and the large file as a data item of its own.
    P<strx::CBackupParams> params = fbmtest::plainParams();
    params->setPartFinishUncompressedDataSize(200);
    params->setMaxBatchStreamSize(1000);
    params->setDefaultBlockSize(512);
    // Folder names as the loader looks them up: with the default ID cipher.
    params->setIDCipher(strx::CBackupParams().getIDCipher().get());
    fbmtest::Backup folders(source, params);
    // The run files go to the same storage, as a run stores them after its folders.
    restoretest::BackupFixture runs;
    runs.storage = folders.storage;
    runs.params = params;
    const std::vector<strx::CBackupPath> roots{strx::CBackupPath(u"C:\\src")};
    if (folders.run(kRun1) != 1 || runs.writeRun(roots, basq::CTime::fromCTime(kRun1)) != 1)
      fail("the first run did not get ID 1");
    writeSource(source + "/sub/c.txt", "second", 6, kRun2 - 100);
    writeSource(source + "/sub", nullptr, 0, kRun2 - 100);
    if (folders.run(kRun2) != 2 || runs.writeRun(roots, basq::CTime::fromCTime(kRun2)) != 2)
      fail("the second run did not get ID 2");
    StoredFiles files = storedFiles(folders.fileSystem.get(), folders.work / "storage");
    if (files.size() < 10) fail("the backup stored only " + std::to_string(files.size()) + " files");
    fs::remove_all(source);
    return files;
  }();
  return stored;
}

// The loader's results, as its handler hands them over.
class CSubItems : public basq::CBase, public virtual strx::IBackupItemLoader::ILoadedSubItemHandler {
 public:
  void handleLoadedSubItems(strx::CBackupItem*, strx::IBackupItemLoader::ItemArray* subItems) override {
    items = subItems;
  }
  P<strx::IBackupItemLoader::ItemArray> items;
};

// One request of the loader, on this thread.
P<strx::IBackupItemLoader::ItemArray> load(strx::IReadOnlyBackupStorage* storage, reliq::CPasswordKeyCache* keys,
                                           const strx::CBackupPath& path, const basq::CTime& time) {
  P<CSubItems> handler = new CSubItems();
  P<strx::CBackupItem> item = new strx::CBackupItem();
  P<strx::CBackupItemLoader::CJobBase> job;
  if (path.isEmpty())
    job = new strx::CBackupItemLoader::CRootJob(handler.get(), path, item.get(), keys, time, nullptr);
  else
    job = new strx::CBackupItemLoader::CChildJob(handler.get(), path, item.get(), keys, time, nullptr);
  job->prepare(storage);
  for (int i = 0; i < 100000 && !job->isFinished(); ++i) job->work();
  if (!job->isFinished()) fail("the loader's request for '" + path.getPath().toUTF8() + "' did not finish");
  return handler->items;
}

// Lists the roots and every folder below them, as far as 64 folders.
void browse(strx::IReadOnlyBackupStorage* storage, reliq::CPasswordKeyCache* keys, const basq::CTime& time) {
  std::vector<strx::CBackupPath> folders;
  if (P<strx::IBackupItemLoader::ItemArray> roots = load(storage, keys, strx::CBackupPath(), time))
    for (const P<strx::CBackupItem>& root : *roots) folders.emplace_back(root->getName());
  for (size_t i = 0; i < folders.size() && i < 64; ++i) {
    P<strx::IBackupItemLoader::ItemArray> items = load(storage, keys, folders[i], time);
    if (!items) continue;
    for (const P<strx::CBackupItem>& item : *items)
      if (item->getType() == basq::IFileInfoBase::typeFolder)
        folders.emplace_back(folders[i].getPath() + u"\\" + item->getName());
  }
}

void restore(strx::IReadOnlyBackupStorage* storage, reliq::CPasswordKeyCache* keys, const basq::CTime& time) {
  // Three levels down, so that a name that climbs out of the target lands
  // where the check below sees it.
  const std::string top = strxfuzz::privateFolder() + "/restore";
  const std::string dest = top + "/a/b/dest";
  strxfuzz::emptyFolder(top);
  fs::create_directories(dest);
  static P<basq::CFileSystem> files = new basq::CFileSystem();
  const basq::CURI destURI(basq::fromHostPath(dest), false);
  {
    P<strx::CRestoreLogWriter> log =
        new strx::CRestoreLogWriter(basq::fromHostPath(strxfuzz::privateFolder() + "/restore.log"), true, false);
    P<strx::CRestoreAllController> controller =
        new strx::CRestoreAllController(storage, keys, files.get(), destURI, time);
    strx::CRunOptions options;
    options.workers = 1;
    P<strx::CRestorer> restorer =
        new strx::CRestorer(storage, keys, controller.get(), files.get(), destURI, log.get(), false, options);
    for (int i = 0; i < 100000 && !restorer->isFinished(); ++i) restorer->work();
    if (!restorer->isFinished()) fail("the restore did not finish");
  }
  for (const auto& e : fs::recursive_directory_iterator(top)) {
    const std::string p = e.path().string();
    if (p != top + "/a" && p != top + "/a/b" && p.compare(0, dest.size(), dest) != 0)
      fail("the restore wrote '" + p + "', outside its target " + dest);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const StoredFiles& stored = backup();
  const unsigned which = strxfuzz::selector(data, size);
  P<strxtest::CMemoryBackupStorage> storage = new strxtest::CMemoryBackupStorage();
  storage->files = stored;
  auto replaced = std::next(storage->files.begin(), static_cast<std::ptrdiff_t>(which % storage->files.size()));
  replaced->second.bytes.assign(reinterpret_cast<const char*>(data), size);
  static P<reliq::CPasswordKeyCache> keys = new reliq::CPasswordKeyCache(basq::TCryptBuffer<char>::fromString("pw"));
  // As of the first run, and of the last (no time limit).
  for (const basq::CTime& time : {basq::CTime::fromCTime(kRun1 + 1), basq::CTime()}) {
    strxfuzz::tolerate([&] { browse(storage.get(), keys.get(), time); });
    strxfuzz::tolerate([&] { restore(storage.get(), keys.get(), time); });
  }
  return 0;
}

extern "C" void StrxFuzzSeeds(strxfuzz::SeedPut put) {
  // Named by place and kind.
  unsigned index = 0;
  for (const auto& [name, file] : backup()) {
    const std::string n = name.toUTF8();
    const char* kind = n.find("-LF-") != std::string::npos || n.find("-LD-") != std::string::npos ? "link"
                       : n[0] == 'R' ? (n.find("-B-") != std::string::npos  ? "run-begin"
                                        : n.find("-E") != std::string::npos ? "run-end"
                                                                            : "run")
                       : n[0] == 'D' ? (n.find("-P-") != std::string::npos ? "item-part" : "item-head")
                       : n.find("-I-") != std::string::npos ? "index-part"
                                                            : "batch";
    char label[64];
    std::snprintf(label, sizeof label, "ours-%02u-%s", index, kind);
    strxfuzz::putSeed(put, label, index, file.bytes.data(), file.bytes.size());
    ++index;
  }
}
