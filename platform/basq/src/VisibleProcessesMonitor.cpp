#include "basq/VisibleProcessesMonitor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "basq/ProcFile.h"
#include "basq/Log.h"
#include "basq/Thread.h"

namespace basq {

TBuffer<unsigned char> encodeVisibleProcesses(const std::vector<CVisibleProcessInfo>& list) {
  P<CBufferStream> buf(new CBufferStream);
  CDataOutStream out(buf.get());
  out.writeUInt32(static_cast<uint32_t>(list.size()));
  for (const auto& p : list) {
    out.writeInt64(p.pid);
    out.writeString(p.name);
    out.writeInt64(p.startTime.toMicros());
    out.writeBool(p.fullScreen);
  }
  return buf->getBuffer();
}

std::vector<CVisibleProcessInfo> decodeVisibleProcesses(const TBuffer<unsigned char>& data) {
  P<CBufferStream> buf(new CBufferStream);
  buf->write(data.getData(), static_cast<int64_t>(data.getUsed()));
  buf->seek(0);
  CDataInStream in(buf.get());
  uint32_t n = in.readUInt32();
  // Each entry takes at least 21 bytes: a count beyond that is damage.
  in.requireRemaining(static_cast<int64_t>(n) * 21);
  std::vector<CVisibleProcessInfo> list;
  for (uint32_t i = 0; i < n; ++i) {
    CVisibleProcessInfo p;
    p.pid = in.readInt64();
    p.name = in.readString();
    p.startTime = CTime::fromMicros(in.readInt64());
    p.fullScreen = in.readBool();
    list.push_back(p);
  }
  return list;
}

namespace {

// The owner of a process, -1 when it is gone.
int64_t ownerOfProcess(int64_t pid) {
  struct stat st {};
  if (pid <= 0 || ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) return -1;
  return st.st_uid;
}

}  // namespace

class CVisibleProcessesMonitor_Server::CSession : public CThread {
 public:
  CSession(IConnection* c, int64_t idleMillis)
      : CThread(String("basq.visibleProcesses.session"), nullptr, false), m_c(c), m_idleMillis(idleMillis) {}
  int64_t getPeerUID() const { return m_c->getPeerUID(); }
  std::vector<CVisibleProcessInfo> latest() {
    std::lock_guard lock(m_mutex);
    return m_latest;
  }
  void end() {
    signalStop();
    m_c->close();
  }

 protected:
  void runImpl() override {
    try {
      while (checkContinue()) {
        if (!m_c->getInStream()->waitReadable(CTimeSpan::fromMillis(m_idleMillis))) {
          logDebug("Visible processes: dropping a silent client (uid " + toString(getPeerUID()) + ")");
          break;
        }
        TBuffer<unsigned char> msg = readFramedMessage(*m_c->getInStream(), 1u << 20);
        auto list = decodeVisibleProcesses(msg);
        // A user speaks for their own processes only.
        const int64_t uid = getPeerUID();
        if (uid != 0)
          list.erase(std::remove_if(list.begin(), list.end(),
                                    [&](const CVisibleProcessInfo& p) { return ownerOfProcess(p.pid) != uid; }),
                     list.end());
        std::lock_guard lock(m_mutex);
        m_latest = std::move(list);
      }
    } catch (const CError& e) {
      // The client went away or sent something else: its report ends.
      logDebug("Visible processes client ended: " + e.getMessage());
    }
    m_c->close();
    std::lock_guard lock(m_mutex);
    m_latest.clear();
  }

