#pragma once
// The client of one run-command thread: it follows the run's progress,
// answers (or declines) its questions, may abort it, and ends with the
// exit code, the aborted flag and the command's output. A failure is kept
// and thrown again by every later work call.
//
// No lock: one thread calls work and waitFinished, and the listener is
// called from inside them.

#include "basq/Error.h"
#include "basq/IPC.h"
#include "strx/RunCommandMessages.h"
#include "strx/StorageMessages.h"

namespace strx {

class CRunCommandClient : public basq::CBase {
 public:
  class IListener : public virtual basq::IBase {
   public:
    // False: abort the command.
    virtual bool onProgress(double& progress) = 0;
    virtual void onEnded(bool aborted, int32_t exitCode) = 0;
  };

  // Connects at once; the connection's error when it cannot. The kept
  // object lives as long as the client.
  CRunCommandClient(const basq::CIPCAddress& address, IListener* listener, basq::IBase* kept = nullptr);
  CRunCommandClient(basq::IConnection* connection, IListener* listener, basq::IBase* kept = nullptr);

  // Null for a command type without a client here.
  static basq::P<CRunCommandClient> createFromMessage(const CBackupMessage_RunCommandResponse& response,
                                                      IListener* listener, basq::IBase* kept = nullptr);

  // Handles what has arrived; throws on failure.
  void work();
  // -1: no limit. False when the time ran out first.
  bool waitFinished(int32_t timeoutMillis);
  void abort();

  bool getAborted() const { return m_aborted; }
  bool getUserAborted() const { return m_userAborted; }
  int32_t getExitCode() const { return m_exitCode; }
  double getProgress() const { return m_progress; }
  bool isFinished() const { return m_finished; }
  basq::String getResultDataString() const { return m_resultData; }
  basq::P<basq::CError> getError() const { return m_error; }

 protected:
  IListener* getListener() const { return m_listener; }
  void sendIPCMessage(const CBackupMessage& message);
  virtual void onCommandProgress();
  virtual void onCommandEnded(const CBackupMessage_RunCommandEnded& message);
  // True when it was handled.
  virtual bool handleCommandQuestion(const CBackupMessage_RunCommandQuestion* question);
  // True: work throws the error.
  virtual bool onCommandError(const CBackupMessage_ErrorResponse* response);

  int32_t m_exitCode = -1;
  basq::String m_resultData;

 private:
  void construct(basq::IConnection* connection);
  void doAbort();
  void handle(CBackupMessage& message);

  bool m_aborted = false;
  bool m_userAborted = false;
  double m_progress = -1.0;
  bool m_finished = false;
  basq::P<basq::IConnection> m_connection;
  basq::P<basq::CError> m_error;
  IListener* m_listener;  // not owned
  basq::P<basq::IBase> m_kept;
};

}  // namespace strx
