// Checks and repairs of a storage, as commands a user runs: verify of a
// data-based storage through the storage verifier (its index, stored files
// and links) and, with the storage password, every folder index as a
// restore reads it; of a file-copy storage by reading it through the
// file-copy storage; rebuild-index of a data-based one. The command
// line: strx_storage --help.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ToolCommon.h"
#include "ToolPassword.h"
#include "basq/LocalFileSystem.h"
#include "basq/Path.h"
#include "basq/Stream.h"
#include "reliq/PasswordKeyCache.h"
#include "strx/AppConfig.h"
#include "strx/CompressEncrypt.h"
#include "strx/DataBatch.h"
#include "strx/FileCopyFolderMetaInfo.h"
#include "strx/FileCopyNameManager.h"
#include "strx/FileCopyStorage.h"
#include "strx/FileSystemBackupChest.h"
#include "strx/FolderBasedFileGrouper.h"
#include "strx/FolderIndexEntryData.h"
#include "strx/FolderRevisionView.h"
#include "strx/LocalStorageDBRebuilder.h"
#include "strx/LocalStorageVerifier.h"
#include "strx/RestoreNames.h"
#include "strx/RestoreRunChoice.h"
#include "strx/RootFolderLoader.h"

namespace fs = std::filesystem;
using basq::P;
using basq::String;
using strxtools::CToolError;

namespace {

const char* problemText(strx::CLocalStorageVerifier::CVerifyError::Type type) {
  using E = strx::CLocalStorageVerifier::CVerifyError;
  switch (type) {
    case E::dbCorrupted: return "the index is damaged or missing (run strx_storage rebuild-index)";
    case E::missingFile: return "the index names a file that is missing";
    case E::missingDBEntry: return "a stored file that the index does not name";
    case E::badDBData: return "a stored file whose name or size differs from its index row";
    case E::badFileData: return "a damaged stored file";
    case E::resumeFileNotFound: return "the listing lost its place";
    case E::nextItemNotObtainable: return "a folder of the storage could not be listed";
  }
  return "unknown problem";
}

// A temporary folder for the database library, removed at the end.
class CTempFolder {
 public:
  CTempFolder() {
    std::string templ = (fs::temp_directory_path() / "strx_storage-XXXXXX").string();
    if (!::mkdtemp(templ.data())) throw CToolError("cannot make a temporary folder");
    m_path = templ;
  }
  ~CTempFolder() {
    std::error_code ec;
    fs::remove_all(m_path, ec);
  }
  const fs::path& path() const { return m_path; }

