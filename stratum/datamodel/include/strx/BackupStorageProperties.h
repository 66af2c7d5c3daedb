#pragma once
// The properties file of a backup storage folder: which backup format it
// holds and that format's data version.

#include "basq/Base.h"
#include "basq/FileSystem.h"
#include "basq/Map.h"
#include "basq/Stream.h"
#include "basq/String.h"
#include "basq/URI.h"
#include "strx/EngineEnums.h"

namespace strx {

class CBackupStorageProperties : public basq::CBase {
 public:
  CBackupStorageProperties() = default;
  CBackupStorageProperties(const CBackupStorageProperties& o) = default;
  CBackupStorageProperties& operator=(const CBackupStorageProperties& o) = default;

  static basq::String getDefaultFilename() { return "__storageProperties__"; }

  BackupFormat getBackupFormat() const;
  void setBackupFormat(BackupFormat format);
  int getDataVersion() const;
  void setDataVersion(int version);
  int getMinReadDataVersion_Deprecated() const;
  void setMinReadDataVersion_Deprecated(int version);

  // Unknown versions are refused with the properties already cleared.
  void load(basq::CDataInStream& in);
  void store(basq::CDataOutStream& out) const;

  // A file that does not parse, or names an unknown format or a data
  // version that is no number, fails as a CStreamFormatError that names the
  // file as damaged; the file system's own errors pass unchanged.
  static basq::P<CBackupStorageProperties> loadFromFile(basq::IFileSystem* fileSystem, const basq::CURI& uri);
  // The new content replaces the file as a whole or not at all.
  void storeInFile(basq::IFileSystem* fileSystem, const basq::CURI& uri) const;

 protected:
  basq::String getValue(const basq::String& name, const basq::String& fallback) const;
  void setValue(const basq::String& name, const basq::String& value);

 private:
  basq::TMap<basq::String, basq::String> m_properties;
};

}  // namespace strx
