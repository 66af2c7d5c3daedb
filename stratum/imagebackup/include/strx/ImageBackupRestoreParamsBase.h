#pragma once
// Where an image backup lies, in which format, and which control folder and
// control server suffix an image operation controlled from outside uses,
// as a small INI text (no section) for another process. Derived records
// (image restores) add their keys through the two virtual operations.

#include "basq/Path.h"
#include "basq/String.h"
#include "basq/URI.h"
#include "strx/EngineEnums.h"

class wxFileConfig;

namespace strx {

class CImageBackupRestoreParamsBase : public basq::CBase {
 public:
  using WindowsPath = basq::TPathImpl<basq::CWindowsPathTraits>;

  CImageBackupRestoreParamsBase() = default;
  CImageBackupRestoreParamsBase(const CImageBackupRestoreParamsBase&) = default;
  CImageBackupRestoreParamsBase(CImageBackupRestoreParamsBase&&) = default;
  CImageBackupRestoreParamsBase& operator=(const CImageBackupRestoreParamsBase&) = default;
  CImageBackupRestoreParamsBase& operator=(CImageBackupRestoreParamsBase&&) = default;
  ~CImageBackupRestoreParamsBase() override = default;

  const WindowsPath& getControlFolder() const { return m_controlFolder; }
  void setControlFolder(const WindowsPath& v) { m_controlFolder = v; }
  const basq::String& getControlServerNameSuffix() const { return m_controlServerNameSuffix; }
  void setControlServerNameSuffix(const basq::String& v) { m_controlServerNameSuffix = v; }
  const basq::CURI& getBackupFolderURI() const { return m_backupFolderURI; }
  void setBackupFolderURI(const basq::CURI& v) { m_backupFolderURI = v; }
  BackupFormat getBackupFormat() const { return m_backupFormat; }
  void setBackupFormat(BackupFormat v) { m_backupFormat = v; }

  // Creates or replaces the file whole.
  void storeINIFile(const WindowsPath& path) const;
  // A missing key stops the loading; fields read before it keep their values.
  void loadINIFile(const WindowsPath& path);

 protected:
  virtual void writeAdditionalConfig(wxFileConfig& config) const = 0;
  virtual void readAdditionalConfig(wxFileConfig& config) = 0;
  static basq::String readVal(wxFileConfig& config, const basq::String& key);
  void writeVal(wxFileConfig& config, const basq::String& key, const basq::String& value) const;

 private:
  WindowsPath m_controlFolder;
  basq::String m_controlServerNameSuffix;
  basq::CURI m_backupFolderURI;
  BackupFormat m_backupFormat = static_cast<BackupFormat>(-1);
};

}  // namespace strx
