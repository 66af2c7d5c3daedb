// The storage's lock on a real WebDAV server (Apache, through the fault
// proxy): answers lost or cut, writers that interleave, a holder that was
// away. Each case ends with exactly one writer that may write.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "WebDAVTestSupport.h"
#include "basq/RemoteLock.h"
#include "strxtest/HookedFileSystem.h"

using basq::CURI;
using basq::P;
using basq::String;
using webdavtest::DavServer;

namespace {

using DavCall = strxtest::CHookedFileSystem::Call;
using DavFault = strxtest::CHookedFileSystem::Fault;

// After take() either hold is set or refused carries the error's text. Each writer has a view of
// its own over the shared file system, so a hook on one view does not see the others' calls.
struct DavLockWriter {
  std::string machine;
  P<strxtest::CHookedFileSystem> view;
  P<basq::CRemoteLockHold> hold;
  std::string refused;
};

struct DavLockRun {
  // writer() hands out references into this vector, and cases keep one while a hook adds a second
  // writer. Room for eight keeps push_back from moving the elements under them.
  DavLockRun(DavServer& server, const CURI& lock) : server(server), lock(lock) { writers.reserve(8); }
  DavServer& server;
  CURI lock;
  std::atomic<int64_t> now{1'800'000'000};
  std::vector<DavLockWriter> writers;

  DavLockWriter& writer(const std::string& machine) {
    writers.push_back(DavLockWriter{machine, new strxtest::CHookedFileSystem(server.fs.get()), nullptr, ""});
    return writers.back();
  }
  void take(DavLockWriter& w, int64_t clockAhead = 0) {
    basq::RemoteLockParty party;
    party.machine = w.machine;
    // Reads now at each call, so a case that moves now moves the clocks of all its writers, each
    // keeping its offset: with clockAhead 900 a writer first sees 1800000900.
    party.clock = [this, clockAhead] { return now.load() + clockAhead; };
    party.renewsByItself = false;
    try {
      w.hold = basq::holdRemoteLock(w.view.get(), lock, party);
    } catch (const basq::CError& e) {
      w.refused = e.getMessage().toUTF8();
    }
  }
  // Asks each remaining hold whether it still stands. Only a lost lock drops a writer from the
  // list; any other error goes through and fails the test.
  std::vector<std::string> writing() {
    std::vector<std::string> names;
    for (DavLockWriter& w : writers) {
      if (!w.hold) continue;
      try {
        w.hold->check(true);
        names.push_back(w.machine);
      } catch (const basq::CLockLostError&) {
      }
    }
    return names;
  }
};

// The server's disk dates the lock's record ageSeconds back: what the
// server shows of a holder that wrote nothing for so long.
void ageRecordOnDisk(DavLockRun& r, int64_t ageSeconds) {
  const std::filesystem::path owner = r.server.disk("/storage/writeCache.lock/owner");
  std::filesystem::last_write_time(owner, std::filesystem::last_write_time(owner) - std::chrono::seconds(ageSeconds));
}

bool davEndsWith(const CURI& uri, const std::string& tail) {
  const std::string s = uri.toString(false).toUTF8();
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Whether the proxy did that to a request of that method since the case began.
bool davFaultFired(const DavServer& server, const std::string& method, const std::string& kind) {
  // A line matches when it starts with the method and a space and ends with a space and the kind.
  // For "lost" the last five characters are compared, and the size test keeps that position from
  // going below zero.
  std::istringstream lines(strxtest::readFile(server.faults() + ".log"));
  for (std::string line; std::getline(lines, line);)
    if (line.rfind(method + " ", 0) == 0 && line.size() > kind.size() &&
        line.compare(line.size() - kind.size() - 1, kind.size() + 1, " " + kind) == 0)
      return true;
  return false;
}

TEST(WebDAVLock, ExactlyOneWriterUnderLostAnswersAndInterleavingsOnApache) {
  struct Case {
    const char* what;
    std::function<void(DavLockRun&)> run;
    const char* writer;
  };
  const Case cases[] = {
      {"the answer to the creation is lost while another holds: the newcomer is refused",
       [](DavLockRun& r) {
         r.take(r.writer("b"));
         // Set only after b holds the lock: a fault marked once is spent on the first matching
         // request, which must be a's.
         r.server.setFaults("MKCOL lost once\n");
         r.take(r.writer("a"));
         // Without this check the case could pass with the fault never reached.
         EXPECT_TRUE(davFaultFired(r.server, "MKCOL", "lost"));
         EXPECT_NE(r.writers[1].refused.find("held by someone else"), std::string::npos) << r.writers[1].refused;
       },
       "b"},
      {"the refusal of the move into place is cut while another holds",
       [](DavLockRun& r) {
         r.take(r.writer("b"));
         r.server.setFaults("MOVE headcut once\n");
         r.take(r.writer("a"));
         EXPECT_TRUE(davFaultFired(r.server, "MOVE", "headcut"));
         EXPECT_NE(r.writers[1].refused.find("held by someone else"), std::string::npos) << r.writers[1].refused;
       },
       "b"},
      {"the answer to the move into place is lost",
       [](DavLockRun& r) {
         r.server.setFaults("MOVE lost once\n");
         r.take(r.writer("a"));
         EXPECT_TRUE(davFaultFired(r.server, "MOVE", "lost"));
         r.take(r.writer("b"));
       },
       "a"},
      {"the answer to the record's PUT is lost",
       [](DavLockRun& r) {
         r.server.setFaults("PUT lost once\n");
         r.take(r.writer("a"));
         EXPECT_TRUE(davFaultFired(r.server, "PUT", "lost"));
         r.take(r.writer("b"));
       },
       "a"},
      {"a record PUT slower than any wait: another writer comes and goes in it",
       [](DavLockRun& r) {
         DavLockWriter& a = r.writer("a");
         a.view->hook = [&r](DavCall c, const CURI&, const CURI&) {
           // b's whole attempt runs inside a's write call. The size test lets this happen once:
           // b's entry makes the count two, so later writes of a start no further writer.
           if (c == DavCall::writeFile && r.writers.size() == 1) r.take(r.writer("b"));
           return DavFault::none;
         };
         r.take(a);
       },
       "b"},
      {"two newcomers on one left lock, the first held between judging it and taking it",
       [](DavLockRun& r) {
         r.server.fs->createFolder(r.lock, 0777);
         // The text says renewed just now by the writers' clock; only the file's date, moved back
         // 660 seconds below, is old.
         webdavtest::writeAll(*r.server.fs, r.lock << String(u"owner"),
                              "boot b\nmachine gone\npid 1\nrenewed " + std::to_string(r.now) +
                                  "\nstart 1\ntoken left\n");
         ageRecordOnDisk(r, 11 * 60);
         DavLockWriter& b = r.writer("b");
         b.view->hook = [&r](DavCall c, const CURI& from, const CURI& to) {
           // b has judged the lock left and is moving it aside to a name ending in .left. At that
           // point c makes its whole attempt, and b must not displace it afterwards.
           if (c == DavCall::move && davEndsWith(from, "/writeCache.lock") && davEndsWith(to, ".left") &&
               r.writers.size() == 1)
             r.take(r.writer("c"));
           return DavFault::none;
         };
         r.take(b);
       },
       "c"},
      {"a newcomer whose clock runs a quarter of an hour ahead finds a holder's fresh record held",
       [](DavLockRun& r) {
         r.take(r.writer("a"));
         // 900 seconds ahead is more than the 660 that allow a takeover in the next case, so by
         // b's clock alone a's record would look expired.
         r.take(r.writer("b"), 15 * 60);
         EXPECT_NE(r.writers[1].refused.find("held by someone else"), std::string::npos) << r.writers[1].refused;
       },
       "a"},
      {"a holder paused past the lease comes back after a takeover",
       [](DavLockRun& r) {
         DavLockWriter& a = r.writer("a");
         r.take(a);
         r.now += 11 * 60;
         ageRecordOnDisk(r, 11 * 60);
         r.take(r.writer("b"));
         EXPECT_THROW(a.hold->check(false), basq::CLockLostError);
         // Dropping the lost hold must not disturb b's lock, which the loop checks afterwards
         // through writing() and the disk listing.
         a.hold = nullptr;
       },
       "b"},
  };
  DavServer s(DavServer::apache);
  s.throughFaultProxy();
  s.fs->createFolder(s.uri("/storage"), 0777);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // davFaultFired reads the whole log, so a line from an earlier case would count for this one.
    std::filesystem::remove(s.faults() + ".log");
    DavLockRun r(s, s.uri("/storage/writeCache.lock"));
    c.run(r);
    EXPECT_EQ(r.writing(), std::vector<std::string>{c.writer});
    s.setFaults("");
    // Beside the lock nothing of the writers' stays on the server's disk.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(s.disk("/storage")))
      names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"writeCache.lock"});
    // The holds go first, while their lock folder is still there; then the folder is removed on
    // disk so that the next case starts without a lock.
    r.writers.clear();
    std::filesystem::remove_all(s.disk("/storage/writeCache.lock"));
  }
}

}  // namespace
