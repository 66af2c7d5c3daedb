#pragma once
// The statistics of one backup run.

#include <cstdint>

#include "basq/Arithmetic.h"
#include "basq/Base.h"
#include "basq/Props.h"
#include "basq/Stream.h"
#include "basq/Time.h"
#include "basq/XMLElement.h"
#include "strx/EngineEnums.h"
#include "strx/FileTypeValues.h"

namespace strx {

class CBackupStatistics : public basq::CBase {
 public:
  CBackupStatistics() = default;
  CBackupStatistics(const CBackupStatistics& o) = default;
  CBackupStatistics(CBackupStatistics&& o) = default;
  CBackupStatistics& operator=(const CBackupStatistics& o) = default;
  CBackupStatistics& operator=(CBackupStatistics&& o) = default;

  basq::CTime getStartTime() const { return m_startTime; }
  void setStartTime(basq::CTime t) { m_startTime = t; }
  basq::CTime getEndTime() const { return m_endTime; }
  void setEndTime(basq::CTime t) { m_endTime = t; }
  BackupType getBackupType() const { return m_backupType; }
  void setBackupType(BackupType t) { m_backupType = t; }
  int64_t getProcessedFileMainDataSize() const { return m_processedFileMainDataSize; }
  void setProcessedFileMainDataSize(int64_t v) { m_processedFileMainDataSize = v; }

  CFileTypeValues& getProcessedCountValues() { return m_processedCount; }
  const CFileTypeValues& getProcessedCountValues() const { return m_processedCount; }
  CFileTypeValues& getChangedCountValues() { return m_changedCount; }
  const CFileTypeValues& getChangedCountValues() const { return m_changedCount; }
  CFileTypeValues& getChangedFullSizeValues() { return m_changedFullSize; }
  const CFileTypeValues& getChangedFullSizeValues() const { return m_changedFullSize; }
  CFileTypeValues& getChangedDiffSizeValues() { return m_changedDiffSize; }
  const CFileTypeValues& getChangedDiffSizeValues() const { return m_changedDiffSize; }
  CFileTypeValues& getDeletedCountValues() { return m_deletedCount; }
  const CFileTypeValues& getDeletedCountValues() const { return m_deletedCount; }

  basq::CTimeSpan getRunTime() const { return m_runTime; }
  void setRunTime(basq::CTimeSpan t) { m_runTime = t; }
  basq::CTimeSpan getPrepareTime() const { return m_prepareTime; }
  void setPrepareTime(basq::CTimeSpan t) { m_prepareTime = t; }

  int64_t getHardLinkCount() const { return m_hardLinkCount; }
  void setHardLinkCount(int64_t v) { m_hardLinkCount = v; }
  void addHardLinkCount(int64_t v) { m_hardLinkCount = basq::saturatingAdd(m_hardLinkCount, v); }
  int64_t getErrorCount() const { return m_errorCount; }
  void setErrorCount(int64_t v) { m_errorCount = v; }
  void addErrorCount(int64_t v) { m_errorCount = basq::saturatingAdd(m_errorCount, v); }
  int64_t getImageBackupVolumeSizeSum() const { return m_imageVolumeSizeSum; }
  void setImageBackupVolumeSizeSum(int64_t v) { m_imageVolumeSizeSum = v; }
  void addImageBackupVolumeSizeSum(int64_t v) { m_imageVolumeSizeSum = basq::saturatingAdd(m_imageVolumeSizeSum, v); }
  int64_t getImageBackupPayloadSourceSize() const { return m_imagePayloadSourceSize; }
  void setImageBackupPayloadSourceSize(int64_t v) { m_imagePayloadSourceSize = v; }
  void addImageBackupPayloadSourceSize(int64_t v) { m_imagePayloadSourceSize = basq::saturatingAdd(m_imagePayloadSourceSize, v); }
  int64_t getImageBackupPayloadDestSize() const { return m_imagePayloadDestSize; }
  void setImageBackupPayloadDestSize(int64_t v) { m_imagePayloadDestSize = v; }
  void addImageBackupPayloadDestSize(int64_t v) { m_imagePayloadDestSize = basq::saturatingAdd(m_imagePayloadDestSize, v); }
  int64_t getImageBackupOverheadSize() const { return m_imageOverheadSize; }
  void setImageBackupOverheadSize(int64_t v) { m_imageOverheadSize = v; }
  void addImageBackupOverheadSize(int64_t v) { m_imageOverheadSize = basq::saturatingAdd(m_imageOverheadSize, v); }

  // Adds sizes, counters and durations; times and backup type stay.
  CBackupStatistics& operator+=(const CBackupStatistics& o);
  bool operator==(const CBackupStatistics& o) const;
  bool operator!=(const CBackupStatistics& o) const { return !(*this == o); }

  void load(basq::CDataInStream& in);
  // The oldest version that holds every value set.
  void store(basq::CDataOutStream& out) const;
  basq::P<basq::CXMLElement> toXMLElement() const;
  basq::CProps toAnalyticsValueMapElement(bool full) const;

 private:
  basq::CTime m_startTime;
  basq::CTime m_endTime;
  BackupType m_backupType = backupTypeFileBased;
  int64_t m_processedFileMainDataSize = 0;
  CFileTypeValues m_processedCount;
  CFileTypeValues m_changedCount;
  CFileTypeValues m_changedFullSize;
  CFileTypeValues m_changedDiffSize;
  CFileTypeValues m_deletedCount;
  basq::CTimeSpan m_runTime;
  basq::CTimeSpan m_prepareTime;
  int64_t m_hardLinkCount = 0;
  int64_t m_errorCount = 0;
  int64_t m_imageVolumeSizeSum = 0;
  int64_t m_imagePayloadSourceSize = 0;
  int64_t m_imagePayloadDestSize = 0;
  int64_t m_imageOverheadSize = 0;
};

}  // namespace strx