 private:
  std::mutex m_mutex;
  P<IConnection> m_c;
  int64_t m_idleMillis;
  std::vector<CVisibleProcessInfo> m_latest;
};

class CVisibleProcessesMonitor_Server::CHandler : public CBase, public CIPCServer::IConnectHandler {
 public:
  explicit CHandler(CVisibleProcessesMonitor_Server* owner) : m_owner(owner) {}
  void onIPCConnect(IConnection* c) override {
    std::lock_guard lock(m_owner->m_mutex);
    auto& v = m_owner->m_sessions;
    v.erase(std::remove_if(v.begin(), v.end(), [](const P<CSession>& x) { return x->hasFinished(); }), v.end());
    const int64_t uid = c->getPeerUID();
    const auto held = std::count_if(v.begin(), v.end(), [&](const P<CSession>& x) { return x->getPeerUID() == uid; });
    if (held >= m_owner->m_limits.maxConnectionsPerUID) {
      logWarning("Visible processes: uid " + toString(uid) + " holds " + toString(int64_t(held)) +
                 " connections already; closing another");
      c->close();
      return;
    }
    P<CSession> s(new CSession(c, m_owner->m_limits.idleTimeoutMillis));
    s->start();
    v.push_back(s);
  }
  CVisibleProcessesMonitor_Server* m_owner;  // the server stops before its owner goes
};

CVisibleProcessesMonitor_Server::CVisibleProcessesMonitor_Server(const CIPCAddress& address,
                                                                 const CIPCSessionLimits& limits)
    : m_limits(limits) {
  m_server = new CIPCServer(address, new CHandler(this));
}

CVisibleProcessesMonitor_Server::~CVisibleProcessesMonitor_Server() {
  m_server->stop();
  std::lock_guard lock(m_mutex);
  for (auto& s : m_sessions) s->end();
}

std::vector<CVisibleProcessInfo> CVisibleProcessesMonitor_Server::getVisibleProcesses() {
  std::vector<P<CSession>> sessions;
  {
    std::lock_guard lock(m_mutex);
    sessions = m_sessions;
  }
  std::vector<CVisibleProcessInfo> all;
  for (auto& s : sessions) {
    auto l = s->latest();
    all.insert(all.end(), l.begin(), l.end());
  }
  return all;
}

std::vector<CVisibleProcessInfo> CVisibleProcessesMonitor_Client::collectVisibleProcesses() {
  std::vector<CVisibleProcessInfo> list;
  uid_t me = ::getuid();
  long ticks = ::sysconf(_SC_CLK_TCK);
  double bootSeconds = 0;
  {
    std::ifstream stat("/proc/stat");
    std::string key;
    while (stat >> key)
      if (key == "btime") {
        stat >> bootSeconds;
        break;
      }
  }
  std::error_code ec;
  // Processes end during the walk, and a step over a gone one fails with
  // ESRCH: the steps take the error code, so the list is cut short, never thrown.
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::filesystem::directory_entry& e = *it;
    std::string pid = e.path().filename().string();
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), ::isdigit)) continue;
    struct stat st {};
    if (::stat(e.path().c_str(), &st) != 0 || st.st_uid != me) continue;
    const std::string text = detail::readProcessFile((e.path() / "stat").string());
    size_t open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::vector<std::string> fields;
    for (std::string x; rest >> x;) fields.push_back(x);
    // After the name: state(0) ppid(1) pgrp(2) session(3) tty_nr(4) ... starttime(19)
    if (fields.size() < 20 || fields[4] == "0") continue;
    CVisibleProcessInfo p;
    p.pid = std::stoll(pid);
    p.name = String(text.substr(open + 1, close - open - 1));
    double start = bootSeconds + std::stod(fields[19]) / static_cast<double>(ticks > 0 ? ticks : 100);
    p.startTime = CTime::fromMicros(static_cast<int64_t>(start * 1e6));
    list.push_back(p);
  }
  return list;
}

class CVisibleProcessesMonitor_Client::CReportThread : public CThread {
 public:
  CReportThread(const CIPCAddress& a, int64_t interval)
      : CThread(String("basq.visibleProcesses.client"), nullptr, false), m_address(a), m_interval(interval) {}

 protected:
  void runImpl() override {
    P<CIPCClientConnection> c;
    do {
      try {
        if (!c) c = CIPCClientConnection::connectIfServerAvailable(m_address);
        if (c) {
          TBuffer<unsigned char> msg = encodeVisibleProcesses(collectVisibleProcesses());
          writeFramedMessage(*c->getOutStream(), msg.getData(), static_cast<uint32_t>(msg.getUsed()));
        }
      } catch (const CError& e) {
        logDebug("Visible processes report failed: " + e.getMessage());
        c = nullptr;
      }
    } while (sleepInterruptible(m_interval));
  }

 private:
  CIPCAddress m_address;
  int64_t m_interval;
};

CVisibleProcessesMonitor_Client::CVisibleProcessesMonitor_Client(const CIPCAddress& address, int64_t intervalMillis)
    : m_thread(new CReportThread(address, intervalMillis)) {
  m_thread->start();
}

CVisibleProcessesMonitor_Client::~CVisibleProcessesMonitor_Client() { m_thread->stop(true); }

}  // namespace basq
