#pragma once
// A small file backup for the folder backup manager's tests: a source tree
// on tmpfs under C:\src, a local storage and a state database in a
// temporary folder, and a run that walks the tree folder by folder through
// the folder-contents packer, one manager per folder, optionally storing
// and rebuilding the manager after every work call. The clock stands still
// during a run, so that two runs of the same tree write the same bytes.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "RunDriverTestSupport.h"
#include "basq/LocalFileSystem.h"
#include "basq/Stream.h"
#include "basq/Time.h"
#include "reliq/CipherManager.h"
#include "strx/BackupFileSystem.h"
#include "strx/CompressManager.h"
#include "strx/FolderBackupManager.h"
#include "strx/FolderContentsPacker.h"
#include "strx/LocalStorage.h"
#include "strx/PackerStep.h"
#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"

namespace fbmtest {

using basq::P;
using basq::String;

// A folder on tmpfs, removed with its contents.
class CShmDir {
 public:
  CShmDir() {
    std::string tmpl = "/dev/shm/strxtest-XXXXXX";
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    m_path = tmpl;
  }
  ~CShmDir() {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
  }
  CShmDir(const CShmDir&) = delete;
  CShmDir& operator=(const CShmDir&) = delete;
  const std::string& str() const { return m_path; }
  std::string operator/(const std::string& name) const { return m_path + "/" + name; }

 private:
  std::string m_path;
};

// The local storage with a hook before every store, which may throw.
class CHookedStorage : public strx::CLocalStorage {
 public:
  using CLocalStorage::CLocalStorage;
  std::function<void(const String& fileID)> beforeStore;

  std::string get(const String& name) {
    P<basq::TBuffer<unsigned char>> b = readFileData(name, 0, -1);
    return b ? std::string(reinterpret_cast<const char*>(b->getData()), b->getUsed()) : std::string();
  }

 protected:
  void storeFileImpl(const String& fileID, const void* data, int32_t size) override {
    if (beforeStore) beforeStore(fileID);
    CLocalStorage::storeFileImpl(fileID, data, size);
  }
};

inline P<strx::CBackupParams> plainParams() {
  P<strx::CBackupParams> params(new strx::CBackupParams());
  params->setCipher(reliq::CCipherManager::get().getCipher("null").get());
  params->setIDCipher(reliq::CCipherManager::get().getCipher("null").get());
  params->setCompress(strx::CCompressManager::get()->getCompress("zlib").get());
  params->setEncryptPassword(basq::TCryptBuffer<char>::fromString("pw"));
  params->setEncryptKeyIterations(1);
  return params;
}

inline void sh(const std::string& command) { strxtest::mustRunTool("set -e; " + command); }

// Seconds since the epoch; files get their times with touch -d @seconds.
constexpr int64_t kT1 = 1768046400;  // the first run's start
constexpr int64_t kT2 = kT1 + 86400;

// What a step hook sees: the manager after each work call.
using StepHook = std::function<void(strx::CFolderBackupManager&)>;

struct RunOptions {
  // The run's workers; none: every piece on the driving thread.
  P<strx::CPieceWorkers> workers;
  // The run's readers; none: each file read when its change is handled.
  P<strx::CSourceReaders> readers;
  bool storeEveryStep = false;
  bool forceFull = false;
  bool skipUnchanged = false;
  StepHook afterStep;
  // Before each folder's manager is made, with the walk's packer.
  std::function<void(const String& folder, strx::IFolderContentsPacker& packer)> beforeFolder;
  // Set on every manager right after it is made.
  P<basq::CError> fakeError;
  // After each work call: a manager to go on with instead, or none.
  std::function<P<strx::CFolderBackupManager>(strx::CFolderBackupManager&)> replace;
};

// One plan's backup state: storage, state database, source file system.
struct Backup {
  // sourceFiles: what the source is read through (the host's by default).
  explicit Backup(const std::string& sourceFolder, P<strx::CBackupParams> p = plainParams(),
                  basq::IFileSystem* sourceFiles = nullptr)
      : params(p) {
    fileSystem = basq::CFileSystem::getDefault();
    storage = new CHookedStorage(fileSystem, uriOf(work / "storage"), uriOf(work.str()), false, {}, nullptr);
    db = new strx::CBackupStateDB(String(work / "stateDB"), 209715200, 10000);
    strx::CPathToURIMapper mapper;
    mapper.addMapping(strx::CBackupPath(u"C:\\src"), uriOf(sourceFolder));
    source = new rundrivertest::CDenyingFileSystem(P<strx::IBackupFileSystem>(new strx::CBackupFileSystem(sourceFiles, &mapper)));
    volumeIDs = new strx::CVolumeIDManager(source);
    nodeIDs = new strx::CNodeIDManager(db, source, volumeIDs, strx::CWindowsFilePath());
  }
  static basq::CURI uriOf(const std::string& host) { return basq::CURI(basq::fromHostPath(host), false); }

