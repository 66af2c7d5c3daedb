#include "strx/IndexCopies.h"

#include <algorithm>
#include <climits>
#include <map>
#include <set>
#include <tuple>

#include "basq/Error.h"
#include "basq/LocalFileSystem.h"
#include "basq/Log.h"
#include "skyvault/SkyvaultFileSystemBase.h"
#include "strx/EngineErrors.h"
#include "strx/LocalStorageDB.h"
#include "strx/LocalStorageFile.h"
#include "tabula/SQLiteDB.h"

namespace strx {

using basq::CURI;
using basq::P;
using basq::String;

namespace {

// Rows of one copy that the other lacks or names otherwise, read back from
// their places: enough to tell an older copy from a newer one, few enough
// for a listing's worth of requests.
constexpr size_t kChecks = 16;

struct Copy {
  skyvault::CSkyvaultFileSystemBase::CNamedObject object;
  CIndexCopyRows held;
};

// unread: every row that was to tell failed to read.
enum class Evidence { none, borneOut, contradicted, unread };

skyvault::CSkyvaultFileSystemBase* cloudFileSystemOf(basq::IFileSystem* fileSystem, const CURI& uri,
                                                     P<basq::IFileSystem>& holder) {
  holder = fileSystem;
  if (auto* hub = dynamic_cast<basq::CFileSystemHub*>(fileSystem)) holder = hub->getFileSystemForURI(uri);
  return dynamic_cast<skyvault::CSkyvaultFileSystemBase*>(holder.get());
}

void readCopy(skyvault::CSkyvaultFileSystemBase* cloud, const CURI& index, const CURI& tempFolder, Copy& copy) {
  P<basq::IFileSystem> local = basq::CFileSystem::getDefault();
  const CURI file = local->createUniqueFilename(tempFolder, "index-copy-");
  try {
    {
      P<basq::IIOStream> in = cloud->openObjectToRead(index, copy.object.id);
      P<basq::IIOStream> out = local->createStream(file, basq::IIOStream::accessWrite,
                                                   basq::TFlags<basq::IIOStream::Flags>(basq::IIOStream::flagTruncate));
      // Chosen: 1 MiB a read, so the loop costs nothing beside the download.
      std::vector<char> buffer(1 << 20);
      for (;;) {
        const int64_t n = in->readLax(buffer.data(), static_cast<int64_t>(buffer.size()));
        if (n <= 0) break;
        out->write(buffer.data(), n);
      }
      out->close();
      in->close();
    }
    try {
      P<CLocalStorageDB> db(new CLocalStorageDB(local.get(), file, tempFolder, CLocalStorageDB::kSkipTableCreation,
                                                CLocalStorageDB::kIndexMustExist));
      P<CLocalStorageDB::CPagedEntryEnum> rows(new CLocalStorageDB::CPagedEntryEnum(db.get(), String(), String()));
      while (rows->next())
        copy.held.rows[rows->getFilename()] =
            CIndexRow{rows->getEntryID(), rows->getStoreTime().toMicros(), rows->getFileSize()};
      for (int64_t id : db->getFilesToDelete()) copy.held.filesToDelete.insert(id);
      copy.held.readable = true;
    } catch (const tbla::CSQLiteError& e) {
      basq::logWarning(e, "A copy of the storage index (" + copy.object.id + ") does not read as an index.");
    } catch (const CStreamFormatError& e) {
      basq::logWarning(e, "A copy of the storage index (" + copy.object.id + ") does not read as an index.");
    }
  } catch (...) {
    local->deleteFile(file, true);
    throw;
  }
  local->deleteFile(file, true);
}

// What the stored files say of the rows of a that b lacks or names
// otherwise. Only what was read decides: a row whose file failed to read
// says nothing either way.
Evidence evidenceOf(const CIndexCopyRows& a, const CIndexCopyRows& b, const IndexRowCheck& check) {
  std::vector<std::pair<String, CIndexRow>> differing;
  for (const auto& [name, row] : a.rows) {
    auto it = b.rows.find(name);
    if (it == b.rows.end() || !(it->second == row)) differing.emplace_back(name, row);
  }
  if (differing.empty()) return Evidence::none;
  // Run files first, the newest run first; then the newest places.
  std::sort(differing.begin(), differing.end(), [](const auto& x, const auto& y) {
    const bool runX = x.first.startsWith(String("R-")), runY = y.first.startsWith(String("R-"));
    if (runX != runY) return runX;
    if (runX) return y.first < x.first;
    return x.second.fileID > y.second.fileID;
  });
  int64_t newestOfB = INT64_MIN;
  for (const auto& [name, row] : b.rows) newestOfB = std::max(newestOfB, row.storeTime);
  size_t checked = 0;
  bool borneOut = false, gone = false;
  for (const auto& [name, row] : differing) {
    // b dropped the row and keeps its file only until it is deleted. Only
    // a copy that holds a newer store can have dropped it: an older copy
    // never saw the file stored.
    if (b.filesToDelete.count(row.fileID) && !b.rows.count(name) && row.storeTime < newestOfB)
      return Evidence::contradicted;
    if (checked++ == kChecks) break;
    switch (check(name, row)) {
      case RowEvidence::contradicted: return Evidence::contradicted;
      case RowEvidence::borneOut: borneOut = true; break;
      case RowEvidence::unread: break;
      case RowEvidence::gone: gone = true; break;
    }
  }
  // A file gone beside others of the copy that are there (the newest run's
  // end file lost, its other files stored) neither vouches for the copy nor
  // rules it out: an older copy is not the newest state for it.
  if (gone) return borneOut ? Evidence::unread : Evidence::contradicted;
  return borneOut ? Evidence::borneOut : Evidence::unread;
}

// Reads each row's stored file once.
class CStoredRowCheck {
 public:
  CStoredRowCheck(basq::IFileSystem* fileSystem, const CURI& folder) : m_fileSystem(fileSystem), m_folder(folder) {}

