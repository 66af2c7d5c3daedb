// What the Google Drive storage reads from the service's answers: a
// listing page (each item's title, ID and file resource, the page token)
// fed to a folder listing over a fresh cache entry, an error body read for
// its code, message and reason, and a file resource read as file
// information. Every listed name must be one that can be a path component.

#include <cstring>

#include "../FuzzSupport.h"
#include "skyvault/GoogleDriveFileInfo.h"
#include "skyvault/GoogleDriveFileSystem.h"
#include "skyvault/GoogleDriveGetFolderContents.h"
#include "skyvault/GoogleDriveRequestMaker.h"
#include "skyvault/JSON.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  basq::P<basq::TBuffer<unsigned char>> body = new basq::TBuffer<unsigned char>(size);
  if (size) std::memcpy(body->getData(), data, size);
  // No login manager: a cache conflict's look-up fails and is decided by the table.
  static basq::P<skyvault::CGoogleDriveFileSystem> fs =
      new skyvault::CGoogleDriveFileSystem(nullptr, basq::CURI("https://127.0.0.1:1/oauth"), "fuzz", "127.0.0.1:1", "");
  basq::P<skyvault::CIDCache> cache = new skyvault::CIDCache(basq::CTimeSpan::fromSeconds(300), skyvault::CIDCache::mutexNormal);
  basq::P<skyvault::CIDCache::CParentEntry> entry = cache->getParentEntry("folder");
  basq::CMutexLock lock(entry->getMutex());
  // A cached child that the page may contradict.
  entry->storeChildID_LockAlreadyHeld("a", "cached-a", basq::CTime::invalid());
  basq::P<skyvault::CGoogleDriveGetFolderContents> listing =
      new skyvault::CGoogleDriveGetFolderContents(fs, basq::CURI("googledrive://u@h/root/folder"), "folder", entry);
  strxfuzz::tolerate([&] {
    basq::CURI next = listing->nextStep(nullptr);
    for (int page = 0; page < 3 && !next.isEmpty(); ++page) next = listing->nextStep(body);
    if (next.isEmpty()) {
      basq::P<skyvault::CSimpleFolderContentsIterator> it = listing->getContentsIterator();
      while (it->nextItem())
        if (!skyvault::CSimpleFolderContentsIterator::isSafeItemName(it->getItemName())) std::abort();
    }
  });
  Json::Value value;
  if (!skyvault::tryParseJSON(*body, value)) return 0;
  basq::String code, message, reason;
  strxfuzz::tolerate([&] { skyvault::CGoogleDriveRequestMaker::readErrorBody(value, code, message, reason); });
  strxfuzz::tolerate([&] {
    basq::P<skyvault::CGoogleDriveFileInfo> info =
        new skyvault::CGoogleDriveFileInfo(basq::CURI("googledrive://u@h/root/x"), value);
    info->getType();
  });
  return 0;
}