 private:
  fs::path m_path;
};


// One complete revision of a folder's index read as a restore reads it;
// the names it gives go into names. Returns the problem found (empty:
// none) and its detail.
std::pair<std::string, std::string> checkIndexRevision(strx::IReadOnlyBackupStorage* store,
                                                       reliq::CPasswordKeyCache* keys, const std::string& folder,
                                                       int64_t runID, const strx::CFolderIndexRun& run,
                                                       std::set<basq::String>& names) {
  strx::CFolderRevisionParts revision;
  revision.runID = runID;
  revision.type = run.type;
  revision.batches = run.batches;
  const std::string index = "the folder index of '" + folder + "' (run " + std::to_string(runID) + ")";
  std::string problem, detail;
  int64_t expected = 0;
  for (const auto& [number, part] : run.parts) {
    if (number != expected++) {
      problem = index + " lacks its part " + std::to_string(expected - 1);
      break;
    }
    revision.parts.add(part);
  }
  if (problem.empty()) {
    try {
      P<strx::CFolderIndexView> view(new strx::CFolderIndexView(store, keys, {revision}, -1));
      for (bool has = true; has;) {
        while (!view->advance(has)) {
        }
        if (!has) break;
        const basq::String& name = view->getCurrReader()->getCurrName();
        names.insert(name);
        if (!strx::isSafeRestoreName(name) && problem.empty())
          problem = index + " holds an entry '" + name.toUTF8() + "', which is no plain file name";
      }
    } catch (const basq::CError& e) {
      const std::string part = e.getProp("part").toUTF8(), damage = e.getProp("damage").toUTF8();
      if (!damage.empty())
        problem = index + " " + damage;
      else
        problem = (part.empty() ? index : "its folder index part '" + part + "' of '" + folder + "' (run " +
                                              std::to_string(runID) + ")") +
                  ": " + strxtools::storedFileDamage(e);
      detail = strxtools::errorDetail(e);
    }
  }
  return {problem, detail};
}

// A folder whose parent has an index stands in it, but for a root folder
// of the backup (a plan that takes a folder's files and not the folder
// itself); a parent whose index is damaged may not name all its folders.
// Returns the count named.
size_t reportUnnamedFolders(const std::map<basq::String, std::set<basq::String>>& named,
                            const std::set<std::string>& damaged, const std::set<basq::String>& roots,
                            const std::set<basq::String>& ofEndedRuns) {
  size_t problems = 0;
  for (const auto& [folder, names] : named) {
    // Indexes of runs that did not end only: the roots of such a run are
    // known once it ends (a killed run's, until it is run again).
    if (!ofEndedRuns.count(folder)) continue;
    const strx::CBackupPath path(folder);
    const basq::String parent = path.getParent().getPath();
    const auto held = named.find(parent);
    if (parent.isEmpty() || parent == folder || held == named.end() || held->second.count(path.getName()) ||
        damaged.count(parent.toUTF8()) || roots.count(folder))
      continue;
    strxtools::printError("strx_storage",
                          "the storage is damaged: the folder index of '" + parent.toUTF8() +
                              "' does not name its folder '" + path.getName().toUTF8() +
                              "', of which the storage holds an index",
                          std::string());
    ++problems;
  }
  return problems;
}

// The items of the newest state that the folder indexes tie to one node
// (the names of one file, which a restore links to the first it made):
// names of one node are of one kind, and its files of one size (but for a
// name that failed and was kept as its last run stored it). A node
// named by a folder and another item, by two folders, or by files of two
// sizes is damage, which a restore brings back name by name: the records
// of two plans' runs in one storage read against each other so, as their
// state databases number nodes from the same start.
class CNodeCheck {
 public:
  void take(const std::string& folder, const strx::CFolderIndexReader& entry) {
    const int64_t node = entry.getCurrNodeID();
    if (node == -1 || entry.getCurrType() == strx::folderIndexEntryDeleted) return;
    const strx::CFolderIndexMetaInfo& meta = entry.getCurrMetaInfo();
    const std::string path = folder + "\\" + entry.getCurrName().toUTF8();
    const auto [it, first] =
        m_seen.try_emplace(node, Seen{meta.getType(), meta.getSize(), path, meta.getHadError()});
    if (first || m_reported.count(node)) return;
    const Seen& was = it->second;
    const bool folders = meta.getType() == basq::IFileInfoBase::typeFolder;
    // A name that failed keeps the records of the last run that read it,
    // beside the newer ones its file's other names got this run.
    const bool kept = was.hadError || meta.getHadError();
    if (was.type == meta.getType() && !folders &&
        (was.type != basq::IFileInfoBase::typeFile || was.size == meta.getSize() || kept))
      return;
    m_reported.insert(node);
    const std::string why = was.type != meta.getType() ? "items of two kinds"
                            : folders                  ? "two folders"
                                                       : "files of two sizes";
    // A restore links names of one node only where they are files or links
    // that hold the same bytes.
    const std::string restore =
        "a restore brings each back with its own records, not linked (as when two plans back up into one storage, a "
        "folder that a resumed run did not list again holds an older name, or an earlier version's run kept an item "
        "whose number the file system had given to another)";
    strxtools::printError("strx_storage",
                          "the storage is damaged: its folder indexes name '" + was.path + "' and '" + path +
                              "' as one item, but they are " + why + ": " + restore,
                          std::string());
  }
  size_t problems() const { return m_reported.size(); }

 private:
  struct Seen {
    basq::IFileInfoBase::Type type;
    int64_t size;
    std::string path;
    bool hadError;
  };
  std::map<int64_t, Seen> m_seen;
  std::set<int64_t> m_reported;
};

// The batch entries that entries of the newest state keep from runs before
// their own, with the names that may have stored them: a restore reads
// each under those names only (a changed entry whose data was unchanged
// keeps its record). A view checks its revisions' own batches itself.
class CKeptBatchDataCheck {
 public:
  void take(const strx::CFolderIndexReader& entry, const std::set<basq::String>& ownBatches) {
    const std::vector<basq::String> owners = strx::namesThatMayOwnEntryData(entry);
    if (owners.empty()) return;
    for (int32_t i = 0; i < entry.getCurrDataCount(); ++i) {
      const strx::CFolderIndexData& data = entry.getCurrData(i);
      if (data.getContainerType() != strx::DataBatchContainer || ownBatches.count(data.getContainerID())) continue;
      m_reads[data.getContainerID()][data.getBatchOffset()].push_back(Read{entry.getCurrName(), data.getID(), owners});
    }
  }
  // Each kept batch read once; returns the problems named.
  size_t check(strx::IReadOnlyBackupStorage* store, reliq::CPasswordKeyCache* keys, const std::string& folder) {
    size_t problems = 0;
    P<strx::CDataBatchDataExtracter> batches(new strx::CDataBatchDataExtracter(store, keys, 1));
    for (const auto& [batch, reads] : m_reads) {
      std::map<int64_t, std::pair<basq::String, basq::String>> stored;  // offset: name, stream
      try {
        for (const strx::CDataBatchDataExtracter::Entry& e : batches->listEntries(batch))
          stored[e.offset] = {e.fileName, e.streamID};
      } catch (const basq::CError&) {
        continue;  // a batch missing or unreadable is the stored files' check's to name
      }
      for (const auto& [offset, readers] : reads)
        for (const Read& r : readers) {
          const auto at = stored.find(offset);
          if (at != stored.end() && strx::isOneOf(at->second.first, r.owners) && at->second.second == r.stream)
            continue;
          const std::string what = at == stored.end() ? "to data that batch does not hold"
                                                      : "to the data a run stored for '" + at->second.first.toUTF8() +
                                                            "'" + (at->second.second == r.stream ? "" : " (another stream)");
          strxtools::printError("strx_storage",
                                "the storage is damaged: the folder index of '" + folder + "' holds an entry '" +
                                    r.entry.toUTF8() + "' that points " + what +
                                    " (renamed or swapped with another): a restore does not restore it",
                                std::string());
          ++problems;
        }
    }
    m_reads.clear();
    return problems;
  }

