#pragma once
// What plan set-up and plan copies need of a file-copy storage folder
// (formats "fileCopy" and "fileZIP"): its parameters file "params" (with a
// copy in "fallback"), its data folder ("data" or "dataz") and the plan
// file "__plan__", plain plan XML. The storage object that works on the
// mirrored tree is not part of this build.

#include "basq/FileSystem.h"
#include "basq/URI.h"
#include "strx/EngineEnums.h"
#include "strx/PlanInterfaces.h"

namespace strx {

class CFileCopyStorageParams : public basq::CBase, public virtual basq::IBase {
 public:
  CFileCopyStorageParams() = default;

  int32_t getMaxNameLength() const { return m_maxNameLength; }
  void setMaxNameLength(int32_t v) { m_maxNameLength = v; }
  const basq::String& getCharsToEscape() const { return m_charsToEscape; }
  void setCharsToEscape(const basq::String& v) { m_charsToEscape = v; }
  bool getFilesZIPWrapped() const { return m_filesZIPWrapped; }
  void setFilesZIPWrapped(bool v) { m_filesZIPWrapped = v; }
  bool getCompressZIPFiles() const { return m_compressZIPFiles; }
  void setCompressZIPFiles(bool v) { m_compressZIPFiles = v; }
  bool getEncryptZIPFiles() const { return m_encryptZIPFiles; }
  void setEncryptZIPFiles(bool v) { m_encryptZIPFiles = v; }
  bool operator==(const CFileCopyStorageParams& o) const;
  bool operator!=(const CFileCopyStorageParams& o) const { return !(*this == o); }

  static basq::String getParamFileName() { return "params"; }
  static basq::String getFallbackFolderName() { return "fallback"; }
  // Storages made before the parameters file: 247 characters, control
  // characters but tab and the ten characters Windows refuses escaped.
  static basq::P<CFileCopyStorageParams> getLegacyParams();
  // Reads "params" (a second try after a first failure); the error of the
  // first try is thrown.
  static basq::P<CFileCopyStorageParams> loadWithoutLegacyFallback(basq::IFileSystem* fs, const basq::CURI& folder);
  // The legacy parameters when there is no parameters file.
  static basq::P<CFileCopyStorageParams> loadWithLegacyFallback(basq::IFileSystem* fs, const basq::CURI& folder);
  // "params", then its copy in "fallback".
  void store(basq::IFileSystem* fs, const basq::CURI& folder) const;

 private:
  int32_t m_maxNameLength = -1;
  basq::String m_charsToEscape;
  bool m_filesZIPWrapped = false, m_compressZIPFiles = false, m_encryptZIPFiles = false;
};

class CFileCopyStorage {
 public:
  CFileCopyStorage() = delete;

  // Makes the folder, its parameters and its data folder for the format;
  // refuses compression or encryption for "fileCopy" (before anything is
  // made) and existing parameters that differ.
  static void ensureStorageFolderInitialized(basq::IFileSystem* fs, const basq::CURI& folder, BackupFormat format,
                                             bool compress, bool encrypt);
  static void storeBackupPlanInStorageFolder(basq::IFileSystem* fs, const basq::CURI& folder,
                                             const IBackupPlan* plan);
  // Null without "__plan__" unless mustExist (then CSerializeError finding
  // "backupplan"); an image plan there is a CCastError.
  static basq::P<IBackupPlan> loadBackupPlanFromStorageFolder(basq::IFileSystem* fs, const basq::CURI& folder,
                                                              bool warn, bool mustExist);
};

}  // namespace strx
