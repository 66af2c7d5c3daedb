#include "basq/RemoteLock.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <time.h>

#include "basq/Error.h"
#include "basq/FileSystem.h"
#include "basq/Files.h"
#include "basq/Log.h"
#include "basq/SystemInfo.h"

namespace basq {

namespace {

using Record = std::map<std::string, std::string>;

constexpr int kRenewSeconds = 60;
// How long a folder without its record counts as a holder between its two
// steps.
constexpr int kRecordWaitTries = 30;
constexpr int kRecordWaitMs = 100;
constexpr int kTakeOverTries = 5;

std::string firstLineOf(const char* path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

std::string bootID() { return firstLineOf("/proc/sys/kernel/random/boot_id"); }

// The start time of a process in clock ticks since boot; empty when none
// runs with that ID.
std::string processStart(const std::string& pid) {
  if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) return std::string();
  const std::string stat = firstLineOf(("/proc/" + pid + "/stat").c_str());
  const size_t end = stat.rfind(')');
  if (end == std::string::npos) return std::string();
  std::istringstream fields(stat.substr(end + 2));
  std::string field;
  // The state is field 3, the start time field 22.
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i == 22) return field;
  }
  return std::string();
}

// The clocks of a party: the wall clock it writes into its record (for
// earlier versions, which judge by it), and the one its own hold runs on,
// which must not stand still while the holder is away: the larger of the
// times since this process first asked, counted with and without the
// machine's sleep (a host that paused its virtual machine may stop either).
struct Clocks {
  std::function<int64_t()> forced;
  int64_t wall() const {
    if (forced) return forced();
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  int64_t held() const {
    if (forced) return forced();
    static const int64_t bootBase = secondsOf(CLOCK_BOOTTIME), monotonicBase = secondsOf(CLOCK_MONOTONIC);
    return std::max(secondsOf(CLOCK_BOOTTIME) - bootBase, secondsOf(CLOCK_MONOTONIC) - monotonicBase);
  }
  static int64_t secondsOf(clockid_t clock) {
    struct timespec ts {};
    ::clock_gettime(clock, &ts);
    return int64_t(ts.tv_sec);
  }
};

std::string recordText(const Record& r) {
  std::string text;
  for (const auto& [key, value] : r) text += key + " " + value + "\n";
  return text;
}

Record parseRecord(const std::string& text) {
  Record r;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t space = line.find(' ');
    if (space != std::string::npos) r[line.substr(0, space)] = line.substr(space + 1);
  }
  return r;
}

// The record, or an empty one when there is none.
Record readRecord(IFileSystem* fs, const CURI& uri) {
  try {
    P<IIOStream> in = fs->createStream(uri, IIOStream::accessRead, TFlags<IIOStream::Flags>());
    const int64_t length = in->getLength();
    if (length <= 0 || length > 4096) return Record();
    std::string text(static_cast<size_t>(length), '\0');
    in->read(text.data(), length);
    in->close();
    return parseRecord(text);
  } catch (const CFileSystemError& e) {
    if (e.getProblem() == CFileSystemError::notFound) return Record();
    throw;
  }
}

void writeRecord(IFileSystem* fs, const CURI& uri, const Record& r) {
  const std::string text = recordText(r);
  P<IIOStream> out = fs->createStream(uri, IIOStream::accessWrite,
                                      TFlags<IIOStream::Flags>::fromInt(IIOStream::flagCreate | IIOStream::flagTruncate));
  out->write(text.data(), static_cast<int64_t>(text.size()));
  out->close();
}

bool complete(const Record& r) {
  for (const char* key : {"machine", "boot", "pid", "start", "renewed", "token"})
    if (r.find(key) == r.end()) return false;
  return true;
}

std::string tokenOf(const Record& r) {
  const auto it = r.find("token");
  return it == r.end() ? std::string() : it->second;
}

String holderOf(const Record& r) {
  return String::fromUTF8(r.count("machine") ? r.at("machine") : std::string("a killed writer"));
}

