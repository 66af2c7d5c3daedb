#include "strx/AutoShutDown.h"

#include "basq/Error.h"
#include "basq/Log.h"
#include "basq/Registry.h"
#include "basq/SystemManager.h"
#include "strx/AppConfig.h"

namespace strx {

namespace {

basq::String joined(const basq::TArray<basq::String>& names) {
  return basq::String::join(std::vector<basq::String>(names.begin(), names.end()), u",");
}

// Where the registry keeps the settings of this application, the user's
// key first and then the machine's.
bool readSetting(const basq::String& name, basq::String& value) {
  const basq::P<CAppConfig>& config = CAppConfig::get();
  const basq::String path = u"Software\\" + config->getVendorIDForPaths() + u"\\" + config->getIDForPaths();
  for (basq::CRegistryKey::Hive hive : {basq::CRegistryKey::hiveCurrentUser, basq::CRegistryKey::hiveLocalMachine}) {
    if (!basq::CRegistryKey::keyExists(hive, path)) continue;
    basq::CRegistryKey key(hive, path);
    if (key.tryGetStringValue(name, value)) return true;
  }
  return false;
}

}  // namespace

// --- system calls

CAutoShutDown::CDefaultSys::CDefaultSys() {
  try {
    basq::String value;
    if (readSetting(u"strx.shutdown.ignoreUsers", value)) {
      for (const basq::String& piece : value.split(u',')) {
        const basq::String name = piece.trim().toLower();
        if (!name.isEmpty()) m_ignore.add(name);
      }
    }
  } catch (const basq::CError& e) {
    basq::logError(e, u"Error loading user names to ignore in CAutoShutdown::CDefaultSys constructor. Ignoring.");
  }
  if (m_ignore.isEmpty())
    basq::logInfo(u"Autoshutdown ignoring no users");
  else
    basq::logInfo(u"Autoshutdown ignoring users: " + joined(m_ignore));
}

void CAutoShutDown::CDefaultSys::getLoggedOnUserNames(basq::TArray<basq::String>& names) {
  std::vector<basq::String> all;
  basq::CSystemManager::get().getLoggedOnUserNames(all);
  for (const basq::String& n : all) names.add(n);
  for (size_t i = names.size(); i-- > 0;)
    if (m_ignore.contains(names[i].toLower())) names.removeAt(i);
}

void CAutoShutDown::CDefaultSys::doShutDown(int delaySeconds, const basq::String& message) {
  basq::CSystemManager::get().scheduleForcedShutdownWithUserNotification(delaySeconds, message);
}

// --- users query

CAutoShutDown::LoggedOnUsersFuture::LoggedOnUsersFuture(ISys* sys) : m_sys(sys) { start(); }

CAutoShutDown::LoggedOnUsersFuture::~LoggedOnUsersFuture() {
  if (m_query.valid()) m_query.wait();
}

void CAutoShutDown::LoggedOnUsersFuture::start() {
  if (m_query.valid()) m_query.wait();
  basq::P<ISys> sys = m_sys;
  m_taken = false;
  m_query = std::async(std::launch::async, [sys] {
    Answer answer;
    if (!sys) return answer;
    try {
      sys->getLoggedOnUserNames(answer.names);
    } catch (const std::exception& e) {
      basq::logWarning(e, u"Error during automatic shutdown in LoggedOnUsersFuture");
      answer.failed = true;
    } catch (...) {
      basq::logWarning(u"Unknown error during automatic shutdown in LoggedOnUsersFuture");
      answer.failed = true;
    }
    return answer;
  });
}

bool CAutoShutDown::LoggedOnUsersFuture::waitFinished(int64_t timeoutMillis) {
  if (m_taken) return true;
  try {
    return m_query.valid() && m_query.wait_for(std::chrono::milliseconds(timeoutMillis)) == std::future_status::ready;
  } catch (const std::exception&) {
    return false;
  }
}

basq::TArray<basq::String> CAutoShutDown::LoggedOnUsersFuture::take(bool* failed) {
  if (!m_taken && waitFinished(0)) {
    m_cached = m_query.get();
    m_taken = true;
  }
  if (failed) *failed = m_cached.failed;
  return m_cached.names;
}

// --- the procedure

CAutoShutDown::CAutoShutDown(const basq::String& message, const basq::CIPCAddress& abortAddress,
                             int logOffDelaySeconds, int giveUpDelaySeconds, ISys* sys)
    : m_message(message), m_abortAddress(abortAddress), m_sys(sys) {
  basq::logInfo(u"Auto shutdown: beginning");
  m_logOffTime = basq::CTime::now() + basq::CTimeSpan::fromSeconds(logOffDelaySeconds);
  m_giveUpTime = m_logOffTime + basq::CTimeSpan::fromSeconds(giveUpDelaySeconds);
  m_abortSemaphore = new basq::CIPCSemaphoreServer(abortAddress, 0);
  m_state = WaitingForLogOffTime;
}

CAutoShutDown::~CAutoShutDown() { dropQuery(); }

void CAutoShutDown::dropQuery() { m_query = nullptr; }

void CAutoShutDown::abortShutDown(State state) {
  m_logOffTime = basq::CTime::invalid();
  m_abortSemaphore = nullptr;
  m_abortAddress = basq::CIPCAddress();
  dropQuery();
  m_state = state;
}

void CAutoShutDown::ensureQuery() {
  if (!m_query) m_query = new LoggedOnUsersFuture(m_sys.get());
}

bool CAutoShutDown::takeUsers(basq::String& names) {
  bool failed = false;
  const basq::TArray<basq::String> list = m_query->take(&failed);
  names = joined(list);
  if (failed && list.isEmpty()) names = u"unknown, the query of logged-on users failed";
  // A failed query cannot tell that the users have gone.
  return failed || !list.isEmpty();
}

bool CAutoShutDown::workPrepare() {
  basq::String names;
  if (m_state == WaitingForLogOffTime) {
    // A step waits at most a second for an abort and 100 ms for the user query, so the
    // starter's loop stays responsive.
    if (m_abortSemaphore->waitAndDec(1000)) {
      basq::logWarning(u"Auto shutdown: aborted by user");
      abortShutDown(AbortedByUser);
    } else {
      ensureQuery();
      if (!m_query->waitFinished(100)) return false;
      if (takeUsers(names)) {
        m_query->start();
        if (m_logOffTime < basq::CTime::now()) {
          basq::logInfo(
              u"Auto shutdown: logoff time reached. Waiting until all users have logged off (currently logged in: " +
              names + u")");
          m_state = WaitingForUsersToLogOff;
        }
      } else {
        basq::logInfo(u"Auto shutdown: all users have already logged off. Going to next phase.");
        dropQuery();
        m_state = ReadyForShutDown;
      }
    }
  } else if (m_state == WaitingForUsersToLogOff) {
    ensureQuery();
    if (!m_query->waitFinished(100)) return false;
    if (!takeUsers(names)) {
      basq::logInfo(u"Auto shutdown: all users have logged off. Ready for shutdown.");
      dropQuery();
      m_state = ReadyForShutDown;
    } else if (m_abortSemaphore->waitAndDec(1000)) {
      basq::logWarning(u"Auto shutdown: aborted by user (after log off time)");
      abortShutDown(AbortedByUser);
    } else if (m_giveUpTime < basq::CTime::now()) {
      basq::logWarning(u"Auto shutdown: Giving up (still logged in: " + names + u").");
      abortShutDown(GaveUp);
    } else {
      m_query->start();
    }
  }
  return m_state != WaitingForLogOffTime && m_state != WaitingForUsersToLogOff;
}

bool CAutoShutDown::finalize() {
  if (m_state != ReadyForShutDown) return m_state == ShutDownScheduled;
  // An abort raised after the last wait on the semaphore still counts.
  if (m_abortSemaphore && m_abortSemaphore->waitAndDec(0)) {
    basq::logWarning(u"Auto shutdown: aborted by user");
    abortShutDown(AbortedByUser);
    return false;
  }
  basq::logInfo(u"Auto shutdown: scheduling shutdown in 10 seconds...");
  m_sys->doShutDown(10, m_message);
  basq::logInfo(u"Auto shutdown: shutdown successfully scheduled. Done.");
  m_state = ShutDownScheduled;
  return true;
}

void CAutoShutDown::abort() {
  if (m_abortSemaphore) {
    m_abortSemaphore->incValue();
  } else {
    basq::logWarning(u"Auto shutdown: aborted by user (after log off time)");
    abortShutDown(AbortedByUser);
  }
}

basq::P<CAutoShutDownInfo> CAutoShutDown::getInfo() const { return new CAutoShutDownInfo(m_logOffTime, m_abortAddress); }

}  // namespace strx
