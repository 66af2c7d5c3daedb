#include "strx/ImageBackupOptions.h"

#include <cmath>

#include "basq/Error.h"
#include "strx/AppConfig.h"

namespace strx {

namespace {
const char* const kModeTexts[] = {"desiredFull", "incrementalBetweenFull", "infiniteIncremental"};
}

basq::String CImageBackupOptions::versioningModeToString(VersioningMode mode) {
  if (mode < desiredFull || mode > infiniteIncremental)
    throw basq::CInvalidArgError("CImageBackupOptions::versioningModeToString",
                                 "Invalid versioning mode: " + basq::toString(static_cast<int>(mode)));
  return kModeTexts[mode];
}

CImageBackupOptions::VersioningMode CImageBackupOptions::versioningModeFromString(const basq::String& text) {
  for (int i = desiredFull; i <= infiniteIncremental; ++i)
    if (text == kModeTexts[i]) return static_cast<VersioningMode>(i);
  throw basq::CInvalidArgError("CImageBackupOptions::versioningModeFromString",
                               "Invalid versioning mode: '" + text + "'");
}

void CImageBackupOptions::CVersioningOptions::initWithDefaultsForNewPlan(CAppConfig* config) {
  const bool infinite =
      config ? config->getInfiniteIncrementalImageBackupEnabled() : CAppConfig::get()->getInfiniteIncrementalImageBackupEnabled();
  m_maxBackupsToKeep = 28;
  m_allowToDeleteBackupBeforeCreatingNextOne = false;
  m_incrementalBackupsBetweenFullBackups = -1;
  m_mode = infinite ? infiniteIncremental : desiredFull;
  m_desiredFullBackups = infinite ? -1 : 2;
}

void CImageBackupOptions::CVersioningOptions::initDesiredFull(int count, bool allowToDelete) {
  m_mode = desiredFull;
  m_desiredFullBackups = count;
  m_allowToDeleteBackupBeforeCreatingNextOne = allowToDelete;
  m_incrementalBackupsBetweenFullBackups = -1;
}

void CImageBackupOptions::CVersioningOptions::initIncrementalBetweenFull(int count) {
  m_mode = incrementalBetweenFull;
  m_desiredFullBackups = -1;
  m_allowToDeleteBackupBeforeCreatingNextOne = false;
  m_incrementalBackupsBetweenFullBackups = count;
}

void CImageBackupOptions::CVersioningOptions::initInfiniteIncremental() {
  m_mode = infiniteIncremental;
  m_desiredFullBackups = -1;
  m_incrementalBackupsBetweenFullBackups = -1;
  m_allowToDeleteBackupBeforeCreatingNextOne = false;
}

int CImageBackupOptions::CVersioningOptions::getMaxReverseIncrementalBackupsBeforeMostRecentFull() const {
  if (m_mode == infiniteIncremental) return -1;
  if (m_mode == incrementalBetweenFull) return m_incrementalBackupsBetweenFullBackups;
  const int m = m_maxBackupsToKeep;
  const int d = m_desiredFullBackups;
  // Fewer kept than full ones wanted gives -1, no bound: the backuper
  // refuses such options before a run.
  const double n = d > 1 ? std::ceil(double(m - d) / double(d - 1)) : double(m) - 1;
  return static_cast<int>(n);
}

bool CImageBackupOptions::CVersioningOptions::operator==(const CVersioningOptions& o) const {
  return m_maxBackupsToKeep == o.m_maxBackupsToKeep && m_mode == o.m_mode &&
         m_desiredFullBackups == o.m_desiredFullBackups &&
         m_allowToDeleteBackupBeforeCreatingNextOne == o.m_allowToDeleteBackupBeforeCreatingNextOne &&
         getMaxReverseIncrementalBackupsBeforeMostRecentFull() ==
             o.getMaxReverseIncrementalBackupsBeforeMostRecentFull();
}

CImageBackupOptions::CImageBackupOptions() {
  m_versioningAlternatives.add(CVersioningOptions());
  setAutoStartOnFolderChange(false);
}

void CImageBackupOptions::initWithDefaultsForNewPlan(CAppConfig* config) {
  CAppConfig* used = config ? config : CAppConfig::get().get();
  CBackupOptionsBase::initWithDefaultsForNewPlan(used);
  m_compressNewFullRevisions = true;
  setMaxReports(used->getBackupReportsEnabled() ? 28 : 0);
  setReportMailType(backupReportMailDisabled);
  setAutoVerifyAfterBackup(false);
  setAutoStartOnFolderChange(false);
  m_format = backupFormatImage;
  m_versioningAlternatives.clear();
  CVersioningOptions versioning;
  versioning.initWithDefaultsForNewPlan(used);
  m_versioningAlternatives.add(versioning);
}

void CImageBackupOptions::setVersioningOptions(const CVersioningOptions& options) {
  m_versioningAlternatives.clear();
  m_versioningAlternatives.add(options);
}

CImageBackupOptions::CVersioningOptions CImageBackupOptions::getActiveVersioningOptions() const {
  return getActiveVersioningOptions(CAppConfig::get()->getInfiniteIncrementalImageBackupEnabled());
}

CImageBackupOptions::CVersioningOptions CImageBackupOptions::getActiveVersioningOptions(
    bool infiniteIncrementalEnabled) const {
  for (size_t i = m_versioningAlternatives.size(); i-- > 0;) {
    const CVersioningOptions& v = m_versioningAlternatives[i];
    if (i == 0 || v.getMode() != infiniteIncremental || infiniteIncrementalEnabled) return v;
  }
  return CVersioningOptions();
}

bool CImageBackupOptions::operator==(const CImageBackupOptions& o) const {
  return CBackupOptionsBase::operator==(o) && m_compressNewFullRevisions == o.m_compressNewFullRevisions &&
         m_versioningAlternatives == o.m_versioningAlternatives;
}

}  // namespace strx