  using RunOptions = fbmtest::RunOptions;

  // Backs up C:\src with the clock at `seconds`; returns the run ID.
  int64_t run(int64_t seconds, const RunOptions& options = RunOptions()) {
    const basq::CTime now = basq::CTime::fromCTime(seconds);
    basq::CTime::setClock([now] { return now; });
    struct Restore {
      ~Restore() { basq::CTime::setClock(nullptr); }
    } restore;
    const int64_t runID = ++lastRunID;
    P<strx::CBackupRunManager> runManager(new strx::CBackupRunManager(db, runID));
    std::vector<P<strx::IFileSet>> sets{rundrivertest::fileSet(u"C:\\src", u"*")};
    P<strx::CThreadedFolderContentsPacker> packer(new strx::CThreadedFolderContentsPacker(
        -1, source, source->createIterator(), false, rundrivertest::fileSets(sets)));
    std::vector<P<strx::CFolderBackupManager>> ending;
    for (;;) {
      // As the run takes them: a folder gone since its parent was listed is
      // passed over.
      P<strx::IFolderContentsPacker::CPack> pack;
      while (!strx::takeNextPack(*packer, report.writer.get(), [this] { stats.addErrorCount(1); }, pack)) {
      }
      if (!pack) break;
      if (options.beforeFolder) options.beforeFolder(pack->getPath(), *packer);
      P<strx::CFolderBackupManager> m(new strx::CFolderBackupManager(
          runManager, storage, db, source, volumeIDs, nodeIDs, params, report.writer,
          strx::CBackupPath(pack->getPath()), runID, pack->getContents(), basq::CTimeSpan::fromMicros(0),
          options.forceFull, options.skipUnchanged, options.workers.get()));
      if (options.fakeError) m->setFakeErrorWhileHandlingChange(options.fakeError);
      m->setReaders(options.readers.get());
      while (!m->isFinished()) {
        current = m.get();
        m->work();
        if (options.afterStep) options.afterStep(*m);
        // A folder whose end waits in the workers is done here: as at the
        // run's checkpoints, which find it done, its state is not stored.
        if (options.storeEveryStep && !m->isFinished()) m = reload(*m, runManager);
        if (options.replace)
          if (P<strx::CFolderBackupManager> other = options.replace(*m)) m = other;
        m->setReaders(options.readers.get());
      }
      if (m->isEndingInOrder())
        ending.push_back(m);
      else
        stats += m->getStats();
      ++folders;
    }
    // As the run's checkpoint does: a folder's last pieces may be in flight.
    if (options.workers) options.workers->commitAll();
    for (const P<strx::CFolderBackupManager>& m : ending) stats += m->getStats();
    return runID;
  }

