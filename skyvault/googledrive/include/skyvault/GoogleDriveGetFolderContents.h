#pragma once
// CGoogleDriveGetFolderContents: the listing of one Drive folder as a step
// machine: it hands out the URI of the next page and consumes each page's
// body, so that a synchronous caller and a maker's sub-requests drive it
// alike. It collects the children's file information and brings the
// folder's cache entry up to date; where a listed ID and a cached one
// disagree it asks the service for the one object and decides by its
// parents and title. Only objects that are not trashed are listed, and a
// title that cannot be a file name ("", "..", "a/b") is left out.
//
// The caller holds the folder entry's lock from the first nextStep until
// the listing ends or is abandoned.

#include "basq/Buffer.h"
#include "basq/Map.h"
#include "skyvault/IDCache.h"
#include "skyvault/SimpleFileInfo.h"

namespace skyvault {

class CGoogleDriveFileSystem;
class CGoogleDriveFileInfo;

class CGoogleDriveGetFolderContents : public basq::CBase {
 public:
  CGoogleDriveGetFolderContents(CGoogleDriveFileSystem* fileSystem /* not owned */, const basq::CURI& folderURI,
                                const basq::String& folderID, CIDCache::CParentEntry* folderCacheEntry);

  // Null on the first call, the previous page's body afterwards; the next
  // page's URI, empty once the listing is complete.
  basq::CURI nextStep(const basq::TBuffer<unsigned char>* responseData);

  basq::P<CSimpleFolderContentsIterator> getContentsIterator() const { return m_contents; }
  basq::P<CIDCache::CParentEntry> getFolderCacheEntry() const { return m_entry; }

 protected:
  void handleResponse(const basq::TBuffer<unsigned char>& body);
  basq::P<CGoogleDriveFileInfo> resolveCacheConflict(const basq::String& itemName, CGoogleDriveFileInfo* listedInfo,
                                                     const basq::String& idFromList, const basq::String& idFromCache,
                                                     basq::String& resultingID);
  void finalize();

 private:
  basq::CURI pageURI() const;

  CGoogleDriveFileSystem* m_fileSystem;
  basq::CURI m_folderURI;
  basq::String m_folderID;
  basq::P<CIDCache::CParentEntry> m_entry;
  bool m_firstStep = true;
  bool m_done = false;
  basq::String m_pageToken;
  basq::TMap<basq::String, basq::String> m_seenNames;
  basq::P<CSimpleFolderContentsIterator> m_contents;
  basq::CTime m_startTime;
};

}  // namespace skyvault
