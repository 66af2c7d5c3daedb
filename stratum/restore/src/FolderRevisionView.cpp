#include "strx/FolderRevisionView.h"

#include <limits>
#include <map>

#include "basq/Log.h"
#include "basq/Stream.h"
#include "strx/NameOrder.h"

namespace strx {

basq::TArray<CFolderRevisionParts> selectFolderRevisions(const basq::TDirtyArray<CFolderBasedFileDesc>& files,
                                                         const basq::CTime& time) {
  struct Run {
    FolderIndexFileType type = folderIndexFileTypeNone;
    bool complete = false;
    std::map<int32_t, CFolderIndexFileID> parts;
  };
  std::map<int64_t, Run> runs;
  for (size_t i = 0; i < files.getCount(); ++i) {
    const CFolderBasedFileDesc& desc = files[i];
    const CFolderBasedFileID& id = desc.getID();
    if (id.getType() != CFolderBasedFileID::typeFolderIndexPart) continue;
    if (time.isValid() && !(desc.getStoreTime() < time)) continue;
    if (id.getPartNum() < 0 || id.getPartNum() > std::numeric_limits<int32_t>::max()) continue;
    Run& run = runs[id.getRunID()];
    run.type = id.getFolderIndexType();
    run.parts[static_cast<int32_t>(id.getPartNum())] =
        CFolderIndexFileID(id.getEncryptedFolderPath(), id.getRunID(), static_cast<int32_t>(id.getPartNum()),
                           id.getFolderIndexType(), id.isLastFolderIndexPart(),
                           id.getFolderIndexLastPartTotalFolderDataSize());
    if (id.isLastFolderIndexPart()) run.complete = true;
  }
  basq::TArray<CFolderRevisionParts> result;
  int64_t base = -1;
  for (const auto& [runID, run] : runs)
    if (run.complete && (run.type == folderIndexFileTypeFull || run.type == folderIndexFileTypeDeleted)) base = runID;
  if (base < 0) return result;
  for (auto it = runs.find(base); it != runs.end(); ++it) {
    const Run& run = it->second;
    if (!run.complete) continue;
    // The base's later full revisions cannot exist; a deleted base holds no entries.
    if (it->first != base && run.type != folderIndexFileTypeDiff) continue;
    if (run.type == folderIndexFileTypeDeleted) continue;
    CFolderRevisionParts revision;
    revision.runID = it->first;
    revision.type = run.type;
    // A revision with a gap would restore as a silent part of the folder.
    int32_t expected = 0;
    for (const auto& [number, part] : run.parts) {
      if (number != expected)
        throw basq::CError("The folder's index of run " + basq::toString(it->first) + " lacks its part " +
                               basq::toString(static_cast<int64_t>(expected)) +
                               " in the storage (removed while it was read, or lost); the folder cannot be "
                               "restored as of that time.",
                           basq::String(), -1);
      ++expected;
      revision.parts.add(part);
    }
    result.add(revision);
  }
  return result;
}

CFolderIndexView::CFolderIndexView(IReadOnlyBackupStorage* storage, reliq::CPasswordKeyCache* keyCache,
                                   const basq::TArray<CFolderRevisionParts>& revisions, int32_t waitMillis, Use use)
    : m_storage(storage), m_keyCache(keyCache), m_waitMillis(waitMillis), m_use(use) {
  for (const CFolderRevisionParts& r : revisions) {
    Stream s;
    s.revision = r;
    m_streams.push_back(s);
  }
}

namespace {

// An error of reading a part names the part, for whoever tells of it.
bool nextNaming(CFolderIndexReader& reader, const CFolderIndexFileID& part) {
  try {
    return reader.next();
  } catch (basq::CError& e) {
    e.setProp("part", part.toString());
    throw;
  }
}

}  // namespace

bool CFolderIndexView::positionOrThrow(Stream& s, int32_t waitMillis) {
  for (;;) {
    if (s.reader) {
      if (nextNaming(*s.reader, s.downloading)) {
        const basq::String& name = s.reader->getCurrName();
        if (s.named && compareNamesInCodePointOrder(name, s.lastName) < 0)
          throw basq::CFileCorruptedError("The folder index part '" + s.downloading.toString() +
                                              "' is damaged: its entry '" + name + "' does not sort after '" +
                                              s.lastName + "' (the part was rewritten); the folder is not restored whole.",
                                          basq::CProps{{"part", s.downloading.toString()}});
        s.lastName = name;
        s.named = true;
        s.positioned = true;
        return true;
      }
      s.reader = nullptr;
    }
    if (!s.download) {
      if (s.nextPart >= static_cast<int32_t>(s.revision.parts.getCount())) {
        s.done = true;
        return true;
      }
      s.downloading = s.revision.parts[static_cast<size_t>(s.nextPart++)];
      s.download = m_storage->downloadFolderIndexPart(s.downloading);
    }
    if (!s.download->waitFinished(waitMillis)) return false;
    basq::P<basq::IBase> result = s.download->getResult();
    s.download = nullptr;
    if (!result) {
      if (m_use == itemLoaderUse)
        basq::logWarning("CBackupItemLoader: download of '" + s.downloading.toString() +
                         "' failed because the file does not exist anymore.");
      else
        // Its entries would be missing without a word.
        throw basq::CError("Folder index part '" + s.downloading.toString() +
                               "' has been deleted during restore (a backup run removed it); the rest of the "
                               "folder is not restored as of that time.",
                           basq::String(), -1);
      continue;
    }
    auto* bytes = dynamic_cast<basq::TBuffer<unsigned char>*>(result.get());
    if (!bytes) throw basq::CCastError("IBase", "TBuffer<unsigned char>");
    basq::P<basq::TBuffer<unsigned char>> keep(bytes);
    basq::CBufferStream stream(keep.get());
    basq::CDataInStream in(&stream);
    basq::P<CFolderIndexReader> reader = new CFolderIndexReader();
    try {
      reader->load(in, m_keyCache.get());
    } catch (basq::CError& e) {
      e.setProp("part", s.downloading.toString());
      throw;
    }
    s.reader = reader;
  }
}

bool CFolderIndexView::position(Stream& s, int32_t waitMillis) {
  if (m_use == restoreUse) return positionOrThrow(s, waitMillis);
  for (;;) {
    try {
      return positionOrThrow(s, waitMillis);
    } catch (const basq::CError& e) {
      basq::logError(e, "Error loading backup items from folder index part " + s.downloading.toString() +
                            ". Ignoring this folder index part.",
                     basq::String());
      s.download = nullptr;
      s.reader = nullptr;
      s.named = false;
    }
  }
}

bool CFolderIndexView::advance(bool& has) {
  m_current = nullptr;
  bool waited = false;
  for (;;) {
    // Start every download that is due before waiting, once, for one of them.
    Stream* blocked = nullptr;
    for (Stream& s : m_streams)
      if (!s.done && !s.positioned && !position(s, 0) && !blocked) blocked = &s;
    if (blocked) {
      if (waited || !position(*blocked, m_waitMillis)) return false;
      waited = true;
      continue;
    }
    Stream* best = nullptr;
    for (Stream& s : m_streams) {
      if (!s.positioned) continue;
      // On equal names the later revision wins.
      if (!best || compareNamesInCodePointOrder(s.reader->getCurrName(), best->reader->getCurrName()) <= 0) best = &s;
    }
    if (!best) {
      has = false;
      return true;
    }
    basq::String name = best->reader->getCurrName();
    for (Stream& s : m_streams)
      if (s.positioned && s.reader->getCurrName() == name) s.positioned = false;
    if (best->reader->getCurrType() == folderIndexEntryDeleted) continue;
    m_current = best->reader;
    has = true;
    return true;
  }
}

}  // namespace strx