 private:
  struct Read {
    basq::String entry, stream;
    std::vector<basq::String> owners;
  };
  std::map<basq::String, std::map<int64_t, std::vector<Read>>> m_reads;
};

// The folder's entries as the newest state holds them (a restore without a
// time reads that), into the node check and the kept data's check; a view
// that does not read was named already. Returns the problems named.
size_t checkNewestState(strx::IReadOnlyBackupStorage* store, reliq::CPasswordKeyCache* keys, const std::string& folder,
                        const basq::TDirtyArray<strx::CFolderBasedFileDesc>& descs, const basq::CTime& newest,
                        CNodeCheck& nodes) {
  const basq::TArray<strx::CFolderRevisionParts> revisions = strx::selectFolderRevisions(descs, newest);
  if (revisions.getCount() == 0) return 0;
  std::set<basq::String> ownBatches;
  for (const strx::CFolderRevisionParts& r : revisions) ownBatches.insert(r.batches.begin(), r.batches.end());
  CKeptBatchDataCheck kept;
  try {
    P<strx::CFolderIndexView> view(new strx::CFolderIndexView(store, keys, revisions, -1));
    for (bool has = true; has;) {
      while (!view->advance(has)) {
      }
      if (!has) break;
      nodes.take(folder, *view->getCurrReader());
      kept.take(*view->getCurrReader(), ownBatches);
    }
  } catch (const basq::CError&) {
    return 0;
  }
  return kept.check(store, keys, folder);
}

// The root folders of every run, and of the newest state: below a root of
// earlier runs only that lies inside a root of the newest state (a plan
// that takes files by their names, whose folder went or holds none of them
// now) nothing is of the newest state.
struct RunRoots {
  std::set<basq::String> every, newest;

  bool belowAnEarlierRoot(const strx::CBackupPath& folder) const {
    bool earlier = false;
    for (strx::CBackupPath at = folder; !at.getPath().isEmpty(); at = at.getParent()) {
      if (newest.count(at.getPath())) return earlier;
      earlier = earlier || every.count(at.getPath()) > 0;
      if (at.getParent().getPath() == at.getPath()) break;
    }
    return false;
  }
};

RunRoots runRootsOf(strx::IReadOnlyBackupStorage* store, reliq::CPasswordKeyCache* keys,
                    const strx::CRestoreRunChoice& newest) {
  RunRoots roots;
  if (newest.runID < 0) return roots;
  for (const bool everyRun : {true, false}) {
    P<strx::CRootFolderLoader> loader(new strx::CRootFolderLoader(store, keys, basq::CTime()));
    if (everyRun) loader->setEveryRun();
    while (!loader->isFinished()) loader->work();
    for (const strx::CBackupPath& root : loader->getRootFolders())
      (everyRun ? roots.every : roots.newest).insert(root.getPath());
  }
  return roots;
}

// What the checks of one folder's index revisions share: the names each
// folder's revisions give, the folders with an index of a run that ended,
// and those whose names are not all known.
struct FolderIndexChecks {
  std::map<basq::String, std::set<basq::String>> named;
  std::set<basq::String> ofEndedRuns;
  std::set<std::string> damaged;
  size_t problems = 0;

