#pragma once
// The status client of one restore run: connected to the restore thread's
// endpoint from construction on, it gathers the thread's statuses, learns
// how the restore ended and turns an error answer into an error of its
// own; it can abort the restore. Its owner polls work until isFinished.
// No lock of its own: the owner serializes the calls.

#include <cstdint>

#include "basq/Error.h"
#include "basq/IPC.h"
#include "strx/RestoreMessages.h"

namespace strx {

class CRestoreClient : public basq::CBase {
 public:
  // Connects at once; the base library's error when it cannot.
  explicit CRestoreClient(const basq::CIPCAddress& address);
  explicit CRestoreClient(basq::IConnection* connection);

  // Reads what has arrived without waiting for more; pauses 250 ms when
  // nothing had. An error once thrown is thrown by every later call.
  void work();
  // Asks the thread to end; its answer is the "ended" message.
  void abort();

  bool isFinished() const { return m_finished; }
  bool getAborted() const { return m_aborted; }
  int32_t getErrorCount() const { return m_errorCount; }
  double getProgress() const { return m_progress; }
  const CRestoreStateInfo& getStateInfo() const { return m_stateInfo; }
  basq::IConnection* getConnection() const { return m_connection.get(); }

 private:
  void readMessages();

  basq::P<basq::IConnection> m_connection;
  bool m_aborted = false;
  int32_t m_errorCount = 0;
  double m_progress = -1.0;
  CRestoreStateInfo m_stateInfo;
  basq::P<basq::CError> m_error;
  bool m_finished = false;
};

}  // namespace strx
