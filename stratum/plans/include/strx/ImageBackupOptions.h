#pragma once
// The options of an image plan: format, compression of new full revisions
// and its versioning alternatives on top of the shared options.

#include "basq/Array.h"
#include "basq/String.h"
#include "strx/BackupOptionsBase.h"
#include "strx/EngineEnums.h"

namespace strx {

class CAppConfig;

class CImageBackupOptions : public CBackupOptionsBase {
 public:
  enum VersioningMode : int { desiredFull = 0, incrementalBetweenFull = 1, infiniteIncremental = 2 };
  // "desiredFull", "incrementalBetweenFull", "infiniteIncremental"; anything
  // else throws CInvalidArgError.
  static basq::String versioningModeToString(VersioningMode mode);
  static VersioningMode versioningModeFromString(const basq::String& text);

  class CVersioningOptions : public basq::CBase {
   public:
    CVersioningOptions() = default;
    CVersioningOptions(const CVersioningOptions&) = default;
    CVersioningOptions(CVersioningOptions&&) = default;
    CVersioningOptions& operator=(const CVersioningOptions&) = default;
    CVersioningOptions& operator=(CVersioningOptions&&) = default;
    ~CVersioningOptions() override = default;

    VersioningMode getMode() const { return m_mode; }
    void setMode(VersioningMode mode) { m_mode = mode; }
    int getMaxBackupsToKeep() const { return m_maxBackupsToKeep; }
    void setMaxBackupsToKeep(int v) { m_maxBackupsToKeep = v; }
    int getDesiredFullBackups() const { return m_desiredFullBackups; }
    bool getAllowToDeleteBackupBeforeCreatingNextOne() const { return m_allowToDeleteBackupBeforeCreatingNextOne; }

    // 28 backups kept; infinite incremental where the configuration (null:
    // the shared one) allows it, else two desired full backups.
    void initWithDefaultsForNewPlan(CAppConfig* config);
    // None of these touches the maximum backups to keep.
    void initDesiredFull(int count, bool allowToDeleteBackupBeforeCreatingNextOne);
    void initIncrementalBetweenFull(int count);
    void initInfiniteIncremental();

    // -1 means no limit. A desired-full setting that keeps fewer backups
    // than it wants full ones gives 0, never a negative count that would
    // read as no limit.
    int getMaxReverseIncrementalBackupsBeforeMostRecentFull() const;

    bool operator==(const CVersioningOptions& o) const;
    bool operator!=(const CVersioningOptions& o) const { return !(*this == o); }

   private:
    VersioningMode m_mode = desiredFull;
    int m_maxBackupsToKeep = 28;
    int m_desiredFullBackups = 2;
    int m_incrementalBackupsBetweenFullBackups = -1;
    bool m_allowToDeleteBackupBeforeCreatingNextOne = false;
  };

  CImageBackupOptions();
  CImageBackupOptions(const CImageBackupOptions&) = default;
  CImageBackupOptions(CImageBackupOptions&&) = default;
  CImageBackupOptions& operator=(const CImageBackupOptions&) = default;
  CImageBackupOptions& operator=(CImageBackupOptions&&) = default;
  ~CImageBackupOptions() override = default;

  // The shared defaults, then: compressed new full revisions, 28 reports
  // when the configuration (null: the shared one) enables reports, else 0,
  // no report mails, no verification or folder-change start, format 3 and
  // one versioning alternative with a new plan's defaults.
  void initWithDefaultsForNewPlan(CAppConfig* config) override;

  basq::TArray<CVersioningOptions>& getVersioningOptionAlternatives() { return m_versioningAlternatives; }
  const basq::TArray<CVersioningOptions>& getVersioningOptionAlternatives() const { return m_versioningAlternatives; }
  // Makes the given options the only alternative.
  void setVersioningOptions(const CVersioningOptions& options);
  // The last alternative that is not infinite incremental or that the
  // configuration allows; the first one whatever its mode.
  CVersioningOptions getActiveVersioningOptions() const;
  CVersioningOptions getActiveVersioningOptions(bool infiniteIncrementalEnabled) const;

  BackupFormat getFormat() const { return m_format; }
  void setFormat(BackupFormat v) { m_format = v; }
  bool getCompressNewFullRevisions() const { return m_compressNewFullRevisions; }
  void setCompressNewFullRevisions(bool v) { m_compressNewFullRevisions = v; }

  // The format takes no part.
  bool operator==(const CImageBackupOptions& o) const;
  bool operator!=(const CImageBackupOptions& o) const { return !(*this == o); }

 private:
  basq::TArray<CVersioningOptions> m_versioningAlternatives;
  BackupFormat m_format = backupFormatImage;
  bool m_compressNewFullRevisions = true;
};

}  // namespace strx
