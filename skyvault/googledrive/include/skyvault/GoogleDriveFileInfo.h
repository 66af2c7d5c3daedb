#pragma once
// CGoogleDriveFileInfo: the file information of one Drive file resource
// (folder by its MIME type, size, modified and created dates).
// CGoogleDriveMetaModifier: of all metadata only the data-modified time is
// kept by Drive; it is written at once.

#include <json/json.h>

#include "basq/FileSystem.h"
#include "skyvault/SimpleFileInfo.h"

namespace skyvault {

class CGoogleDriveFileSystem;

// A member of an answer as text: a string as itself, a number as its
// decimal text, a missing member, null, an array or an object as "".
basq::String googleDriveText(const Json::Value& value);

class CGoogleDriveFileInfo : public CSimpleFileInfoBase {
 public:
  static basq::String folderMimeType() { return "application/vnd.google-apps.folder"; }
  CGoogleDriveFileInfo(const basq::CURI& uri, const Json::Value& fileResource);
};

class CGoogleDriveMetaModifier : public basq::CBase, public virtual basq::IFileMetaModifier {
 public:
  CGoogleDriveMetaModifier(CGoogleDriveFileSystem* fileSystem, const basq::CURI& uri);

  void applyCachedChanges() override {}
  void setCreatedTime(basq::CTime) override {}
  void setDataModifiedTime(basq::CTime t) override;
  void setIndexable(bool) override {}
  void setHidden(bool) override {}
  void setReadOnly(bool) override {}
  void setWindowsAttributes(uint64_t) override {}
  void setUnixMode(uint64_t) override {}

  // The body that sets the time: whole seconds gain a millisecond.
  static std::string modifiedDateBody(basq::CTime t);

 private:
  basq::P<CGoogleDriveFileSystem> m_fileSystem;
  basq::CURI m_uri;
};

}  // namespace skyvault