  void damage(const std::string& folder, const std::string& problem, const std::string& detail) {
    damaged.insert(folder);
    strxtools::printError("strx_storage", "the storage is damaged: " + problem, detail);
    ++problems;
  }
};

// The revisions of one folder's index that a restore reads, each checked.
void checkFolderRevisions(strx::IReadOnlyBackupStorage* store, reliq::CPasswordKeyCache* keys,
                          const std::string& folder, const std::map<int64_t, strx::CFolderIndexRun>& runs,
                          const strx::CRunsEndedBefore& ended, std::set<basq::String>& names,
                          FolderIndexChecks& checks) {
  // Revisions before the newest whole full or deleted one are the collector's to remove, part by part.
  int64_t base = -1;
  for (const auto& [runID, run] : runs)
    if (run.complete && (run.type == strx::folderIndexFileTypeFull || run.type == strx::folderIndexFileTypeDeleted))
      base = runID;
  for (const auto& [runID, run] : runs) {
    const std::string index = "the folder index of '" + folder + "' (run " + std::to_string(runID) + ")";
    const bool lacksLastPart = !run.complete && !run.parts.empty() && runID > base && ended.getRunIDs().count(runID);
    // A killed run's unfinished revision is read by no restore, whatever it holds.
    if (!run.complete && !lacksLastPart) continue;
    for (const auto& [kept, other] : run.twice)
      checks.damage(folder,
                    index + " holds two parts numbered " + std::to_string(kept.getPartNum()) + " ('" +
                        kept.toString().toUTF8() + "' and '" + other.toString().toUTF8() + "')",
                    std::string());
    // A run cut off before its last part left an unfinished revision
    // that no restore reads; one that ended lost it.
    if (lacksLastPart) checks.damage(folder, index + " lacks its last part, though the run ended", std::string());
    if (!run.complete) continue;
    // A revision that says the folder is gone puts nothing where its
    // parent names nothing (a killed session's folder, gone before the
    // resume, is written so).
    if (ended.getRunIDs().count(runID) && run.type != strx::folderIndexFileTypeDeleted)
      checks.ofEndedRuns.insert(basq::String::fromUTF8(folder));
    const auto [problem, detail] = checkIndexRevision(store, keys, folder, runID, run, names);
    if (!problem.empty()) checks.damage(folder, problem, detail);
  }
}

// Every complete revision of every folder's index, read with the storage
// password as a restore reads it: a missing part, a part that does not
// decrypt or read, entries that do not rise in name order. The stored
// files' own checks cannot see a part rewritten with the right key. Returns
// the count of problems, each named on stderr with its folder.
size_t checkFolderIndexes(const P<basq::IFileSystem>& files, const basq::CURI& storageURI, const std::string& password) {
  P<strx::IBackupChest> chest(new strx::CFileSystemBackupChest(
      files, strx::CFileSystemBackupLocation(storageURI.getName(), strx::CVolumeBasedURI(), storageURI.getParent()),
      strx::CNativePath(), strx::CFileSystemBackupChest::kDetectFormat, strx::kNoChestCreatorsFlag,
      strx::CFileSystemBackupChest::kReadOnlyChest));
  P<strx::IReadOnlyBackupStorage> store = chest->createReadOnlyStorageObject();
  P<reliq::CPasswordKeyCache> keys(new reliq::CPasswordKeyCache(basq::TCryptBuffer<char>::fromString(password)));
  P<strx::CFolderBasedFileGrouper> folders(new strx::CFolderBasedFileGrouper(store->createFolderBasedFileEnum(basq::String())));
  int64_t done = 0;
  strxtools::CProgressLine& progress = strxtools::progressLine();
  const auto figures = [&] {
    strxtools::ProgressFigures f;
    f.action = "reading folder indexes";
    f.items = done;
    f.itemName = "folders";
    return f;
  };
  // A folder whose parent has an index stands in it (checked once all are read).
  FolderIndexChecks checks;
  CNodeCheck nodes;
  const strx::CRestoreRunChoice newest = strx::findNewestFinishedRun(store.get());
  // A run that ended stored the last part of every folder index it began.
  strx::CRunsEndedBefore ended{basq::CTime::invalid()};
  ended.load(store.get(), -1);
  const RunRoots roots = runRootsOf(store.get(), keys.get(), newest);
  for (; folders->nextFolder(); ++done) {
    progress.update(figures);
    std::string folder = folders->getCurrEncryptedFolderPath().toUTF8();
    std::set<basq::String>* names = nullptr;
    bool ofTheNewestState = true;
    try {
      const strx::CBackupPath path = strx::decryptPath(folders->getCurrEncryptedFolderPath(), *keys);
      folder = path.getPath().toUTF8();
      names = &checks.named[path.getPath()];
      ofTheNewestState = !roots.belowAnEarlierRoot(path);
    } catch (const basq::CError& e) {
      const std::string part =
          folders->getCurrDescs().getCount() > 0 ? folders->getCurrDescs()[0].getID().toString().toUTF8() : folder;
      strxtools::printError("strx_storage",
                            "the storage is damaged: the folder name of its folder index part '" + part +
                                "' does not decrypt with the storage password",
                            strxtools::errorDetail(e));
      ++checks.problems;
      continue;
    }
    checkFolderRevisions(store.get(), keys.get(), folder, strx::folderIndexRunsOf(folders->getCurrDescs()), ended,
                         *names, checks);
    if (newest.runID >= 0 && !checks.damaged.count(folder) && ofTheNewestState)
      checks.problems +=
          checkNewestState(store.get(), keys.get(), folder, folders->getCurrDescs(), newest.time, nodes);
  }
  size_t problems = checks.problems + nodes.problems();
  problems += reportUnnamedFolders(checks.named, checks.damaged, roots.every, checks.ofEndedRuns);
  progress.finish(figures);
  return problems;
}

// ------------------------------------------------------------ file-copy storages

// The problems found in a file-copy storage, each named on stderr.
class CFileCopyProblems {
 public:
  void add(const std::string& what, const fs::path& where, const std::string& detail = std::string()) {
    ++m_count;
    strxtools::progressLine().interrupt();
    std::fprintf(stderr, "strx_storage: %s: '%s'\n", strxtools::escapeControls(what).c_str(),
                 strxtools::escapeControls(where.string()).c_str());
    if (strxtools::verboseErrors() && !detail.empty())
      std::fprintf(stderr, "strx_storage: detail: %s\n", strxtools::escapeControls(detail).c_str());
  }
  size_t count() const { return m_count; }

