#pragma once
// The progress of a backup or a verification, as the status servers and the
// verifiers hand it out.

#include <cstdint>

#include "basq/Base.h"
#include "basq/Stream.h"
#include "basq/String.h"
#include "basq/Time.h"

namespace strx {

class CBackupStatus : public basq::CBase {
 public:
  enum Action : int32_t { idle = 0, preparing = 1, working = 2, finalizing = 3, verifying = 4 };

  CBackupStatus() = default;
  CBackupStatus(const CBackupStatus&) = default;
  CBackupStatus& operator=(const CBackupStatus&) = default;
  ~CBackupStatus() override = default;

  Action getAction() const { return m_action; }
  void setAction(Action action) { m_action = action; }
  // A fraction; -1 when there is no figure.
  double getProgress() const { return m_progress; }
  void setProgress(double progress) { m_progress = progress; }
  int64_t getFileSizeDone() const { return m_fileSizeDone; }
  void setFileSizeDone(int64_t v) { m_fileSizeDone = v; }
  int64_t getTotalFileSizeSum() const { return m_totalFileSizeSum; }
  void setTotalFileSizeSum(int64_t v) { m_totalFileSizeSum = v; }
  const basq::String& getCurrentItem() const { return m_currentItem; }
  void setCurrentItem(const basq::String& item) { m_currentItem = item; }
  int64_t getCurrentItemSize() const { return m_currentItemSize; }
  void setCurrentItemSize(int64_t v) { m_currentItemSize = v; }
  int64_t getCurrentItemDoneSize() const { return m_currentItemDoneSize; }
  void setCurrentItemDoneSize(int64_t v) { m_currentItemDoneSize = v; }
  basq::CTimeSpan getBackupRunElapsedTime() const { return m_elapsedTime; }
  void setBackupRunElapsedTime(basq::CTimeSpan t) { m_elapsedTime = t; }
  basq::CTimeSpan getBackupRunPrepareTime() const { return m_prepareTime; }
  void setBackupRunPrepareTime(basq::CTimeSpan t) { m_prepareTime = t; }

  // The current item and its sizes are left out: a change of them alone is
  // no change of the progress a watcher is told about.
  bool operator==(const CBackupStatus& o) const;

  // Version 2; another version is a CStreamFormatError (code 1).
  void store(basq::CDataOutStream& out) const;
  void load(basq::CDataInStream& in);

 private:
  Action m_action = idle;
  double m_progress = -1;
  int64_t m_fileSizeDone = -1;
  int64_t m_totalFileSizeSum = -1;
  basq::String m_currentItem;
  int64_t m_currentItemSize = -1;
  int64_t m_currentItemDoneSize = -1;
  basq::CTimeSpan m_elapsedTime;
  basq::CTimeSpan m_prepareTime;
};

}  // namespace strx
