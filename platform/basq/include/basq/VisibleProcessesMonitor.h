#pragma once
// Which processes users are looking at. Each user session runs a client
// that reports its interactive processes (those with a terminal) every few
// seconds to the server, which the service's stealth logic asks. Any local
// user may connect: the server takes from each report only the processes
// of the user who sent it (root's reports are taken whole), bounds the
// connections of each uid and drops silent ones.

#include <map>
#include <mutex>
#include <vector>

#include "basq/IPC.h"
#include "basq/Stealth.h"

namespace basq {

class CThread;

class CVisibleProcessesMonitor_Server : public CBase, public virtual IVisibleProcessesMonitor {
 public:
  explicit CVisibleProcessesMonitor_Server(const CIPCAddress& address,
                                           const CIPCSessionLimits& limits = CIPCSessionLimits());
  ~CVisibleProcessesMonitor_Server() override;
  // The latest reports of every connected client, together.
  std::vector<CVisibleProcessInfo> getVisibleProcesses() override;

 private:
  class CHandler;
  class CSession;
  CIPCSessionLimits m_limits;
  std::mutex m_mutex;
  std::vector<P<CSession>> m_sessions;
  P<CIPCServer> m_server;
};

class CVisibleProcessesMonitor_Client : public CBase {
 public:
  // Reports until destroyed; while no server listens it tries again at
  // each interval, never blocking the caller.
  explicit CVisibleProcessesMonitor_Client(const CIPCAddress& address, int64_t intervalMillis = 2000);
  ~CVisibleProcessesMonitor_Client() override;

  // This session's interactive processes as reported.
  static std::vector<CVisibleProcessInfo> collectVisibleProcesses();

 private:
  class CReportThread;
  P<CReportThread> m_thread;
};

// The report's wire form: uint32 count, then per process int64 pid,
// string name, int64 start time (microseconds), bool full screen.
TBuffer<unsigned char> encodeVisibleProcesses(const std::vector<CVisibleProcessInfo>& list);
std::vector<CVisibleProcessInfo> decodeVisibleProcesses(const TBuffer<unsigned char>& data);

}  // namespace basq