// Whether a newcomer of that machine takes a lock with that record over
// whatever its age: a record that is not whole or not ours, or one of a
// process of the newcomer's machine (same boot) that no longer runs. The
// time the record gives is its writer's clock's, which may be far off
// either way: it counts for nothing here.
bool leftByRecord(const Record& r, const std::string& machine) {
  if (!complete(r)) return true;
  try {
    size_t used = 0;
    std::stoll(r.at("renewed"), &used);
    if (used != r.at("renewed").size()) return true;
  } catch (const std::exception&) {
    return true;
  }
  if (r.at("machine") == machine && r.at("boot") == bootID()) return processStart(r.at("pid")) != r.at("start");
  return false;
}

// When the server last wrote the file, by the server's clock; invalid
// when it is gone or the server does not say.
CTime writtenAt(IFileSystem* fs, const CURI& file) {
  try {
    return fs->getFileInfo(file, false)->getDataModifiedTime();
  } catch (const CFileSystemError& e) {
    if (e.getProblem() == CFileSystemError::notFound) return CTime();
    throw;
  }
}

// Whether then lies more than a lease before now, both by the server's
// clock; never where either is unknown.
bool aLeaseBefore(CTime then, CTime now) {
  if (!then.isValid() || !now.isValid()) return false;
  return (now - then).toMicros() > int64_t(kRemoteLockLeaseMinutes) * 60 * 1000000;
}

std::string thisMachine() { return CSystemInfo::getComputerName().toUTF8(); }

[[noreturn]] void throwHeld(const CURI& uri, const Record& r) {
  CProps props{{"uri", uri.toString(true)}};
  if (r.count("machine")) props.set("owner", String::fromUTF8(r.at("machine")));
  throw CLockFileError("The lock file is held by someone else", props);
}

// What a lock folder holds on a server whose folders may hold several
// items of one name, besides its record: made after its move, so the
// server's date on it tells which of two movers got the name first.
const char16_t* const kClaimName = u"claim";

void removeLockFolder(IFileSystem* fs, const CURI& folder, bool claimed) {
  fs->deleteFile(folder << String(u"owner"), true);
  if (claimed) fs->deleteEmptyFolder(folder << String(kClaimName), true);
  fs->deleteEmptyFolder(folder, true);
}

int64_t heldLimitSeconds() { return int64_t(kRemoteLockLeaseMinutes - kRemoteLockClockMarginMinutes) * 60; }

// The earliest of an item's claims (a retried creation may have made two);
// an invalid time when it has none.
CTime claimOf(ISameNameItems& same, const CURI& folder, const String& id) {
  CTime earliest;
  for (const ISameNameItems::Item& c : same.itemsNamedIn(folder, id, String(kClaimName)))
    if (!earliest.isValid() || c.created < earliest) earliest = c.created;
  return earliest;
}

bool isNamedBy(ISameNameItems& same, const CURI& folder, const String& id) {
  for (const ISameNameItems::Item& item : same.itemsNamed(folder))
    if (item.id == id) return true;
  return false;
}

// Items at the lock's name that can never hold: those whose claim is later
// than the earliest, and those without one yet (their claim, to come, will
// be later still). Equal earliest claims are all kept: one of them may hold.
std::vector<String> sureLosers(ISameNameItems& same, const CURI& folder, CTime* earliestOut) {
  std::vector<std::pair<String, CTime>> claims;
  CTime earliest;
  for (const ISameNameItems::Item& item : same.itemsNamed(folder)) {
    const CTime c = claimOf(same, folder, item.id);
    claims.emplace_back(item.id, c);
    if (c.isValid() && (!earliest.isValid() || c < earliest)) earliest = c;
  }
  std::vector<String> losers;
  if (earliest.isValid())
    for (const auto& [id, c] : claims)
      if (!c.isValid() || c > earliest) losers.push_back(id);
  if (earliestOut) *earliestOut = earliest;
  return losers;
}

void removeSureLosers(ISameNameItems& same, const CURI& folder, const std::vector<String>& losers) {
  for (const String& id : losers) {
    logWarning("Removing a storage lock (" + id + ") that came in beside the lock's holder and cannot hold.");
    same.deleteItem(folder, id);
  }
}