  RowEvidence operator()(const String& name, const CIndexRow& row) {
    const auto key = std::make_tuple(name, row.fileID, row.storeTime);
    auto known = m_checked.find(key);
    if (known != m_checked.end()) return known->second;
    RowEvidence result = RowEvidence::contradicted;
    try {
      CLocalStorageFileReader reader(m_fileSystem, m_folder << localStorageFileIDToRelURI(row.fileID));
      if (reader.getFilename() == name && reader.getStoreTime().toMicros() == row.storeTime)
        result = RowEvidence::borneOut;
    } catch (const basq::CFileSystemError& e) {
      if (e.getProblem() != basq::CFileSystemError::notFound) throw;
      result = RowEvidence::gone;
    } catch (const CStreamFormatError& e) {
      // A file that does not read as a stored file (damaged, or an answer
      // cut short) bears nothing out and contradicts nothing: taken for a
      // contradiction, it would hand a restore the older copy as the newest.
      basq::logWarning(e, "A stored file that tells copies of the storage index apart does not read as one.");
      result = RowEvidence::unread;
    } catch (const basq::CIOError& e) {
      basq::logWarning(e, "A stored file that tells copies of the storage index apart could not be read.");
      result = RowEvidence::unread;
    }
    m_checked[key] = result;
    return result;
  }

