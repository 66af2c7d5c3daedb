// What the OneDrive storage reads from Graph's answers: an error object
// with its inner chain, a drive item, or each item of a listing page's
// "value", read as file information; the cloud ID it forms must decode
// back to the item's drive and ID. The same answer as a listing page
// (every name it keeps must be a safe one), and as an upload session's
// reply (a range found must be a real one).

#include <cstdlib>
#include <cstring>

#include "../FuzzSupport.h"
#include "skyvault/JSON.h"
#include "skyvault/OneDriveFileInfo.h"
#include "skyvault/OneDriveRequestMaker.h"
#include "skyvault/OneDriveRequests.h"

namespace {

void readItem(const Json::Value& item) {
  strxfuzz::tolerate([&] {
    basq::P<skyvault::COneDriveFileInfo> info =
        new skyvault::COneDriveFileInfo(basq::CURI("onedrivegraph:///Backups/x"), item);
    info->getType();
    const basq::String id = info->getCloudID();
    basq::String drive, itemID;
    const bool decoded = skyvault::COneDriveFileInfo::decodeCloudId(id, drive, itemID);
    // Only IDs that look like paths themselves may fail to come back.
    if (!id.isEmpty() && !decoded && !id.contains(basq::String("/root")) && !id.endsWith("/drive") &&
        !id.endsWith("/me") && !id.contains(basq::String("/drives/")))
      std::abort();
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  basq::P<basq::TBuffer<unsigned char>> body = new basq::TBuffer<unsigned char>(size);
  if (size) std::memcpy(body->getData(), data, size);
  Json::Value value;
  if (!skyvault::tryParseJSON(*body, value)) return 0;
  strxfuzz::tolerate([&] {
    basq::CProps props;
    basq::TSet<basq::String> inner;
    skyvault::COneDriveRequestMaker::parseErrorObjectFromResponse(size, value, props, &inner);
  });
  readItem(value);
  if (value.isObject() && value["value"].isArray())
    for (const Json::Value& item : value["value"]) readItem(item);
  strxfuzz::tolerate([&] {
    basq::P<skyvault::COneDriveFolderContentsIterator> page =
        new skyvault::COneDriveFolderContentsIterator(basq::CURI("onedrivegraph://u@graph/Backups"), false);
    page->handleFolderContentsAnswer(value);
    page->allItemsAdded();
    while (page->nextItem())
      if (!skyvault::CSimpleFolderContentsIterator::isSafeItemName(page->getItemName())) std::abort();
  });
  int64_t start = 0, end = 0;
  if (skyvault::COneDriveUploadRequestMaker::getNextExpectedRange(value, 1000, start, end) && (start < 0 || end < 0))
    std::abort();
  return 0;
}