// Whether our folder, moved in under the lock's name, holds the lock there.
// A move without overwrite on such a server is a look-up, then a rename:
// two movers may both get the name. Each marks its folder with a claim
// after its move and then looks: the one strictly earliest by the server's
// date holds. One who came later finds the holder's claim earlier; one
// whose look came before the other's claim finds none there, and that one
// will be later than its own. A tie holds for no one.
bool settleSameNames(ISameNameItems& same, const CURI& folder, const String& ours) {
  try {
    if (!claimOf(same, folder, ours).isValid()) same.createFolderIn(folder, ours, String(kClaimName));
  } catch (const CFileSystemError&) {
    // Removed meanwhile by one that holds; otherwise a lost answer, and
    // what the server made is looked up below.
    if (!isNamedBy(same, folder, ours)) return false;
  }
  const CTime mine = claimOf(same, folder, ours);
  if (!mine.isValid())
    throw CFileSystemError(CFileSystemError::unspecified, "The claim on the storage's lock could not be made",
                           CProps{{"uri", folder.toString(true)}});
  CTime earliest;
  const std::vector<String> losers = sureLosers(same, folder, &earliest);
  bool tied = false;
  for (const ISameNameItems::Item& item : same.itemsNamed(folder)) {
    if (item.id == ours) continue;
    const CTime c = claimOf(same, folder, item.id);
    if (c.isValid() && c <= mine) tied = true;
  }
  if (tied || !(earliest == mine)) {
    same.deleteItem(folder, ours);
    return false;
  }
  removeSureLosers(same, folder, losers);
  return true;
}

// What dead writers left beside the lock, removed by the one that holds it
// now. A lock that a newcomer moved aside is never the lock again (one that
// changed meanwhile goes back only where none stands); a staging folder
// that the server dates older than the lease is one whose writer gave its
// move up (a writer gives up before its own grows that old) or died, and so
// is one whose record names a process of this machine that no longer runs.
// serverNow: the server's date of a record written moments ago.
void removeLitter(IFileSystem* fs, const CURI& lock, const String& ours, const std::string& machine, CTime serverNow,
                  bool claimed) {
  const String prefix = lock.getName() + ".";
  std::vector<std::pair<String, CTime>> strays;
  P<IFolderContentsIterator> it = fs->getFolderContents(lock.getParent());
  while (it->nextItem()) {
    const String name = it->getItemName();
    if (name == ours || !name.startsWith(prefix) || !(name.endsWith(u".new") || name.endsWith(u".left"))) continue;
    strays.emplace_back(name, it->getItemInfo()->getCreatedTime());
  }
  for (const auto& [name, created] : strays) {
    const CURI stray = lock.getParent() << name;
    try {
      const CURI owner = stray << String(u"owner");
      const Record r = readRecord(fs, owner);
      const bool left = name.endsWith(u".left") ||
                        (complete(r) ? leftByRecord(r, machine) || aLeaseBefore(writtenAt(fs, owner), serverNow)
                                     : aLeaseBefore(created, serverNow));
      if (!left) continue;
      logWarning("Removing the lock record that " + holderOf(r) + " left beside the storage's lock.");
      removeLockFolder(fs, stray, claimed && name.endsWith(u".left"));
    } catch (const std::exception& e) {
      logWarning(e, "Cannot remove a lock record that another writer left beside the storage's lock.");
    }
  }
}

// A sibling of the lock under a name of this writer's own.
CURI besideLock(const CURI& lock, const std::string& token, const char* what) {
  return lock.getParent() << (lock.getName() + String::fromUTF8("." + token + "." + what));
}

