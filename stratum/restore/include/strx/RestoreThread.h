#pragma once
// One restore on a thread of its own. It serves an endpoint of its own to
// which one status client connects (strx/RestoreClient.h); it tells that
// client how far it got and how it ended, or sends the error that ended it,
// and takes its abort. The work is the restorer's that the subclass makes;
// the thread calls it step by step and writes the restore log
// ("restoreLog.txt") into the restore's control folder.

#include <cstdint>

#include "basq/Path.h"
#include "basq/String.h"
#include "strx/AsyncActionThread.h"
#include "strx/RestoreLog.h"
#include "strx/Restorer.h"
#include "strx/StorageInterfaces.h"

namespace strx {

class CRestoreThreadBase : public CAsyncActionThread {
 public:
  using WindowsPath = basq::TPathImpl<basq::CWindowsPathTraits>;

  // An empty suffix is replaced by a generated one. Only admittedUID (and
  // root) may connect: by default the process's own user.
  CRestoreThreadBase(IBackupChest* chest, const WindowsPath& controlFolder, const basq::String& controlServerNameSuffix,
                     int64_t admittedUID = -1);
  ~CRestoreThreadBase() override;

  // "restore_" and the suffix.
  static basq::String makeControlServerAddress(const basq::String& suffix);
  // A random number and the time in microseconds: unique even for two
  // restores started in the same microsecond.
  static basq::String generateControlServerNameSuffix();

  // What a test shortens; the product waits a minute for its client.
  static constexpr int64_t kClientWaitMillis = 60000;

 protected:
  void runImpl() override;
  bool doHandleMessage(CBackupMessage* message) override;
  virtual basq::P<IRestorer> createRestorer(CRestoreLogWriter* log) = 0;

  const basq::P<IBackupChest>& getChest() const { return m_chest; }
  const WindowsPath& getControlFolder() const { return m_controlFolder; }

 private:
  void restore();

  basq::P<IBackupChest> m_chest;
  WindowsPath m_controlFolder;
};

}  // namespace strx