 private:
  size_t m_count = 0;
};

// A file's bytes; empty when it cannot be read.
std::string readBytes(basq::IFileSystem& files, const basq::CURI& file) {
  try {
    P<basq::IIOStream> in = files.createStream(file, basq::IIOStream::accessRead, basq::TFlags<basq::IIOStream::Flags>());
    std::string bytes;
    std::vector<char> buffer(65536);
    for (int64_t n; (n = in->readLax(buffer.data(), static_cast<int64_t>(buffer.size()))) > 0;) bytes.append(buffer.data(), size_t(n));
    return bytes;
  } catch (const basq::CError&) {
    return std::string();
  }
}

// One item below a storage folder: the path shown for it, its path below
// the folder ("a/b"), and its size (-1 for a folder).
struct ListedItem {
  fs::path shown;
  std::string rel;
  int64_t size = -1;
};

// Every file and folder below folder, depth first, through the storage's
// file system (a share's too); links and other items are left out. False
// when a folder could not be listed.
bool listBelow(basq::IFileSystem& files, const basq::CURI& folder, const fs::path& shown, const std::string& rel,
               std::vector<ListedItem>& items) {
  std::vector<std::pair<String, fs::path>> folders;
  try {
    P<basq::IFolderContentsIterator> it = files.getFolderContents(folder);
    while (it->nextItem()) {
      const String name = it->getItemName();
      P<basq::IFileInfoBase> info = it->getItemInfo();
      const fs::path itemShown = shown / name.toUTF8();
      const std::string itemRel = (rel.empty() ? "" : rel + "/") + name.toUTF8();
      if (info->getType() == basq::IFileInfoBase::typeFile) {
        items.push_back({itemShown, itemRel, info->getSize()});
      } else if (info->getType() == basq::IFileInfoBase::typeFolder) {
        items.push_back({itemShown, itemRel, -1});
        folders.emplace_back(name, itemShown);
      }
    }
  } catch (const basq::CError&) {
    return false;
  }
  bool listed = true;
  for (const auto& [name, sub] : folders)
    listed = listBelow(files, folder << name, sub, (rel.empty() ? "" : rel + "/") + name.toUTF8(), items) && listed;
  return listed;
}

// What one storage folder holds: the size of each stored file's content
// (by its name in the storage, without ".zip"), and its meta files.
struct StoredFolder {
  std::map<std::string, int64_t> sizes;
  P<strx::CFileCopyFolderMetaInfo> meta, inProgress;
};

// Reads a stored file whole through the storage (a zip archive opened
// with the password, its checksum tested by the reader); its length, or -1
// after naming the problem. A password that opens no archive at all is a
// wrong password, not damage.
int64_t readStored(strx::IFileCopyStorage& store, const strx::CStoragePath& path, const fs::path& shown,
                   CFileCopyProblems& problems, bool& passwordProven, const std::string& storage,
                   basq::IOutStream* copy = nullptr) {
  try {
    P<basq::IInStream> in = store.openFileInStream(path);
    std::vector<char> buffer(65536);
    int64_t total = 0;
    for (int64_t n; (n = in->readLax(buffer.data(), static_cast<int64_t>(buffer.size()))) > 0;) {
      total += n;
      if (copy) copy->write(buffer.data(), n);
    }
    passwordProven = true;
    return total;
  } catch (const basq::CError& e) {
    const bool password = e.isOrCausedBy(u"archiva", 27) || e.isOrCausedBy(u"archiva", 26);
    if (password && !passwordProven) throw strxtools::wrongPassword(storage, strxtools::errorDetail(e));
    problems.add(password ? "an archive that the storage password does not open" : "a damaged stored file", shown,
                 strxtools::errorDetail(e));
    return -1;
  }
}

P<strx::CFileCopyFolderMetaInfo> loadMeta(strx::IFileCopyStorage& store, const strx::CStoragePath& path,
                                          const fs::path& shown, CFileCopyProblems& problems, bool& passwordProven,
                                          const std::string& storage) {
  P<basq::CBufferStream> bytes(new basq::CBufferStream());
  if (readStored(store, path, shown, problems, passwordProven, storage, bytes.get()) < 0) return nullptr;
  try {
    bytes->seek(0);
    P<strx::CFileCopyFolderMetaInfo> meta(new strx::CFileCopyFolderMetaInfo());
    meta->load(bytes.get());
    return meta;
  } catch (const basq::CError& e) {
    problems.add("a damaged meta file", shown, strxtools::errorDetail(e));
    return nullptr;
  }
}

// The size a folder's meta files record for a stored file: the in-progress
// file's when it knows the file (an interrupted run wrote it last), else
// the finished one's; -1 when neither does.
int64_t recordedSize(const StoredFolder& folder, const basq::String& name) {
  for (const P<strx::CFileCopyFolderMetaInfo>& meta : {folder.inProgress, folder.meta}) {
    if (!meta) continue;
    const auto it = meta->getItemMap().findIt(name);
    if (it != meta->getItemMap().end() && it->second.sourceSize >= 0) return it->second.sourceSize;
  }
  return -1;
}

// A file-copy or fileZIP storage: its parameters file and their copy,
// every stored file and zip archive opened and read whole (with the
// storage password when they are encrypted), every meta file loaded, and
// each newest revision's size against what the meta file records. Only
// read; a local storage folder.
// Each stored file against the size its folder's meta file records.
void checkRecordedSizes(const std::map<fs::path, StoredFolder>& folders, bool zip, CFileCopyProblems& problems) {
  for (const auto& [where, folder] : folders)
    for (const auto& [name, size] : folder.sizes) {
      const int64_t recorded = recordedSize(folder, String::fromUTF8(name));
      if (recorded >= 0 && recorded != size)
        problems.add("a stored file whose size differs from its folder's meta file (" + std::to_string(size) +
                         " bytes stored, " + std::to_string(recorded) + " recorded)",
                     where / (zip ? name + ".zip" : name));
    }
}

int verifyFileCopy(const strxtools::StoragePlace& place) {
  CTempFolder temp;
  strxtools::ensureMachine(temp.path() / "machine");
  basq::IFileSystem& files = *place.files;
  const basq::CURI& storageURI = place.folder;
  const fs::path storage(place.shown);
  CFileCopyProblems problems;
  P<strx::CFileCopyStorageParams> params;
  try {
    params = strx::CFileCopyStorageParams::loadWithoutLegacyFallback(&files, storageURI);
  } catch (const basq::CError& e) {
    problems.add("the parameters file is damaged (nothing else can be read)", storage / "params",
                 strxtools::errorDetail(e));
    std::printf("problems %zu\n", problems.count());
    return strxtools::exitItemErrors;
  }
  if (readBytes(files, storageURI << String(u"fallback") << String(u"params")) !=
      readBytes(files, storageURI << String(u"params")))
    problems.add("the copy of the parameters file is missing or differs", storage / "fallback" / "params");
  const bool zip = params->getFilesZIPWrapped();
  const String password =
      zip && params->getEncryptZIPFiles() ? String::fromUTF8(strxtools::storagePassword()) : String();
  P<strx::IFileCopyStorage> store(new strx::CFileCopyStorage(
      &files, storageURI, strxtools::folderURI(temp.path()),
      zip ? strx::backupFormatFileZIP : strx::backupFormatFileCopy, zip && params->getCompressZIPFiles(), password,
      nullptr));
  const std::string dataName = zip ? "dataz" : "data";
  const fs::path data = storage / dataName;
  std::map<fs::path, StoredFolder> folders;
  bool passwordProven = !zip || password.isEmpty();
  std::vector<ListedItem> items;
  const basq::CURI dataURI = storageURI << String::fromUTF8(dataName);
  const bool listed = listBelow(files, dataURI, data, std::string(), items);
  strxtools::CProgressLine& progress = strxtools::progressLine();
  strxtools::ProgressFigures figures;
  figures.items = figures.bytes = figures.totalItems = figures.totalBytes = 0;
  for (const ListedItem& item : items)
    if (item.size >= 0) {
      ++figures.totalItems;
      figures.totalBytes += item.size;
    }
  folders[data];
  for (const ListedItem& item : items) {
    progress.update([&] { return figures; });
    if (item.size < 0) {
      folders[item.shown];
      continue;
    }
    ++figures.items;
    figures.bytes += item.size;
    const fs::path& file = item.shown;
    std::string name = file.filename().string(), rel = item.rel;
    if (zip) {
      if (file.extension() != ".zip") {
        problems.add("a stored file that is no zip archive", file);
        continue;
      }
      name.resize(name.size() - 4);
      rel.resize(rel.size() - 4);
    }
    if (strx::CFileCopyNameManager::isTempFileName(String::fromUTF8(name))) continue;  // a run's staging file
    const strx::CStoragePath path = strx::CStoragePath::fromNormalizedText(String::fromUTF8("/" + rel));
    StoredFolder& folder = folders[file.parent_path()];
    if (name == strx::CFileCopyNameManager::getFolderMetaFileName().toUTF8())
      folder.meta = loadMeta(*store, path, file, problems, passwordProven, place.shown);
    else if (name == strx::CFileCopyNameManager::getInProgressFolderMetaFileName().toUTF8())
      folder.inProgress = loadMeta(*store, path, file, problems, passwordProven, place.shown);
    else if (const int64_t size = readStored(*store, path, file, problems, passwordProven, place.shown); size >= 0)
      folder.sizes[name] = size;
  }
  if (!listed) problems.add("a folder of the storage could not be listed", data);
  progress.finish([&] { return figures; });
  checkRecordedSizes(folders, zip, problems);
  std::printf("problems %zu\n", problems.count());
  return problems.count() == 0 ? strxtools::exitDone : strxtools::exitItemErrors;
}

int verify(const strxtools::StoragePlace& place) {
  // A file-copy storage holds a parameters file and no index.
  if ((place.local || place.folder.isNetworkFileURI()) &&
      strx::inspectStorage(*place.files, place.folder, strx::backupFormatFileZIP) == strx::StorageFolderState::storage)
    return verifyFileCopy(place);
  if (strxtools::inspectStorage(place) != strx::StorageFolderState::storage)
    throw CToolError("not a backup storage: '" + place.shown + "' is missing or empty");
  CTempFolder temp;
  P<strx::CLocalStorageVerifier> verifier(
      new strx::CLocalStorageVerifier(place.files.get(), place.folder, strxtools::folderURI(temp.path())));
  strxtools::CProgressLine& progress = strxtools::progressLine();
  int64_t checked = 0;  // a finished verifier tells no more
  const auto figures = [&] {
    strxtools::ProgressFigures f;
    f.action = "checking stored files";
    f.bytes = checked;
    return f;
  };
  while (!verifier->isFinished()) {
    verifier->work();
    if (!verifier->isFinished()) checked = verifier->getStatus().getFileSizeDone();
    progress.update(figures);
  }
  const auto& problems = verifier->getErrorList();
  if (problems.getCount() > 0) progress.interrupt();
  for (const auto& p : problems) {
    // A problem of no one file (-1) has no place in the folder; a linked
    // file that the index lacks has only its name.
    const std::string name =
        (p.getFileName().isEmpty() ? verifier->getErrorFileName(p.getFileID()) : p.getFileName()).toUTF8();
    std::string where;
    if (p.getFileID() != -1)
      where = ": file " + strx::CLocalStorageVerifier::fileIDToRelURI(p.getFileID()).toString().toUTF8();
    if (!name.empty()) where += (where.empty() ? ": '" : " ('") + name + (p.getFileID() != -1 ? "')" : "'");
    // The listing's own failures are no damage of what is stored.
    const bool damage = p.getType() != strx::CLocalStorageVerifier::CVerifyError::resumeFileNotFound &&
                        p.getType() != strx::CLocalStorageVerifier::CVerifyError::nextItemNotObtainable;
    if (p.getType() == strx::CLocalStorageVerifier::CVerifyError::dbCorrupted && verifier->getIndexCopyCount() > 1) {
      std::fprintf(stderr,
                   "strx_storage: the storage is damaged: its folder holds %zu objects named 'index' (a backup "
                   "run keeps the one its stored files vouch for, where they tell; strx_storage rebuild-index "
                   "leaves one)\n",
                   verifier->getIndexCopyCount());
      continue;
    }
    std::fprintf(stderr, "strx_storage: %s%s%s\n", damage ? "the storage is damaged: " : "", problemText(p.getType()),
                 where.c_str());
  }
  size_t count = problems.getCount();
  // The indexes are read with the storage password, when there is one.
  std::string password;
  try {
    password = strxtools::storagePassword();
  } catch (const std::exception& e) {
    progress.interrupt();
    std::fprintf(stderr, "strx_storage: the folder indexes are not read: %s\n", e.what());
  }
  if (!password.empty()) {
    strxtools::checkStoragePassword(place, password);
    count += checkFolderIndexes(place.files, place.folder, password);
  }
  progress.finish(figures);
  std::printf("problems %zu\n", count);
  return count == 0 ? strxtools::exitDone : strxtools::exitItemErrors;
}

int rebuildIndex(const strxtools::StoragePlace& place) {
  if (place.local && !fs::is_directory(place.shown))
    throw CToolError("no storage folder at '" + place.shown + "'");
  // The index, or what a local storage stores beside it.
  strx::StorageFolderState state;
  try {
    state = strx::inspectStorage(*place.files, place.folder, strx::backupFormatStandard);
  } catch (const basq::CError& e) {
    if (const std::string signedOut = strxtools::signedOutMessage(e); !signedOut.empty()) throw CToolError(signedOut);
    throw CToolError("cannot reach the storage '" + place.shown + "': " + e.getMessage().toUTF8());
  }
  switch (state) {
    case strx::StorageFolderState::lostIndex:
    case strx::StorageFolderState::storage:
    case strx::StorageFolderState::otherFormat: break;
    default: throw CToolError("not a backup storage: '" + place.shown + "' holds no stored files");
  }
  // A remote index is made in a working copy here and written back whole.
  CTempFolder temp;
  P<strx::CLocalStorageDBRebuilder> rebuilder(
      new strx::CLocalStorageDBRebuilder(place.files.get(), place.folder, strxtools::folderURI(temp.path())));
  while (!rebuilder->isFinished()) rebuilder->work();
  rebuilder = nullptr;
  std::printf("rebuilt %s\n", (place.local ? (fs::path(place.shown) / "index").string()
                                           : strx::shownStorageURL(place.folder << "index").toUTF8())
                                  .c_str());
  return strxtools::exitDone;
}

int storageMain(int argc, char** argv) {
  fs::path logins;
  bool allowHttpLogin = false;
  strxtools::CToolOptions o("strx_storage", "Checks a storage for damage, or makes a data-based storage's index again "
                                            "from its stored files.");
  o.usage("verify STORAGE [OPTION]...")
      .usage("rebuild-index STORAGE")
      .argument("verify",
                "Checks the storage and changes nothing: of a data-based storage every stored file against its "
                "digest and the storage's index, and every index row and link against the files; of a file-copy or "
                "fileZIP storage its parameters file and their copy, every stored file and zip archive read whole "
                "(encrypted ones with the storage password), every meta file, and each file's size against its "
                "folder's meta file. It names each problem on stderr and prints \"problems N\" (exit 3 when there "
                "are any); a password that does not open the storage is refused (exit 1). With the storage "
                "password a data-based storage's folder indexes are read as a restore reads them, too: the data that "
                "entries of the newest state keep from earlier runs must be the data stored for their names, and "
                "the items that they tie to one node must be of one kind and size.")
      .argument("rebuild-index", "Makes the index again from the stored files, when it is lost or damaged or verify "
                                 "found rows and files that disagree; no backup or restore may use the storage "
                                 "meanwhile.")
      .argument("STORAGE", "The storage's folder, or the URL of a remote storage, as strx_restore takes it.")
      .option("--logins", "CONTROL", "The control folder whose logins hold a cloud account's sign-in (strx_oauth).", "",
              [&](const std::string& v) { logins = fs::absolute(v); })
      .flag(strxtools::httpLoginOption(),
            "Send a WebDAV login over plain http all the same (anyone on the way can read it).", allowHttpLogin);
  strxtools::progressOptions(o);
  strxtools::storageEnvironment(o, "");
  o.example("strx_storage verify /mnt/backup/docs");
  const std::vector<std::string> args = o.parse(argc, argv, {.min = 2, .max = 2});
  const std::string& command = args[0];
  if (command != "verify" && command != "rebuild-index") o.usageError("unknown command '" + command + "'");
  const bool remote = strxtools::isStorageURL(args[1]);
  strx::CAppConfig::get();
  const strxtools::StoragePlace place =
      remote ? strxtools::remoteStorage(strxtools::storageURL(args[1]), logins, allowHttpLogin)
             : strxtools::localStorage(fs::absolute(args[1]).lexically_normal());
  return command == "verify" ? verify(place) : rebuildIndex(place);
}

}  // namespace

int main(int argc, char** argv) {
  return strxtools::runToolMain("strx_storage", true, [&] { return storageMain(argc, argv); });
}