 private:
  basq::IFileSystem* m_fileSystem;
  CURI m_folder;
  std::map<std::tuple<String, int64_t, int64_t>, RowEvidence> m_checked;
};

}  // namespace

size_t chooseIndexCopy(const std::vector<CIndexCopyRows>& copies, const IndexRowCheck& check) {
  for (size_t w = 0; w < copies.size(); ++w) {
    if (!copies[w].readable) continue;
    bool wins = true;
    for (size_t x = 0; x < copies.size() && wins; ++x) {
      if (x == w || !copies[x].readable) continue;
      const Evidence own = evidenceOf(copies[w], copies[x], check);
      const Evidence other = evidenceOf(copies[x], copies[w], check);
      wins = (own == Evidence::none || own == Evidence::borneOut) &&
             (other == Evidence::none || other == Evidence::contradicted);
    }
    if (wins) return w;
  }
  return copies.size();
}

basq::CError indexCopiesUndecidedError(const CURI& storageFolder, size_t count) {
  return basq::CError("The storage folder '" + storageFolder.toString(true) + "' holds " + basq::toString(int64_t(count)) +
                          " indexes, and its stored files do not tell which one holds the newest state. A restore "
                          "of a chosen point in time reads one of them; rebuilding the index makes one from the "
                          "stored files.",
                      String(), -1,
                      basq::CProps{{"uri", storageFolder.toString(true)}, {"rebuildIndex", "1"}});
}

CIndexCopies inspectIndexCopies(basq::IFileSystem* fileSystem, const CURI& storageFolder, const CURI& tempFolder) {
  CIndexCopies result;
  P<basq::IFileSystem> holder;
  skyvault::CSkyvaultFileSystemBase* cloud = cloudFileSystemOf(fileSystem, storageFolder, holder);
  if (!cloud) return result;
  const CURI index = storageFolder << "index";
  const std::vector<skyvault::CSkyvaultFileSystemBase::CNamedObject> objects = cloud->listObjectsNamed(index);
  result.count = objects.size();
  if (objects.size() < 2) return result;
  std::vector<Copy> copies(objects.size());
  std::vector<CIndexCopyRows> held;
  for (size_t i = 0; i < objects.size(); ++i) {
    copies[i].object = objects[i];
    readCopy(cloud, index, tempFolder, copies[i]);
    held.push_back(std::move(copies[i].held));
  }
  CStoredRowCheck check(fileSystem, storageFolder);
  const size_t chosen = chooseIndexCopy(held, std::ref(check));
  for (size_t i = 0; i < copies.size(); ++i) {
    if (i == chosen)
      result.chosen = copies[i].object.id;
    else
      result.others.push_back(copies[i].object.id);
  }
  return result;
}

CIndexCopies settleIndexCopies(basq::IFileSystem* fileSystem, const CURI& storageFolder, const CURI& tempFolder,
                               IndexCopiesUse use) {
  CIndexCopies copies = inspectIndexCopies(fileSystem, storageFolder, tempFolder);
  if (!copies.several()) return copies;
  P<basq::IFileSystem> holder;
  skyvault::CSkyvaultFileSystemBase* cloud = cloudFileSystemOf(fileSystem, storageFolder, holder);
  const CURI index = storageFolder << "index";
  basq::logWarning(basq::CError("The storage folder holds " + basq::toString(int64_t(copies.count)) +
                                    " objects named 'index'.",
                                String(), -1,
                                basq::CProps{{"uri", storageFolder.toString(true)},
                                             {"chosen", copies.chosen}}));
  if (use == IndexCopiesUse::reading) {
    if (!copies.undecided()) cloud->preferObject(index, copies.chosen);
    return copies;
  }
  if (copies.undecided() && use == IndexCopiesUse::writing)
    throw indexCopiesUndecidedError(storageFolder, copies.count);
  // A connection of this process that read a copy before may hold any of
  // them: none writes its copy back over the one that stays.
  tbla::CSQLiteDB::retireWorkingCopy(index);
  // Rebuilding: any one stays, and the rebuilt index replaces it.
  std::vector<String> going = copies.others;
  if (copies.undecided()) going.erase(going.begin());
  for (const String& id : going) {
    basq::logInfo("Removing a copy of the storage index that its stored files do not vouch for (" + id + ").");
    cloud->deleteObject(index, id);
  }
  return copies;
}

}  // namespace strx
