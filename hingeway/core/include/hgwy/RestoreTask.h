#pragma once
// RestoreTask: follows a restore that runs elsewhere (in the backup
// service or on a restore thread) through its restore client; each poll
// is one exchange of messages. It reports the end, an aborted run or one
// with errors as "restoreHadErrors", and the restore log of its temporary
// control folder as dated texts in the user's words. Dropping it aborts
// the restore; its temporary folder goes with it.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "basq/Base.h"
#include "basq/String.h"
#include "basq/TempFile.h"
#include "hgwy/LongTask.h"

namespace strx {
class CRestoreClient;
}

namespace hgwy {

class RestoreTask : public LongTask {
 public:
  // makeResultJson, when given, makes the result JSON once, on the first
  // getResultJson.
  RestoreTask(strx::CRestoreClient* client, basq::CTempFolder* tempFolder,
              std::function<std::string()> makeResultJson = nullptr);
  ~RestoreTask() override;

  void updateCachedStatusInfo() override;
  double getProgress() override;
  bool isFinished() override;
  std::shared_ptr<ApiCoreError> getError() override;
  std::string getResultJson() override;
  // The restore log; without one, the error's text (none without an error).
  std::vector<std::shared_ptr<Ziza::LogEntry>> getErrorLog() override;

  // For the API program: the client's live values.
  void abort();
  bool getAborted() const;
  int32_t getErrorCount() const;
  basq::String getCurrItem() const;
  int64_t getCurrItemSize() const;
  int64_t getCurrItemSizeDone() const;
  int64_t getOverallSize() const;
  int64_t getOverallSizeDone() const;

 private:
  basq::P<strx::CRestoreClient> m_client;
  basq::P<basq::CTempFolder> m_tempFolder;
  std::function<std::string()> m_makeResultJson;
  bool m_resultJsonDone = false;
  std::string m_resultJson;
};

}  // namespace hgwy