class CRemoteLock : public CRemoteLockHold {
 public:
  CRemoteLock(IFileSystem* fs, const CURI& folder, Record record, const Clocks& clocks, bool renewsByItself,
              bool claimed)
      : m_fs(fs), m_folder(folder), m_owner(folder << String(u"owner")), m_record(std::move(record)),
        m_clocks(clocks), m_claimed(claimed), m_confirmed(clocks.held()) {
    if (renewsByItself) m_renewer = std::thread([this] { renewLoop(); });
  }
  ~CRemoteLock() override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_stop = true;
    }
    m_wake.notify_all();
    if (m_renewer.joinable()) m_renewer.join();
    std::lock_guard<std::mutex> lock(m_mutex);
    // A lost lock is another writer's now: its folder stays.
    if (m_lost) return;
    try {
      if (tokenOf(readRecord(m_fs.get(), m_owner)) == tokenOf(m_record)) removeLockFolder(m_fs.get(), m_folder, m_claimed);
    } catch (const std::exception& e) {
      logWarning(e, "Cannot remove the storage's lock. The next writer takes it over.");
    }
  }

  void check(bool askServer) override {
    // Before every store: without waiting for a renewal under way.
    if (!askServer && !m_lost && m_clocks.held() - m_confirmed <= heldLimitSeconds()) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    checkLocked(askServer);
  }

  void renewNow() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    renewLocked();
  }

  String getToken() const override { return String::fromUTF8(tokenOf(m_record)); }

 private:
  [[noreturn]] void lose(const String& why, const Record& found) {
    m_lost = true;
    m_lostWhy = why;
    m_lostTo = found.count("machine") ? String::fromUTF8(found.at("machine")) : String();
    throwLost();
  }

  [[noreturn]] void throwLost() const {
    CProps props{{"uri", m_folder.toString(true)}};
    if (!m_lostTo.isEmpty()) props.set("owner", m_lostTo);
    throw CLockLostError("The storage's lock is not this writer's any more (" + m_lostWhy +
                             "): it stops before it writes more",
                         props);
  }

  void loseUnlessOurs(const Record& found) {
    if (tokenOf(found) != tokenOf(m_record))
      lose(found.empty() ? String("its record is gone") : "another writer holds it: " + holderOf(found), found);
  }

  void checkLocked(bool askServer) {
    if (m_lost) throwLost();
    if (m_clocks.held() - m_confirmed > heldLimitSeconds())
      lose("its record could not be confirmed for " + toString(heldLimitSeconds() / 60) +
               " minutes, and another writer may have taken it over",
           Record());
    if (!askServer) return;
    const int64_t before = m_clocks.held();
    Record found;
    try {
      found = readRecord(m_fs.get(), m_owner);
    } catch (const std::exception& e) {
      // Unreadable for a while is no loss yet; the limit above decides.
      logWarning(e, "Cannot read the storage's lock back. Going on while its lease lasts.");
      return;
    }
    loseUnlessOurs(found);
    m_confirmed = before;
  }

  void renewLocked() {
    checkLocked(true);
    const int64_t before = m_clocks.held();
    Record next = m_record;
    next["renewed"] = std::to_string(m_clocks.wall());
    writeRecord(m_fs.get(), m_owner, next);
    m_record = next;
    loseUnlessOurs(readRecord(m_fs.get(), m_owner));
    m_confirmed = before;
  }

  void renewLoop() {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_wake.wait_for(lock, std::chrono::seconds(kRenewSeconds), [this] { return m_stop; })) {
      if (m_lost) continue;
      try {
        renewLocked();
      } catch (const CLockLostError& e) {
        logError(e, "The storage's lock was lost. This writer writes no more.");
      } catch (const std::exception& e) {
        logWarning(e, "Cannot renew the storage's lock. Trying again in a minute.");
      }
    }
  }

  P<IFileSystem> m_fs;
  CURI m_folder, m_owner;
  Record m_record;
  Clocks m_clocks;
  const bool m_claimed;
  std::mutex m_mutex;
  std::atomic<int64_t> m_confirmed;  // by the held clock: when the record last showed our token
  std::atomic<bool> m_lost{false};
  String m_lostWhy, m_lostTo;
  std::condition_variable m_wake;
  bool m_stop = false;
  std::thread m_renewer;
};

// One newcomer's way into the lock, a step a function: its record made
// whole under a name of its own, that moved to the lock's name without
// overwrite, and where another's stands there, that one judged and, when
// left, moved aside under a name of the newcomer's own.
class CLockTaker {
 public:
  CLockTaker(IFileSystem* fs, const CURI& folder, const RemoteLockParty& party)
      : m_fs(fs), m_folder(folder), m_owner(folder << String(u"owner")), m_same(sameNameItemsOf(fs, folder)),
        m_clocks{party.clock}, m_renews(party.renewsByItself),
        m_machine(party.machine.empty() ? thisMachine() : party.machine), m_begun(m_clocks.held()) {
    m_mine = {{"machine", m_machine},
              {"boot", bootID()},
              {"pid", std::to_string(::getpid())},
              {"renewed", std::to_string(m_clocks.wall())},
              {"token", makeRandomNamePart(32).toUTF8()}};
    m_mine["start"] = processStart(m_mine["pid"]);
    m_token = m_mine["token"];
    m_staging = besideLock(folder, m_token, "new");
  }

