#pragma once
// How other processes command the backup service. Every command opens a
// connection of its own to the service's control address, sends one
// message, reads one answer and closes it again; an error answer comes
// back as CServerError. Pausing the service and keeping its automatic
// pausing off are held, not sent: a connection to the "pause" or
// "disableStealth" address lasts as long as the pause or the switch-off.
//
// A controller takes no lock: the held connections are used from one
// thread at a time.

#include <memory>

#include "basq/Array.h"
#include "basq/Error.h"
#include "basq/FileSystem.h"
#include "basq/IPC.h"
#include "basq/Path.h"
#include "basq/Props.h"
#include "basq/URI.h"
#include "strx/BackupMessage.h"
#include "strx/BackupDaemonController.h"
#include "strx/BackupStarter.h"
#include "strx/CheckLoginMessages.h"
#include "strx/ServiceConfiguration.h"

namespace strx {

// The service's control address could not be reached, or the connection
// failed while a command was on it.
class CBackupDaemonConnectionError : public basq::CError {
 public:
  explicit CBackupDaemonConnectionError(const basq::CError* cause = nullptr);
};

// The service refused to start a backup; the code is the activation result.
class CStartBackupError : public basq::CError {
 public:
  CStartBackupError(BackupActivateResult result, const basq::CProps& props = basq::CProps(),
                    const basq::CError* cause = nullptr);
  static const char* errorCodeDomain() { return "startBackup"; }
  static basq::String getTextFromCode(BackupActivateResult result);
  BASQ_ERROR_CLONE(CStartBackupError)
};


class CBackupDaemonControllerBase : public basq::CBase, public virtual IBackupDaemonController {
 public:
  explicit CBackupDaemonControllerBase(const CConfiguration* configuration);
  ~CBackupDaemonControllerBase() override;

  void reloadAllPlans() override;
  bool isBackupPlanActivated(const basq::String& planID) override;
  // Makes the destination folder (through fileSystem, with the caller's
  // rights) once the service has taken the connection: a restore that fails
  // for want of the service leaves nothing behind.
  basq::P<CRestoreClient> restoreBackup(IBackupLocation* location, const WindowsPath& controlFolder,
                                        basq::IFileSystem* fileSystem, const basq::CURI& destination,
                                        const basq::CProps& destinationLoginInfo, CBackupItem* selectionBaseItem,
                                        bool restorePermissions, basq::CTime ignoreStartTime) override;
  // The service answers an error (CServerError) rather than false.
  bool shouldStart(const basq::String& planID, basq::CTime refTime) override;
  void startBackup(const basq::String& planID) override;
  void startBackupsAndShutDown(const basq::TArray<basq::String>& planIDs) override;
  // Asks only while isDaemonOk; otherwise empty and false.
  const basq::TArray<basq::String> getPendingBatchModeBackups(bool& shutdownAfterAll) override;
  void abortBackup(const basq::String& planID) override;
  void abortShutDownBackup() override;
  // A repeated pause holds the new connection before it lets the old go.
  void pause() override;
  void unpause() override;
  void stopBackupIfNecessary() override;
  void disableStealth() override;
  void reenableStealth() override;
  basq::PC<CStorageSystemInfo> queryStorageSystemInfo() override;
  basq::P<CBackupDaemonAsyncCheckLogin> startAsyncCheckLogin(WindowsPath netPath, basq::String userName,
                                                             basq::String password) override;
  void updatePlan(const basq::String& planID, bool shutdownAfterBackup) override;

  // The plan ID the service's scheduler takes as the end of
  // backup-and-shutdown mode.
  static const char* backupAndShutDownTaskID() { return "BackupAndShutDownTask"; }

 protected:
  const CConfiguration* getConfiguration() const { return m_configuration.get(); }
  // Errors: CBackupDaemonConnectionError with the connection's error as
  // cause, once the retry hook declines.
  basq::P<basq::IConnection> newConnection();
  basq::P<basq::IConnection> open(std::unique_ptr<basq::CDataOutStream>& out);
  basq::P<basq::IConnection> open(std::unique_ptr<basq::CDataOutStream>& out, std::unique_ptr<basq::CDataInStream>& in);
  // Never null; an error answer is thrown as CServerError.
  basq::P<CBackupMessage> sendMessageReceiveResponse(const CBackupMessage& message);
  void sendMessageExpectOKResponse(const CBackupMessage& message);
  void reloadPlan(const basq::String& planID);
  // "backupplan-" + ID + ".xml" in the service plan folder, which is made
  // when missing.
  WindowsPath getActiveBackupPlanPath(const basq::String& planID);
  WindowsPath getActiveBackupPlanPath(const IBackupPlanBase* plan);
  // True: try to connect again at once. This class never retries.
  virtual bool handleNewDaemonConnectionError(const basq::CError& error, int attempt);

 private:
  template <class M>
  basq::P<M> sendMessageReceive(const CBackupMessage& message, const char* expected);

  basq::PC<CConfiguration> m_configuration;
  basq::P<basq::IConnection> m_pauseConnection;
  basq::P<basq::IConnection> m_stealthDisableConnection;
};

// The client of one network login check running in the service, connected
// to the check thread's endpoint from construction to destruction.
class CBackupDaemonAsyncCheckLogin : public basq::CBase {
 public:
  // Connects at once; the base library's error when it cannot.
  explicit CBackupDaemonAsyncCheckLogin(const basq::CIPCAddress& address);
  ~CBackupDaemonAsyncCheckLogin() override;

  // Always true once the thread answers: it reads requests only after the
  // check has ended.
  bool waitFinished(int timeout);
  // The thread ends after answering.
  wirekit::WinNetCheckLoginResult waitAndReturnResult();
  // A thread that has already ended is ignored; a failed check's error is
  // thrown as CServerError.
  void cancel();

 protected:
  basq::P<CBackupMessage> sendMessageReceiveResponse(const CBackupMessage& message);

 private:
  basq::P<basq::IConnection> m_connection;
};

}  // namespace strx
