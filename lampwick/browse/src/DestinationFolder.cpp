/*
 * Turns a request's destination text into a Windows path, and that path into a host folder. A
 * failure in either step leaves as a bad-request error that carries the reason.
 */
#include "lampwick/DestinationFolder.h"

#include "basq/Error.h"

namespace LampwickLib::FileSystem {

DestinationFolderError::DestinationFolderError(const std::string& message)
    : ResponseException(Lampwick::LightServer::Response::BadRequest(message)), m_message(message) {}

basq::CWindowsPath ParseDestinationFolder(const std::string& text) {
  if (text.empty()) throw DestinationFolderError("destFolderPath must be set");
  const basq::String path(std::string_view{text});
  if (path.contains(u'\0')) throw DestinationFolderError("destFolderPath holds a NUL character");
  // A relative path such as Restored\Docs stops here, because no base folder is known to resolve
  // it against.
  if (!basq::CWindowsPathTraits::isAbsolute(path))
    throw DestinationFolderError("destFolderPath must be a full path with a drive, such as C:\\Restored: " + text);
  try {
    return basq::CWindowsPath(path, true);
  } catch (const basq::CError& e) {
    throw DestinationFolderError("destFolderPath is not a valid path: " + e.getMessage().toUTF8() + ": " + text);
  }
}

std::string HostFolderOfDestination(const basq::CWindowsPath& folder) {
  try {
    return basq::toHostPath(folder);
  } catch (const basq::CError& e) {
    // Even a well-formed path can fail to map to the host, so this step reports its own error with
    // the folder's name.
    throw DestinationFolderError("Cannot copy to " + folder.toUTF8() + ": " + e.getMessage().toUTF8());
  }
}

}  // namespace LampwickLib::FileSystem