  P<CRemoteLockHold> take() {
    // Made under a name no one else uses, so any answer about it that was
    // lost is settled by looking.
    try {
      m_fs->createFolder(m_staging, 0777);
    } catch (const CFileSystemError& e) {
      // Only a retry of ours can have made it.
      if (e.getProblem() != CFileSystemError::alreadyExists) throw;
    }
    try {
      stage();
      for (int tries = 0; tries < kTakeOverTries; ++tries) {
        // A later newcomer takes a record older than the lease for litter
        // and may remove it: a writer that took that long gives up before
        // its move.
        if (m_clocks.held() - m_begun > heldLimitSeconds())
          throw CLockFileError("The storage's lock could not be taken before this writer's record grew old",
                               CProps{{"uri", m_folder.toString(true)}});
        if (m_same ? moveInBesideSameNames() : moveIn()) return holding();
        if (judge() == Found::ours) return holding();
      }
      throwHeld(m_folder, m_found);
    } catch (...) {
      removeStaging();
      throw;
    }
  }

 private:
  enum class Found { again, ours };

  // The record in the staging folder, and the server's date of it: the
  // newcomer's "now" by the server's clock, against which another's record
  // is judged.
  void stage() {
    const CURI record = m_staging << String(u"owner");
    writeRecord(m_fs, record, m_mine);
    m_serverNow = writtenAt(m_fs, record);
    if (!m_same) return;
    // The ID our folder keeps through its move.
    const std::vector<ISameNameItems::Item> items = m_same->itemsNamed(m_staging);
    if (items.size() != 1)
      throw CFileSystemError(CFileSystemError::unspecified, "The lock record of this writer is not found once",
                             CProps{{"uri", m_staging.toString(true)}});
    m_ours = items[0].id;
  }

  // Whether ours is the lock now, where a move without overwrite refuses a
  // taken name in one step.
  bool moveIn() {
    try {
      m_fs->moveFileOrFolder(m_staging, m_folder, false);
      m_moved = true;
    } catch (const CFileSystemError& e) {
      // Already there: another's lock, or ours when a retried move met its
      // own. Any other failure (an answer lost or cut) is settled by what
      // the lock's name holds: ours, another's to judge, or nothing.
      if (e.getProblem() != CFileSystemError::alreadyExists) {
        const Record there = readRecord(m_fs, m_owner);
        if (tokenOf(there) == m_token)
          m_moved = true;
        else if (there.empty())
          throw;
      }
    }
    if (!m_moved) return false;
    m_found = readRecord(m_fs, m_owner);
    if (tokenOf(m_found) == m_token) return true;
    // A server that moved ours in beside or below another's: only the
    // record at the lock's name counts.
    if (!m_fs->pathExists(m_staging)) throwHeld(m_folder, m_found);
    m_moved = false;
    return false;
  }

  // The same where a folder may hold several items of one name.
  bool moveInBesideSameNames() {
    std::exception_ptr failed;
    try {
      m_fs->moveFileOrFolder(m_staging, m_folder, false);
    } catch (const CFileSystemError& e) {
      if (e.getProblem() != CFileSystemError::alreadyExists) failed = std::current_exception();
    }
    // Ours is at the name by its ID, whatever the answer said; others may
    // be there beside it.
    m_moved = isNamedBy(*m_same, m_folder, m_ours);
    if (m_moved) {
      if (!settleSameNames(*m_same, m_folder, m_ours)) throwHeld(m_folder, Record());
      return true;
    }
    if (failed && !m_fs->pathExists(m_staging)) std::rethrow_exception(failed);
    // Only one is left to judge by its path.
    removeSureLosers(*m_same, m_folder, sureLosers(*m_same, m_folder, nullptr));
    return false;
  }

  // What stands at the lock's name, when ours does not: nothing (again),
  // the empty file of earlier versions (removed, again), ours after all, a
  // lock that holds (refused), or one left (taken over, again).
  Found judge() {
    P<IFileInfoBase> info;
    try {
      info = m_fs->getFileInfo(m_folder, false);
    } catch (const CFileSystemError& gone) {
      if (gone.getProblem() == CFileSystemError::notFound) return Found::again;
      throw;
    }
    if (info->getType() == IFileInfoBase::typeFile) {
      // Earlier versions left an empty file of that name, no lock.
      if (info->getSize() != 0) throwHeld(m_folder, Record());
      m_fs->deleteFile(m_folder, true);
      return Found::again;
    }
    m_found = readRecord(m_fs, m_owner);
    if (tokenOf(m_found) == m_token) return Found::ours;
    // Only earlier versions made the folder before its record.
    for (int wait = 0; !complete(m_found) && wait < kRecordWaitTries; ++wait) {
      ::usleep(kRecordWaitMs * 1000);
      m_found = readRecord(m_fs, m_owner);
    }
    if (!isLeft(m_found)) throwHeld(m_folder, m_found);
    takeOver(m_found);
    return Found::again;
  }

