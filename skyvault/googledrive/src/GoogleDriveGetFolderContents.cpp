/*
 * Lists one Google Drive folder page by page and brings its ID cache entry into line with what the
 * service reports. The caller drives it through nextStep, which yields the URI to fetch next and
 * takes the fetched body on the following call; an empty URI ends the listing. Where the listed
 * and the cached ID of a name disagree, one of them is looked up to decide. After the last page,
 * cached names that were not listed get the same treatment. The caller must hold the entry's lock
 * throughout.
 */
#include "skyvault/GoogleDriveGetFolderContents.h"

#include "basq/Error.h"
#include "basq/Log.h"
#include "skyvault/GoogleDriveFileInfo.h"
#include "skyvault/GoogleDriveFileSystem.h"
#include "skyvault/JSON.h"

namespace skyvault {

using basq::CError;
using basq::P;
using basq::String;

CGoogleDriveGetFolderContents::CGoogleDriveGetFolderContents(CGoogleDriveFileSystem* fileSystem,
                                                             const basq::CURI& folderURI, const String& folderID,
                                                             CIDCache::CParentEntry* folderCacheEntry)
    : m_fileSystem(fileSystem),
      m_folderURI(folderURI),
      m_folderID(folderID),
      m_entry(folderCacheEntry),
      m_contents(new CSimpleFolderContentsIterator()) {}

basq::CURI CGoogleDriveGetFolderContents::pageURI() const {
  // files.list answers trashed objects too, as if they were present.
  const String search = "'" + CGoogleDriveFileSystem::escapeForSearchString(m_folderID) + "' in parents and trashed = false";
  // Pages of at most 1000 items, the service's largest.
  String query = "maxResults=1000&q=" + basq::CURI::escape(search);
  // The token is empty only before the first page has been handled: a page that brings none
  // finalizes the listing, and no further URI is built.
  if (!m_pageToken.isEmpty()) query += "&pageToken=" + basq::CURI::escape(m_pageToken);
  return m_fileSystem->makeAPIURI("/drive/v2/files", query);
}

// The argument must be null on the first call and a body on later ones; either breach throws. Once
// m_done is set, the argument is ignored and the answer stays empty.
basq::CURI CGoogleDriveGetFolderContents::nextStep(const basq::TBuffer<unsigned char>* responseData) {
  if (m_done) return basq::CURI();
  if (m_firstStep) {
    if (responseData)
      throw basq::CInvalidArgError("CGoogleDriveGetFolderContents::nextStep",
                                   "pResponseData should be NULL on the first call.");
    // Taken before the first page is requested, so it is no later than any data the listing
    // reports.
    m_startTime = basq::CTime::now();
    m_entry->garbageCollect_LockAlreadyHeld(m_startTime);
    m_firstStep = false;
  } else {
    if (!responseData)
      throw basq::CInvalidArgError("CGoogleDriveGetFolderContents::nextStep",
                                   "pResponseData can only be NULL on the first call.");
    handleResponse(*responseData);
  }
  return m_done ? basq::CURI() : pageURI();
}

void CGoogleDriveGetFolderContents::handleResponse(const basq::TBuffer<unsigned char>& body) {
  Json::Value page;
  parseJSON(body, page);
  if (!page.isObject()) throw CError("Not valid JSON data.");
  const Json::Value& items = page["items"];
  if (items.isArray()) {
    for (const Json::Value& item : items) {
      if (!item.isObject()) continue;
      String id = googleDriveText(item["id"]);
      const String title = googleDriveText(item["title"]);
      if (title.isEmpty()) continue;
      if (!CSimpleFolderContentsIterator::isSafeItemName(title)) {
        // Drive allows "/" and ".." in titles; such an object cannot be a path component.
        basq::logWarning("Skyvault: Skipping listed item whose name cannot be a file name (parentURI: " +
                         m_folderURI.toString(true) + ", id: " + id + ")");
        continue;
      }
      if (id.isEmpty()) {
        basq::logWarning(
            "Skyvault: Google Drive filesystem encountered a child object that has no ID. Ignoring it (parentURI: " +
            m_folderURI.toString(true) + ", childName: " + title + ")");
        continue;
      }
      // A name maps to one cached ID, so a second item of the same title needs special handling.
      // Example: IDs A, then B: A and B are recorded as twins, and the broken ID replaces B as the
      // listed one. If the cache holds A by then, the conflict lookup below decides whether A
      // stays.
      if (const String* seen = m_seenNames.find(title)) {
        m_entry->addTwin_LockAlreadyHeld(title, *seen);
        m_entry->addTwin_LockAlreadyHeld(title, id);
        basq::logError("Internal error: Google Drive folder contains two items with the same name (parentURI: " +
                       m_folderURI.toString(true) + ", childName: " + title + ", id1: " + *seen + ", id2: " + id +
                       ")");
        id = CIDCache::getBrokenID();
      }
      m_seenNames.set(title, id);
      P<CGoogleDriveFileInfo> info = new CGoogleDriveFileInfo(m_folderURI << title, item);
      // Expiry is ignored on purpose: even an old entry that disagrees is reason to look. An empty
      // answer means the cache knows nothing, and the listed ID is taken without a further
      // request.
      const String cached = m_entry->getChildIDWithoutExpirationCheck_LockAlreadyHeld(title);
      if (!cached.isEmpty() && cached != id) {
        String resulting;
        info = resolveCacheConflict(title, info, id, cached, resulting);
        id = resulting;
        // For an item judged absent this is the store that lasts, as info is null then. An
        // existing item is stored again below.
        if (resulting != cached) m_entry->storeChildID_LockAlreadyHeld(title, resulting, m_startTime);
      }
      // A null info keeps the item out of the contents. Its name is in m_seenNames all the same,
      // so finalize does not check it a second time.
      if (info) {
        m_contents->addItem(title, info);
        m_entry->storeChildID_LockAlreadyHeld(title, id, basq::CTime::invalid());
      }
    }
  }
  // A page without a token is the last. Finalizing any earlier would treat names on later pages as
  // unlisted.
  m_pageToken = googleDriveText(page["nextPageToken"]);
  if (m_pageToken.isEmpty()) finalize();
}

namespace {

bool inFolder(const Json::Value& meta, const String& folderID) {
  const Json::Value& parents = meta["parents"];
  if (!parents.isArray()) return false;
  for (const Json::Value& p : parents)
    if (p.isObject() && googleDriveText(p["id"]) == folderID) return true;
  return false;
}

// A lookup by ID, unlike the listing query, can return a trashed object. A missing or non-boolean
// label counts as not trashed.
bool isTrashed(const Json::Value& meta) {
  const Json::Value& labels = meta["labels"];
  return labels.isObject() && labels["trashed"].isBool() && labels["trashed"].asBool();
}

}  // namespace

// Asks the service about one of the two IDs: the listed one if the cache says deleted or creating,
// otherwise the cached one. Example: the list says L, the cache C. If C is still in the folder
// under this name, C wins; if it was moved, renamed or trashed, L wins. resultingID is set on
// every return.
P<CGoogleDriveFileInfo> CGoogleDriveGetFolderContents::resolveCacheConflict(const String& itemName,
                                                                           CGoogleDriveFileInfo* listedInfo,
                                                                           const String& idFromList,
                                                                           const String& idFromCache,
                                                                           String& resultingID) {
  const String folder = m_folderURI.toString(true);
  basq::logWarning("Skyvault: Google Drive filesystem found a cache conflict while listing the children of '" +
                   folder + "' (itemName: '" + itemName + "', itemIDFromList: " + idFromList +
                   ", itemIDFromCache: " + idFromCache);
  if (idFromCache == CIDCache::getBrokenID()) {
    resultingID = CIDCache::getBrokenID();
    return listedInfo;
  }
  // Outside the try block, so a failed login ends the listing instead of being read as a missing
  // object.
  const COAuthLogin login = m_fileSystem->checkURIAndGetLogin(m_folderURI);
  const bool cacheSaysAbsent = idFromCache == CIDCache::getDeletedID() || idFromCache == CIDCache::getCreatingID();
  const String lookedUp = cacheSaysAbsent ? idFromList : idFromCache;
  Json::Value meta;
  try {
    if (!CIDCache::isValidID(lookedUp, false)) throw CError("No object to look up");
    meta = m_fileSystem->getObjectMetaInfo(lookedUp, login, true);
    if (!meta.isObject()) throw CError("Not valid JSON data.");
  } catch (const std::exception& e) {
    // Any failure lands here, not just a not-found answer. Either way the ID that could not be
    // confirmed loses.
    if (cacheSaysAbsent) {
      basq::logWarning(e, "Skyvault: Error accessing item from list. Assuming that it really does not exist anymore, "
                          "as the cache suggested. (folder: '" + folder + "', itemName: '" + itemName + "')");
      resultingID = CIDCache::getDeletedID();
      return nullptr;
    }
    basq::logWarning(e, "Skyvault: Error accessing item from cache. Assuming that it is gone and that list info is "
                        "correct. (folder: '" + folder + "', itemName: '" + itemName + "')");
    resultingID = idFromList;
    return listedInfo;
  }
  const bool here = inFolder(meta, m_folderID) && !isTrashed(meta);
  const String title = googleDriveText(meta["title"]);
  if (cacheSaysAbsent) {
    if (here && title != itemName) {
      basq::logInfo("Skyvault: Listed item exists in the folder, but it now has a different name. Assuming that item "
                    "with this name does not exist, as the cache suggested. (folder: '" + folder + "', itemName: '" +
                    itemName + "', actualItemName: '" + title + "')");
      resultingID = CIDCache::getDeletedID();
      return nullptr;
    }
    if (here) {
      basq::logInfo("Skyvault: List is correct. (folder: '" + folder + "', itemName: '" + itemName + "'");
      resultingID = idFromList;
      return listedInfo;
    }
    basq::logInfo("Skyvault: Listed item exists, but is not in the same folder anymore. Assuming that item with this "
                  "name does not exist, as the cache suggested. (folder: '" + folder + "', itemName: '" + itemName +
                  "')");
    resultingID = CIDCache::getDeletedID();
    return nullptr;
  }
  if (here && title != itemName) {
    basq::logInfo("Skyvault: Cache item still exists in the folder, but it now has a different name. Using list info. "
                  "(folder: '" + folder + "', itemNameFromCache: '" + itemName + "', actualItemName: '" + title +
                  "')");
    resultingID = idFromList;
    return listedInfo;
  }
  if (here) {
    basq::logInfo("Skyvault: Cache is correct. (folder: '" + folder + "', itemName: '" + itemName + "'");
    resultingID = idFromCache;
    // listedInfo describes another object or is null, so the info is built from the metadata just
    // fetched.
    return new CGoogleDriveFileInfo(m_folderURI << itemName, meta);
  }
  basq::logInfo("Skyvault: Cache item still exists, but is not in the same folder anymore. Using list info. (folder: '" +
                folder + "', itemName: '" + itemName + "')");
  resultingID = idFromList;
  return listedInfo;
}

// Settles names the cache knows but no page listed. The deleted ID is passed as the listed one, so
// a cached object still in place joins the contents, while one that moved or cannot be reached is
// stored as deleted.
void CGoogleDriveGetFolderContents::finalize() {
  // Iterates over its own copy, because the loop stores into the same entry.
  const basq::TMap<String, CIDCache::ChildEntry> children = m_entry->getRawChildEntryMap();
  for (const auto& [name, child] : children) {
    if (m_seenNames.find(name) || child.id == CIDCache::getDeletedID() || child.id == CIDCache::getCreatingID())
      continue;
    String resulting;
    P<CGoogleDriveFileInfo> info = resolveCacheConflict(name, nullptr, CIDCache::getDeletedID(), child.id, resulting);
    if (info) m_contents->addItem(name, info);
    m_entry->storeChildID_LockAlreadyHeld(name, resulting, m_startTime);
  }
  // Comes last, so an exception during a lookup above leaves the folder unmarked by this listing.
  m_entry->setCompleteAndUpToDate_LockAlreadyHeld(m_startTime);
  m_contents->allItemsAdded();
  m_done = true;
}

}  // namespace skyvault