  static basq::TBuffer<unsigned char> stateOf(const strx::CFolderBackupManager& m) {
    basq::TBuffer<unsigned char> bytes;
    P<basq::CBufferStream> s(new basq::CBufferStream(&bytes));
    basq::CDataOutStream out(s.get());
    m.storeState(out);
    return bytes;
  }
  P<strx::CFolderBackupManager> fromState(basq::TBuffer<unsigned char> bytes, strx::CBackupRunManager* runManager) {
    P<basq::CBufferStream> s(new basq::CBufferStream(&bytes));
    basq::CDataInStream in(s.get());
    P<strx::CFolderBackupManager> again(new strx::CFolderBackupManager(
        runManager, storage, db, source, volumeIDs, nodeIDs, params, report.writer, in));
    EXPECT_EQ(in.getRemaining(), 0);
    return again;
  }
  P<strx::CFolderBackupManager> reload(const strx::CFolderBackupManager& m, strx::CBackupRunManager* runManager) {
    basq::TBuffer<unsigned char> bytes = stateOf(m);
    P<basq::CBufferStream> s(new basq::CBufferStream(&bytes));
    basq::CDataInStream in(s.get());
    P<strx::CFolderBackupManager> again(new strx::CFolderBackupManager(
        runManager, storage, db, source, volumeIDs, nodeIDs, params, report.writer, in));
    EXPECT_EQ(in.getRemaining(), 0);
    return again;
  }

  // The storage's file names, sorted.
  std::vector<std::string> storageNames() const {
    std::vector<std::string> names;
    const std::string out = strxtest::mustRunTool("sqlite3 " + strxtest::shellQuote(work / "storage/index") +
                                                  " 'select name from files order by name'");
    size_t start = 0;
    while (start < out.size()) {
      size_t end = out.find('\n', start);
      names.push_back(out.substr(start, end - start));
      start = end + 1;
    }
    return names;
  }
  std::vector<std::string> namesWith(const std::string& part) const {
    std::vector<std::string> out;
    for (const std::string& n : storageNames())
      if (n.find(part) != std::string::npos) out.push_back(n);
    return out;
  }
  // The index parts of a folder revision, decoded by the outside decoder,
  // as name -> key=value lines of its entries, in part order.
  std::vector<std::map<std::string, std::string>> indexEntries(const std::string& folder, int64_t runID) {
    const std::string revision =
        strx::CFolderRevisionID(params, strx::CBackupPath(String(folder)), runID).toString().toUTF8();
    std::vector<std::map<std::string, std::string>> entries;
    for (const std::string& name : storageNames()) {
      if (name.rfind("F-" + revision + "-I-", 0) != 0) continue;
      strxtest::writeFile(work / "part", storage->get(String(name)));
      const std::string text = strxtest::mustRunTool("python3 dataformat/tests/stored_files.py decode indexpart " +
                                                     strxtest::shellQuote(work / "part"));
      std::map<std::string, std::map<std::string, std::string>> byIndex;
      size_t start = 0;
      while (start < text.size()) {
        size_t end = text.find('\n', start);
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.rfind("entries.", 0) != 0) continue;
        const size_t dot = line.find('.', 8), eq = line.find('=');
        if (dot == std::string::npos || eq == std::string::npos || dot > eq) continue;  // entries.count
        const std::string index = line.substr(8, dot - 8);
        byIndex[std::string(6 - index.size(), '0') + index][line.substr(dot + 1, eq - dot - 1)] = line.substr(eq + 1);
      }
      for (auto& [i, e] : byIndex) entries.push_back(e);
    }
    return entries;
  }
  std::vector<std::string> entryNames(const std::string& folder, int64_t runID) {
    std::vector<std::string> names;
    for (auto& e : indexEntries(folder, runID)) names.push_back(e["name"] + (e["type"] == "3" ? " x" : ""));
    return names;
  }

  std::string sql(const std::string& query) const {
    return strxtest::mustRunTool("sqlite3 " + strxtest::shellQuote(work / "stateDB") + " " +
                                 strxtest::shellQuote(query));
  }
  // The path ID of a backup path, as the database holds it.
  int64_t pathID(const char16_t* path) { return db->getPathID(strx::CBackupPath(String(path))); }

  strxtest::TempDir work;
  // The manager whose work call runs.
  strx::CFolderBackupManager* current = nullptr;
  P<strx::CBackupParams> params;
  P<basq::IFileSystem> fileSystem;
  P<CHookedStorage> storage;
  P<strx::CBackupStateDB> db;
  P<rundrivertest::CDenyingFileSystem> source;
  P<strx::CVolumeIDManager> volumeIDs;
  P<strx::CNodeIDManager> nodeIDs;
  rundrivertest::MemoryReport report;
  strx::CBackupStatistics stats;
  int folders = 0;
  int64_t lastRunID = 0;
};

}  // namespace fbmtest
