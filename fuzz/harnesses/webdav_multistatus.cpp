// What the WebDAV storage reads from a server's XML: the body as a
// multistatus (every response's status check, every group's properties,
// the file information of each response, the folder listing of the
// answer, which must name only direct children of its folder) and as a
// WebDAV error body.

#include <cstdlib>
#include <cstring>

#include "../FuzzSupport.h"
#include "skyvault/WebDAVError.h"
#include "skyvault/WebDAVFileSystem.h"
#include "skyvault/WebDAVMultiStatus.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  basq::P<basq::TBuffer<unsigned char>> body = new basq::TBuffer<unsigned char>(size);
  if (size) std::memcpy(body->getData(), data, size);
  strxfuzz::tolerate([&] { skyvault::CWebDAVError::parse(*body, "HTTP/1.1 423 Locked"); });
  basq::P<skyvault::CMultiStatus> ms;
  strxfuzz::tolerate([&] { ms = skyvault::CMultiStatus::parse(*body); });
  if (!ms) return 0;
  strxfuzz::tolerate([&] { ms->throwErrorIfFailed(); });
  strxfuzz::tolerate([&] { ms->findResourceType(); });
  for (const auto& response : ms->getResponseList()) {
    strxfuzz::tolerate([&] { response->throwErrorIfFailed(); });
    for (const auto& group : response->getPropStatList()) {
      strxfuzz::tolerate([&] { group->isOK(); });
      strxfuzz::tolerate([&] { group->throwErrorIfFailed(); });
      group->getPropertyNameString();
    }
    strxfuzz::tolerate([&] {
      basq::P<skyvault::CWebDAVFileInfo> info = new skyvault::CWebDAVFileInfo(basq::CURI("http://h/f/x"), response);
      info->getType();
    });
  }
  const basq::CURI folder("http://dav.example/store/folder");
  strxfuzz::tolerate([&] {
    basq::P<skyvault::CWebDAVFolderContentsIterator> it = new skyvault::CWebDAVFolderContentsIterator(folder, ms);
    while (it->nextItem()) {
      const basq::String name = it->getItemName();
      if (!skyvault::CSimpleFolderContentsIterator::isSafeItemName(name)) std::abort();
      if ((folder << name).getParent().getPath() != folder.getPath()) std::abort();
    }
  });
  return 0;
}