  // Left by its record, or by the server's dates: its last write lies more
  // than a lease before ours.
  bool isLeft(const Record& found) {
    return leftByRecord(found, m_machine) || aLeaseBefore(writtenAt(m_fs, m_owner), m_serverNow);
  }

  // Of newcomers that judged the same left lock only one can move it aside.
  void takeOver(const Record& judged) {
    const CURI left = besideLock(m_folder, m_token, "left");
    try {
      m_fs->moveFileOrFolder(m_folder, left, false);
    } catch (const CFileSystemError& e) {
      if (e.getProblem() == CFileSystemError::notFound) return;
      if (!m_fs->pathExists(left)) throw;
    }
    const Record taken = readRecord(m_fs, left << String(u"owner"));
    if (taken != judged) {
      // It changed since it was judged: another newcomer's by now, or its
      // holder came back. Not ours to take.
      try {
        m_fs->moveFileOrFolder(left, m_folder, false);
        return;
      } catch (const std::exception& e) {
        logWarning(e, "Cannot put back a storage lock that changed while it was taken over.");
      }
    } else {
      logWarning("Taking over the storage's lock that " + holderOf(judged) + " left behind.");
    }
    removeLockFolder(m_fs, left, m_same != nullptr);
  }

  P<CRemoteLockHold> holding() {
    m_moved = true;
    try {
      removeLitter(m_fs, m_folder, m_staging.getName(), m_machine, m_serverNow, m_same != nullptr);
    } catch (const std::exception& e) {
      logWarning(e, "Cannot look for lock records that other writers left beside the storage's lock.");
    }
    return new CRemoteLock(m_fs, m_folder, m_mine, m_clocks, m_renews, m_same != nullptr);
  }

  void removeStaging() noexcept {
    if (m_moved) return;
    try {
      removeLockFolder(m_fs, m_staging, false);
    } catch (const std::exception& e) {
      logWarning(e, "Cannot remove a lock record of this writer's that never became the lock.");
    }
  }

  IFileSystem* const m_fs;
  const CURI m_folder, m_owner;
  // Null where a move without overwrite refuses a taken name in one step.
  const P<ISameNameItems> m_same;
  const Clocks m_clocks;
  const bool m_renews;
  const std::string m_machine;
  const int64_t m_begun;
  Record m_mine;
  std::string m_token;
  CURI m_staging;
  CTime m_serverNow;
  String m_ours;  // our staging folder's ID, where names may repeat
  bool m_moved = false;
  Record m_found;  // the record last found at the lock's name
};

}  // namespace

bool isRemoteLockRecordAbandoned(const std::string& record) { return leftByRecord(parseRecord(record), thisMachine()); }

bool isRemoteLockName(const String& name, const String& lockName) {
  if (name == lockName) return true;
  if (!name.startsWith(lockName + ".")) return false;
  return name.endsWith(u".new") || name.endsWith(u".left");
}

namespace {

std::mutex g_partyMutex;
RemoteLockParty& defaultParty() {
  static RemoteLockParty* party = new RemoteLockParty();
  return *party;
}

}  // namespace

void setDefaultRemoteLockParty(const RemoteLockParty& party) {
  std::lock_guard<std::mutex> lock(g_partyMutex);
  defaultParty() = party;
}

P<CRemoteLockHold> holdRemoteLock(IFileSystem* fs, const CURI& folder) {
  RemoteLockParty party;
  {
    std::lock_guard<std::mutex> lock(g_partyMutex);
    party = defaultParty();
  }
  return holdRemoteLock(fs, folder, party);
}

P<CRemoteLockHold> holdRemoteLock(IFileSystem* fs, const CURI& folder, const RemoteLockParty& party) {
  return CLockTaker(fs, folder, party).take();
}

}  // namespace basq
