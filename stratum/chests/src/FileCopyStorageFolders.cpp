// Reading a file-copy storage folder (listing, meta files, timeline) and
// moving its files.

#include "FileCopyStorageOps.h"

#include "basq/Error.h"
#include "basq/Log.h"

namespace strx {

using basq::CURI;
using basq::P;
using basq::String;

namespace {

constexpr int32_t kFolderMode = 0777;

// The error to keep: the better one when the error manager has it.
P<basq::CError> translated(const CFileCopyStorage::CErrorManager& errors, const std::exception& e) {
  // tryThrowBetterError() answers by throwing: a normal return means that it has nothing better,
  // and the original error is used. Either way the result is a clone that outlives the catch block
  // and can be thrown later, from another thread too.
  try {
    errors.tryThrowBetterError(e);
  } catch (const std::exception& better) {
    return basq::CStdExceptionError::exceptionToError(better)->clone();
  }
  return basq::CStdExceptionError::exceptionToError(e)->clone();
}

}  // namespace

CFileCopyStorage::CGetFolderContentsAndTimelineThread::CGetFolderContentsAndTimelineThread(
    CFileCopyStorage* storage, const CStoragePath& folderPath, basq::IFileSystem* fileSystem, const CURI& folderURI,
    bool createIfMissing, CFileCopyNameManager* nameManager, CErrorManager* errorManager, bool zipWrapped,
    const basq::TSet<String>& names)
    : m_storage(storage),
      m_folderPath(folderPath),
      m_fileSystem(fileSystem),
      m_folderURI(folderURI),
      m_createIfMissing(createIfMissing),
      m_zipWrapped(zipWrapped),
      m_names(names),
      m_nameManager(nameManager),
      m_errorManager(errorManager) {}

// The thread works on this object's members, so they must not be destroyed before it has ended.
CFileCopyStorage::CGetFolderContentsAndTimelineThread::~CGetFolderContentsAndTimelineThread() { join(); }

bool CFileCopyStorage::CGetFolderContentsAndTimelineThread::waitFinished(int timeoutMillis) {
  // The signal is set at the very end of runImpl(), when the thread may still be on its way out;
  // the join waits for that last stretch.
  if (!m_finishedSignal.wait(timeoutMillis)) return false;
  join();
  return true;
}

P<basq::IBase> CFileCopyStorage::CGetFolderContentsAndTimelineThread::getResult() {
  // Doesn't wait: before the end it returns null, so callers must call waitFinished() first. Once
  // the signal is set and the thread joined, m_error and m_result no longer change and can be read
  // without a lock.
  if (!m_finishedSignal.isSet()) return nullptr;
  join();
  if (m_error) m_error->throwClone();
  return m_result;
}

void CFileCopyStorage::CGetFolderContentsAndTimelineThread::list() {
  // A new list for each call, so that the retry in runImpl() doesn't keep items from a listing
  // that broke off.
  m_contents = basq::makeP<CFolderContents>();
  P<basq::IFolderContentsIterator> items = m_fileSystem->getFolderContents(m_folderURI);
  if (m_zipWrapped) items = new CZipExtensionRemovingFolderContentsIterator(items.get());
  while (items->nextItem()) {
    // The item starts with unknown type and size -1. If its details can't be read it is still
    // listed, marked as faulty, and the listing goes on. An error from nextItem() is outside this
    // inner try and ends the whole listing.
    CFolderItem item(basq::IFileInfoBase::typeUnknown, items->getItemName(), -1, basq::CTime());
    try {
      P<basq::IFileInfoBase> info = items->getItemInfo();
      item.setType(info->getType());
      item.setSize(info->getSize());
      item.setDataModifiedTime(info->getDataModifiedTime());
    } catch (const std::exception&) {
      // Built anew because type or size may already have been set when a later getter failed.
      item = CFolderItem(basq::IFileInfoBase::typeUnknown, items->getItemName(), -1, basq::CTime());
      item.setFaulty(true);
    }
    m_contents->getItems().add(item);
  }
}

// Only the items the timeline looks up are kept: memory bounded by the
// listing whatever the file holds.
P<CFileCopyFolderMetaInfo> CFileCopyStorage::CGetFolderContentsAndTimelineThread::readMeta(
    const String& name, const CFileCopyFolderMetaInfo::Lookups& lookups) {
  const String& folder = m_folderPath.toString();
  // Avoids a double slash at the root: "/" and "x" give "/x", while "/a" and "x" give "/a/x".
  const CStoragePath path = CStoragePath::fromNormalizedText((folder == u"/" ? folder : folder + "/") + name);
  try {
    // Goes through the storage, which unpacks the file in ZIP mode and improves errors.
    P<basq::IInStream> in = m_storage->openFileInStream(path);
    P<CFileCopyFolderMetaInfo> meta = basq::makeP<CFileCopyFolderMetaInfo>();
    meta->load(in.get(), &lookups);
    return meta;
  } catch (const basq::CError& e) {
    // A missing meta file is normal and isn't logged. Other errors are logged, but the caller gets
    // null for both, so a damaged meta file doesn't stop the listing.
    if (!basq::isFileOrFolderNotFoundError(e))
      basq::logError(e, "Error loading file copy meta file: '" + path.toString() + "'. Ignoring.");
    return nullptr;
  }
}

// Runs on the worker thread. Errors are kept in m_error for getResult(), and the signal is set
// after success and failure alike; otherwise a waiting caller would never wake.
void CFileCopyStorage::CGetFolderContentsAndTimelineThread::runImpl() {
  try {
    bool retried = false;
    while (true) {
      try {
        list();
        break;
      } catch (const basq::CError& e) {
        // Lists again only once, and only if the folder was missing and may be created. If it is
        // missing again after that, the error goes out instead of looping.
        if (!basq::isFileOrFolderNotFoundError(e) || !m_createIfMissing || retried) throw;
        retried = true;
        m_fileSystem->ensureFolderExists(m_folderURI, kFolderMode);
        m_folderCreated = true;
      }
    }
    // Derived from the listing, so the listing has to be complete before the meta files are read.
    const CFileCopyFolderMetaInfo::Lookups lookups = CFolderTimeline::metaLookups(*m_contents, *m_nameManager);
    P<CFileCopyFolderMetaInfo> meta = readMeta(CFileCopyNameManager::getFolderMetaFileName(), lookups);
    // The timeline takes this one by reference, so an empty object stands in for a missing file.
    // The in-progress one is passed as a pointer and may stay null.
    if (!meta) meta = basq::makeP<CFileCopyFolderMetaInfo>();
    P<CFileCopyFolderMetaInfo> inProgress =
        readMeta(CFileCopyNameManager::getInProgressFolderMetaFileName(), lookups);
    m_timeline = basq::makeP<CFolderTimeline>();
    m_timeline->initFromFolderContents(*m_contents, *meta, inProgress.get(), *m_nameManager, m_names);
    m_result = new CFolderContentsAndTimeline(m_contents, m_timeline, m_folderCreated);
  } catch (const std::exception& e) {
    m_error = translated(*m_errorManager, e);
    m_error->addTrace(u"CFileCopyStorage::CGetFolderContentsAndTimelineThread::runImpl");
  }
  // Must stay the last step: other threads read the result and the error as soon as this is set.
  m_finishedSignal.set();
}

bool CFileCopyStorage::CZipExtensionRemovingFolderContentsIterator::nextItem() {
  // After a failure the iterator stays failed and repeats the same error on each further call.
  if (m_error) m_error->throwClone();
  m_name.clear();
  m_info = nullptr;
  try {
    while (m_inner->nextItem()) {
      m_name = m_inner->getItemName();
      m_info = m_inner->getItemInfo();
      // Anything that isn't a file, such as a folder, passes with its name unchanged. Files
      // without the extension are skipped, and for the others it is cut off in any case:
      // "a.txt.ZIP" has 9 characters, and the left 5 give "a.txt".
      if (m_info->getType() != basq::IFileInfoBase::typeFile) return true;
      if (m_name.endsWithNoCase(u".zip")) {
        m_name = m_name.left(m_name.length() - 4);
        return true;
      }
    }
    // Otherwise the details of the last skipped file would remain after the end.
    m_info = nullptr;
    return false;
  } catch (const std::exception& e) {
    basq::logError(e, "CZipExtensionRemovingFolderContentsIterator: error examining folder item '" + m_name +
                          "'. Cannot if it is a file.");
    m_error = basq::CStdExceptionError::exceptionToError(e)->clone();
    m_error->addTrace(u"CFileCopyStorage::CZipExtensionRemovingFolderContentsIterator::nextItem");
    throw;
  }
}

CFileCopyStorage::CMoveOp::CMoveOp(basq::IFileSystem* fileSystem, const CURI& sourceURI, const CURI& destURI,
                                   bool overwrite, bool shortNameWorkaroundAllowed, CErrorManager* errorManager)
    : m_fileSystem(fileSystem),
      m_sourceURI(sourceURI),
      m_destURI(destURI),
      m_overwrite(overwrite),
      m_shortNameWorkaroundAllowed(shortNameWorkaroundAllowed),
      m_errorManager(errorManager) {
  // The move starts here, in the constructor. An error thrown by this call goes straight to the
  // creator; m_error only holds those found in waitFinished().
  m_inner = m_fileSystem->backgroundMoveFileOrFolder(m_sourceURI, m_destURI, m_overwrite, nullptr);
}

// Returns true for a failed move as well, since that is finished too; the error is kept for
// getResult(). Once the outcome is settled, further calls return at once and don't handle the
// inner operation's error a second time.
bool CFileCopyStorage::CMoveOp::waitFinished(int timeoutMillis) {
  if (m_error || m_done) return true;
  if (!m_inner->waitFinished(timeoutMillis)) return false;
  try {
    try {
      m_inner->throwErrorIfFailed();
    } catch (const basq::CError& e) {
      // When the workaround isn't allowed or answers false, the move's own error goes on to be
      // translated and kept.
      if (!m_shortNameWorkaroundAllowed || !tryShortNameWorkaround(e)) throw;
    }
    m_done = true;
  } catch (const std::exception& e) {
    m_error = translated(*m_errorManager, e);
    m_error->addTrace(u"CFileCopyStorage::CMoveOp::CMoveOp");
  }
  return true;
}

P<basq::IBase> CFileCopyStorage::CMoveOp::getResult() {
  // Unlike the listing thread's getResult(), this one blocks until the move has ended. A move has
  // no value to hand out, so success gives null.
  waitFinished(-1);
  if (m_error) m_error->throwClone();
  return nullptr;
}

bool CFileCopyStorage::CMoveOp::tryShortNameWorkaround(const basq::CError& error) {
  // Windows' "already exists", on local files only.
  if (!error.isOrCausedBy(u"sys", 183) || !m_sourceURI.isFileURI() || !m_destURI.isFileURI()) return false;
  try {
    // The existing file is the one listed under the destination's name,
    // compared without regard to case. This machine keeps no separate 8.3
    // names, so its short name is its long name.
    String longName = m_destURI.getName();
    P<basq::IFolderContentsIterator> items = m_fileSystem->getFolderContents(m_destURI.getParent());
    while (items->nextItem())
      if (items->getItemName().equalsNoCase(m_destURI.getName())) {
        longName = items->getItemName();
        break;
      }
    const String shortName = longName;
    basq::logError(
        "Unexpected situation during destination short name workaround: existing file does not have different "
        "short and long names (short: '" +
        shortName + "', long: '" + longName + "'). Letting original error through.");
    return false;
  } catch (const basq::CError& e) {
    // An error raised while looking for the existing file is only logged, so it can't take the
    // place of the move's error.
    basq::logError(e, "Exception during destination short name workaround. Letting original error through.");
    return false;
  }
}

}  // namespace strx
