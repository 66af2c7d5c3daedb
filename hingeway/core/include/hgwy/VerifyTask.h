#pragma once
// VerifyTask: verifies a plan's backup data with the engine's verifier for
// its format, step by step on its worker, and answers the problems found
// as translated texts (Ziza::VerifyResult, "errorList"); an aborted run
// answers those found so far. Problems are the result; the task fails only
// when the verification cannot run.

#include <cstdint>

#include "basq/Base.h"
#include "basq/FileSystemLogin.h"
#include "basq/Mutex.h"
#include "basq/URI.h"
#include "hgwy/LongTask.h"

namespace hgwy {

// Data-based backups and the image formats; file copies have no verifier.
bool isVerifiableBackupFormat(int32_t backupFormat);

class VerifyTask : public ThreadTask {
 public:
  // What the worker reads and writes, shared with the task so that it
  // outlives a dropped task.
  class State : public basq::CBase {
   public:
    State(const basq::CURI& storageUri, basq::CFileSystemLoginManager* loginManager, const basq::String& password,
          int32_t backupFormat)
        : storageUri(storageUri), loginManager(loginManager), password(password), backupFormat(backupFormat) {}
    const basq::CURI storageUri;
    const basq::P<basq::CFileSystemLoginManager> loginManager;
    const basq::String password;
    const int32_t backupFormat;  // strx::BackupFormat
    basq::CMutex mutex;
    double progress GUARDED_BY(mutex) = -1.0;
  };

  VerifyTask(const basq::CURI& storageUri, basq::CFileSystemLoginManager* loginManager, const basq::String& password,
             int32_t backupFormat);

  double getProgress() override;

 private:
  basq::P<State> m_state;
};

}  // namespace hgwy
