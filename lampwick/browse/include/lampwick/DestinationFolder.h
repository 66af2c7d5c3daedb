#pragma once
// The folder a copy out of a backup writes into, as the client names it: a
// full Windows path ("C:\Users\me\Restored"), reached on this machine
// through the drive map like every other Windows path.

#include <string>

#include "basq/Path.h"
#include "lampwick/Response.h"

namespace LampwickLib::FileSystem {

// A destination no copy can take: answered 400 invalidRequestData, as an
// unreadable body is.
class DestinationFolderError : public Lampwick::LightServer::ResponseException {
 public:
  explicit DestinationFolderError(const std::string& message);
  const std::string& Message() const { return m_message; }

 private:
  std::string m_message;
};

// The client's text in normal form. A relative path is refused, "\x" and
// "C:x" too: they would hang on the service's own current drive or folder.
basq::CWindowsPath ParseDestinationFolder(const std::string& text);

// The host folder of a parsed destination; one that no drive of this
// machine reaches (a share, an unmapped drive) is refused.
std::string HostFolderOfDestination(const basq::CWindowsPath& folder);

}  // namespace LampwickLib::FileSystem
