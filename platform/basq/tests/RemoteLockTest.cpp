// A server's lock under lost and slow answers and writers that interleave:
// every writer reaches one in-memory server through a view of its own that
// can lose an answer after the server acted or run another writer in the
// middle of a call (a call that is slow), and time is the test's.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "basq/Error.h"
#include "basq/RemoteLock.h"
#include "strxtest/HookedFileSystem.h"
#include "strxtest/MemoryFileSystem.h"
#include "strxtest/WaitFor.h"

using basq::CURI;
using basq::P;
using basq::String;

namespace {

using LockCall = strxtest::CHookedFileSystem::Call;
using CLockView = strxtest::CHookedFileSystem;

// The size is compared first because the subtraction is unsigned and would wrap for a string
// shorter than the tail.
bool lockUriEndsWith(const CURI& uri, const std::string& tail) {
  const std::string s = uri.toString(false).toUTF8();
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Recognises the step by which a newcomer gets the lock: its prepared ".new" folder is renamed to
// the lock's own name.
bool isLockRecordMove(LockCall c, const CURI& from, const CURI& to) {
  return c == LockCall::move && lockUriEndsWith(from, ".new") && lockUriEndsWith(to, "/writeCache.lock");
}
// Recognises the first step of a takeover: the old lock is renamed to a ".left" name, which frees
// the lock's name before anything is deleted.
bool isTakeOverMove(LockCall c, const CURI& from, const CURI& to) {
  return c == LockCall::move && lockUriEndsWith(from, "/writeCache.lock") && lockUriEndsWith(to, ".left");
}

bool isClaim(LockCall c, const CURI& f) { return c == LockCall::createFolder && lockUriEndsWith(f, "/claim"); }

// A writer's process ends: this call and every later one fail.
struct LockWriterKilled : std::runtime_error {
  // The table's closing loop compares this text exactly, so the two must change together.
  LockWriterKilled() : std::runtime_error("killed") {}
};
// Builds a hook that throws at the first call matching the predicate and at each call after it.
// That also defeats the writer's own cleanup, so whatever it had made stays on the server. The
// flag is shared because copies of a std::function copy its closure, and a flag held by value
// could differ between them.
CLockView::Hook killedAt(std::function<bool(LockCall, const CURI&, const CURI&)> at) {
  auto dead = std::make_shared<bool>(false);
  return [at, dead](LockCall c, const CURI& f, const CURI& to) {
    if (*dead || at(c, f, to)) {
      *dead = true;
      throw LockWriterKilled();
    }
    return CLockView::Fault::none;
  };
}

// The names beside the storage's files, a writer's token as "*".
std::vector<std::string> namesIn(basq::IFileSystem* fs, const CURI& folder) {
  std::vector<std::string> names;
  P<basq::IFolderContentsIterator> it = fs->getFolderContents(folder);
  while (it->nextItem()) {
    std::string name = it->getItemName().toUTF8();
    const std::string lock = "writeCache.lock.";
    // A name such as "writeCache.lock.abc.new" becomes "writeCache.lock.*.new". The plain
    // "writeCache.lock" has no dot after it and stays as it is.
    if (name.compare(0, lock.size(), lock) == 0) name = lock + "*" + name.substr(name.rfind('.'));
    names.push_back(name);
  }
  // Names come in the order of the server's listing, and the expected lists are compared in that
  // order.
  return names;
}

// One competitor for the lock. After take, either hold is set or refused has the reason; a hold
// that is set may still have lost the lock since, which its check tells.
struct LockWriter {
  std::string machine;
  P<CLockView> view;
  P<basq::CRemoteLockHold> hold;
  std::string refused;  // the message of the refusal
};

// Holds one in-memory server, one clock in seconds and the writers that compete on them. A case
// calls writer to add a competitor with its own view, sets a hook on that view if wanted, and
// calls take; the table then asks writing who may still write. Time moves just where a case
// changes now.
class RemoteLockTable : public ::testing::Test {
 public:
  RemoteLockTable() { newServer(); }

  // The server dates what it writes by the test's clock; each writer's
  // clock is that one too, unless a case sets it off.
  void newServer() {
    // Views are made on the server of the moment, so the table clears the writers before it
    // replaces the server.
    server = new strxtest::CMemoryFileSystem();
    // The test counts seconds and CTime takes microseconds, hence the factor.
    server->setClock([this] { return basq::CTime::fromMicros(now.load() * 1000000); });
    server->createFolder(storage, 0777);
  }

  // Returns a reference into the vector, which a later call would invalidate if the vector had to
  // grow. The table reserves room for 8 writers before each case for this reason.
  LockWriter& writer(const std::string& machine) {
    writers.push_back(LockWriter{machine, new CLockView(server.get()), nullptr, std::string()});
    return writers.back();
  }
  basq::RemoteLockParty party(const std::string& machine) {
    basq::RemoteLockParty p;
    p.machine = machine;
    p.clock = [this] { return now.load(); };
    // Renewal happens just where a case calls renewNow; one running by itself would make the
    // outcome depend on real time.
    p.renewsByItself = false;
    return p;
  }
  // Tries for the lock through the writer's own view, so its hooks see the calls, and turns a
  // refusal or a kill into text. Other exceptions pass through. A clock given here replaces the
  // writer's alone; the server keeps dating by now.
  void take(LockWriter& w, std::function<int64_t()> clock = nullptr) {
    basq::RemoteLockParty p = party(w.machine);
    if (clock) p.clock = std::move(clock);
    try {
      w.hold = basq::holdRemoteLock(w.view.get(), lock, p);
    } catch (const basq::CError& e) {
      w.refused = e.getMessage().toUTF8();
    } catch (const LockWriterKilled& e) {
      w.refused = e.what();
    }
  }
  // The writers that may still write: their check with the record read back passes.
  std::vector<std::string> writing() {
    std::vector<std::string> names;
    for (LockWriter& w : writers) {
      if (!w.hold) continue;
      try {
        // A hold that lost its lock throws here and is left out of the list. Reading the record
        // back also finds a loss that the writer's own clock does not show.
        w.hold->check(true);
        names.push_back(w.machine);
      } catch (const basq::CLockLostError&) {
      }
    }
    return names;
  }
  // A record left by a writer of another machine, which the server dates
  // ageSeconds back.
  void leaveLock(const std::string& record, int64_t ageSeconds = 0) {
    const int64_t at = now;
    // The server dates files by now, so the clock is turned back while the record is written and
    // restored afterwards.
    now -= ageSeconds;
    // An existing lock folder is reused, so this can also overwrite the record of a current
    // holder.
    if (!server->folderExists(lock)) server->createFolder(lock, 0777);
    P<basq::IIOStream> out = server->createStream(
        lock << String(u"owner"), basq::IIOStream::accessWrite,
        basq::TFlags<basq::IIOStream::Flags>::fromInt(basq::IIOStream::flagCreate | basq::IIOStream::flagTruncate));
    out->write(record.data(), static_cast<int64_t>(record.size()));
    out->close();
    now = at;
  }
  // The time it gives is its writer's clock's: it counts for nothing.
  std::string leftRecord(int64_t renewed) const {
    // Neither the machine nor the token belongs to a writer of the table, so to each of them this
    // is a stranger's record.
    return "boot b\nmachine gone\npid 1\nrenewed " + std::to_string(renewed) + "\nstart 1\ntoken left\n";
  }

  P<strxtest::CMemoryFileSystem> server = new strxtest::CMemoryFileSystem();
  const CURI storage{String(u"https://host/storage")};
  // Built from storage, so it must stay declared after it.
  const CURI lock = storage << String(u"writeCache.lock");
  // Atomic because one case runs a writer on a second thread, which reads the time as well.
  std::atomic<int64_t> now{1'800'000'000};
  // Declared last and so destroyed first, while the server and the clock that the holds use still
  // exist.
  std::vector<LockWriter> writers;
};

// Each case ends with exactly one writer that may write; every other was
// refused or learns at its next check that the lock is not its own.
TEST_F(RemoteLockTable, ExactlyOneWriterUnderLostAndSlowAnswersAndInterleavings) {
  using Fault = CLockView::Fault;
  struct Case {
    const char* what;
    std::function<void(RemoteLockTable&)> run;
    const char* writer;  // the one that may write in the end
    // Cases that leave the field out expect the lock alone, which also checks that the losers'
    // ".new" and ".left" folders are gone.
    std::vector<std::string> beside = {"writeCache.lock"};  // what is left beside the storage's files
  };
  const Case cases[] = {
      {"the answer to the move into place is lost: the mover reads its token back",
       [](RemoteLockTable& t) {
         LockWriter& a = t.writer("a");
         // The server carries out the move but the writer sees a failure. Other calls are
         // answered, so it can still read the record in place.
         a.view->hook = [](LockCall c, const CURI& f, const CURI& to) {
           return isLockRecordMove(c, f, to) ? Fault::loseAnswer : Fault::none;
         };
         t.take(a);
         t.take(t.writer("b"));
       },
       "a"},
      {"the move into place is retried and meets its own lock",
       [](RemoteLockTable& t) {
         LockWriter& a = t.writer("a");
         a.view->hook = [](LockCall c, const CURI& f, const CURI& to) {
           return isLockRecordMove(c, f, to) ? Fault::loseAnswerRetried : Fault::none;
         };
         t.take(a);
         t.take(t.writer("b"));
       },
       "a"},
      {"a lost answer to the create while another holds: its folder is never taken for the newcomer's",
       [](RemoteLockTable& t) {
         t.take(t.writer("b"));
         LockWriter& a = t.writer("a");
         a.view->hook = [](LockCall c, const CURI&, const CURI&) {
           return c == LockCall::createFolder ? Fault::loseAnswerRetried : Fault::none;
         };
         t.take(a);
       },
       "b"},
      {"a lost answer to the record's write",
       [](RemoteLockTable& t) {
         // The writer does not go on after a write it cannot be sure of, so b finds the lock free
         // and becomes the holder.
         LockWriter& a = t.writer("a");
         a.view->hook = [](LockCall c, const CURI&, const CURI&) {
           return c == LockCall::writeFile ? Fault::loseAnswer : Fault::none;
         };
         t.take(a);
         t.take(t.writer("b"));
       },
       "b"},
      {"a record write slower than any wait: another writer comes and goes in it",
       [](RemoteLockTable& t) {
         LockWriter& a = t.writer("a");
         a.view->hook = [&t](LockCall c, const CURI&, const CURI&) {
           // Runs all of b's attempt inside a's write call. The size test lets this happen once,
           // as b's entry raises it to 2.
           if (c == LockCall::writeFile && t.writers.size() == 1) t.take(t.writer("b"));
           return Fault::none;
         };
         t.take(a);
       },
       "b"},
      {"two newcomers on one left lock, the first held between judging it and taking it",
       [](RemoteLockTable& t) {
         t.leaveLock(t.leftRecord(t.now - 11 * 60), 11 * 60);
         LockWriter& b = t.writer("b");
         b.view->hook = [&t](LockCall c, const CURI& f, const CURI& to) {
           // At this point b has judged the old lock as left but has not yet moved it. c completes
           // its own takeover first, so b's move meets a fresh lock under the same name, and c
           // must still come out as the holder.
           if (isTakeOverMove(c, f, to) && t.writers.size() == 1) t.take(t.writer("c"));
           return Fault::none;
         };
         t.take(b);
       },
       "c"},
      {"two newcomers on one left lock, the first held after taking it, before its delete",
       [](RemoteLockTable& t) {
         t.leaveLock(t.leftRecord(t.now - 11 * 60), 11 * 60);
         LockWriter& b = t.writer("b");
         b.view->hook = [&t](LockCall c, const CURI& f, const CURI&) {
           // The old lock is already aside and its name is free, so c can slip in before b moves
           // its own folder into place.
           if (c == LockCall::deleteFile && lockUriEndsWith(f, ".left/owner") && t.writers.size() == 1)
             t.take(t.writer("c"));
           return Fault::none;
         };
         t.take(b);
       },
       "c"},
      {"a holder paused past the lease comes back after a takeover",
       [](RemoteLockTable& t) {
         LockWriter& a = t.writer("a");
         t.take(a);
         t.now += 11 * 60;
         t.take(t.writer("b"));
         // It learns before it writes, without asking the server, and its
         // renewal writes nothing.
         EXPECT_THROW(a.hold->check(false), basq::CLockLostError);
         EXPECT_THROW(a.hold->renewNow(), basq::CLockLostError);
         a.hold = nullptr;  // its end leaves the newcomer's lock
       },
       "b"},
      {"a holder whose record another writer replaced",
       [](RemoteLockTable& t) {
         LockWriter& a = t.writer("a");
         t.take(a);
         // The folder exists, so just the owner record is replaced, dated now. The next renewal
         // finds a token that is not a's.
         t.leaveLock(t.leftRecord(t.now));
         EXPECT_THROW(a.hold->renewNow(), basq::CLockLostError);
         a.hold = nullptr;
         // Neither its renewal nor its end touched the record it lost.
         LockWriter& b = t.writer("b");
         t.take(b);
         EXPECT_NE(b.refused.find("held by someone else"), std::string::npos) << b.refused;
         // The stranger's lock is fresh and would block c, so it is removed by hand, the record
         // first because the folder must be empty.
         t.server->deleteFile(t.lock << String(u"owner"), false);
         t.server->deleteEmptyFolder(t.lock, false);
         t.take(t.writer("c"));
       },
       "c"},
      {"renewals within the lease keep the lock; one gone too long loses it",
       [](RemoteLockTable& t) {
         LockWriter& a = t.writer("a");
         t.take(a);
         // Twenty minutes in all, longer than the lease, but with no gap above one minute.
         for (int minute = 0; minute < 20; ++minute) {
           t.now += 60;
           a.hold->renewNow();
         }
         // Past its own limit the holder stops, before a newcomer may come.
         t.now += 9 * 60;
         // Nine minutes after the last renewal b is still refused, yet a may no longer write. The
         // gap between the two limits keeps writers from overlapping; at eleven minutes c gets the
         // lock.
         t.take(t.writer("b"));
         EXPECT_THROW(a.hold->check(false), basq::CLockLostError);
         t.now += 2 * 60;
         t.take(t.writer("c"));
       },
       "c"},
      {"same names: the earlier of two newcomers held between its look-up and its rename while the later takes "
       "the lock",
       [](RemoteLockTable& t) {
         // In this mode the server lets two folders bear one name, so a rename does not fail
         // because the lock's name is taken. The callback runs between the server's look-up of the
         // name and the rename.
         t.server->setSameNames(true, [&t](const CURI&, const CURI& to) {
           if (lockUriEndsWith(to, "/writeCache.lock") && t.writers.size() == 1) t.take(t.writer("b"));
         });
         t.take(t.writer("a"));
       },
       "b"},
      {"same names: the later of two newcomers held between its look-up and its rename while the earlier takes "
       "the lock",
       [](RemoteLockTable& t) {
         std::atomic<bool> held{false}, go{false};
         std::atomic<std::thread::id> laterThread{};
         t.server->setSameNames(true, [&](const CURI&, const CURI& to) {
           // Stops the later writer alone; the earlier one's rename, on the test's thread, passes.
           if (!lockUriEndsWith(to, "/writeCache.lock") || std::this_thread::get_id() != laterThread) return;
           held = true;
           EXPECT_TRUE(strxtest::waitFor("the earlier newcomer to be done", [&] { return go.load(); }));
         });
         LockWriter& a = t.writer("a");
         // Both writers are added before the thread starts, so the vector does not change while
         // two threads use it.
         LockWriter& b = t.writer("b");
         std::thread later;
         a.view->hook = [&](LockCall c, const CURI&, const CURI&) {
           // Its own folder is made: the later one comes and stops after its look-up.
           if (c == LockCall::writeFile && !later.joinable()) {
             later = std::thread([&] {
               // Set before the attempt, as the server's callback recognises the thread by it.
               laterThread = std::this_thread::get_id();
               t.take(b);
             });
             // Keeps a's write from returning until b has made its look-up, so a's rename is sure
             // to come after it.
             EXPECT_TRUE(strxtest::waitFor("the later newcomer between its look-up and its rename",
                                           [&] { return held.load(); }));
           }
           return Fault::none;
         };
         t.take(a);
         // Lets b's rename go ahead once a is finished; b then has to find that a came first.
         go = true;
         if (later.joinable()) later.join();
         // What the hooks refer to ends here.
         a.view->hook = nullptr;
         t.server->setSameNames(true);
       },
       "a"},
      {"same names: a newcomer killed between its rename and its claim beside the holder is removed by the next",
       [](RemoteLockTable& t) {
         t.server->setSameNames(true, [&t](const CURI&, const CURI& to) {
           if (lockUriEndsWith(to, "/writeCache.lock") && t.writers.size() == 1) t.take(t.writer("b"));
         });
         LockWriter& a = t.writer("a");
         a.view->hook = killedAt([](LockCall c, const CURI& f, const CURI&) { return isClaim(c, f); });
         t.take(a);
         // b took the lock while a was stopped; a then renamed its folder to the same name and
         // died at its claim, so two folders bear the name.
         EXPECT_EQ(t.server->itemsNamed(t.lock).size(), 2u);
         // c does not get the lock, but its attempt clears the dead writer's folder: the closing
         // check expects a single entry.
         t.take(t.writer("c"));
       },
       "b"},
      {"same names: a newcomer killed between its rename and its claim alone leaves a lock taken over past the lease",
       [](RemoteLockTable& t) {
         t.server->setSameNames(true);
         LockWriter& a = t.writer("a");
         a.view->hook = killedAt([](LockCall c, const CURI& f, const CURI&) { return isClaim(c, f); });
         t.take(a);
         t.take(t.writer("b"));
         t.now += 11 * 60;
         t.take(t.writer("c"));
       },
       "c"},
      {"a newcomer killed before its move: its staging is kept while it may still move, removed past the lease",
       [](RemoteLockTable& t) {
         LockWriter& k = t.writer("k");
         k.view->hook = killedAt([](LockCall c, const CURI&, const CURI&) { return c == LockCall::move; });
         t.take(k);
         LockWriter& b = t.writer("b");
         t.take(b);
         EXPECT_EQ(namesIn(t.server.get(), t.storage),
                   (std::vector<std::string>{"writeCache.lock", "writeCache.lock.*.new"}));
         // Ending b's hold frees the lock, so what the eleven minutes test is the age of k's
         // staging.
         b.hold = nullptr;
         t.now += 11 * 60;
         t.take(t.writer("c"));
       },
       "c"},
      {"a newcomer killed before its record: its staging is kept while the server dates it new, removed past the "
       "lease",
       [](RemoteLockTable& t) {
         LockWriter& k = t.writer("k");
         k.view->hook = killedAt([](LockCall c, const CURI&, const CURI&) { return c == LockCall::writeFile; });
         t.take(k);
         LockWriter& b = t.writer("b");
         t.take(b);
         const std::vector<std::string> both{"writeCache.lock", "writeCache.lock.*.new"};
         EXPECT_EQ(namesIn(t.server.get(), t.storage), both);
         b.hold = nullptr;
         // No time has passed, so c must leave the staging as b did.
         t.take(t.writer("c"));
         EXPECT_EQ(namesIn(t.server.get(), t.storage), both);
         t.writers.back().hold = nullptr;
         // Only the server's dates tell its age.
         P<basq::IFolderContentsIterator> it = t.server->getFolderContents(t.storage);
         while (it->nextItem())
           if (it->getItemName().endsWith(u".new")) {
             P<basq::IFileMetaModifier> m = t.server->createMetaModifier(t.storage << it->getItemName(), false);
             // Dates the folder eleven minutes back without moving now. It has no record, so this
             // date is all that changes between c's visit and d's.
             m->setCreatedTime(basq::CTime::fromMicros((t.now - 11 * 60) * 1000000));
             m->applyCachedChanges();
           }
         t.take(t.writer("d"));
       },
       "d"},
      {"a newcomer slower than the lease between its record and its move gives up before it moves",
       [](RemoteLockTable& t) {
         LockWriter& a = t.writer("a");
         a.view->hook = [&t](LockCall c, const CURI&, const CURI&) {
           // The write takes nine minutes by the shared clock, which is past the writer's own
           // limit though still within the lease.
           if (c == LockCall::writeFile) t.now += 9 * 60;
           return Fault::none;
         };
         t.take(a);
         EXPECT_NE(a.refused.find("could not be taken before"), std::string::npos) << a.refused;
         t.take(t.writer("b"));
       },
       "b"},
      {"a newcomer whose clock runs a quarter of an hour ahead finds a holder's fresh record held",
       [](RemoteLockTable& t) {
         t.take(t.writer("a"));
         // By b's own clock a's new record would look fifteen minutes old, past the lease. b must
         // go by the server's dates and leave it.
         t.take(t.writer("b"), [&t] { return t.now + 15 * 60; });
       },
       "a"},
      {"a newcomer whose clock runs behind takes a record the server dates a lease old over",
       [](RemoteLockTable& t) {
         t.leaveLock(t.leftRecord(t.now - 11 * 60), 11 * 60);
         t.take(t.writer("b"), [&t] { return t.now - 24 * 60 * 60; });
       },
       "b"},
      {"a killed holder's record from a clock a day ahead holds the storage a lease, no longer",
       [](RemoteLockTable& t) {
         // The record claims a time a day ahead but the server dates it now. It is refused at
         // first and taken over eleven minutes later, not a day later.
         t.leaveLock(t.leftRecord(t.now + 24 * 60 * 60));
         LockWriter& b = t.writer("b");
         t.take(b);
         EXPECT_NE(b.refused.find("held by someone else"), std::string::npos) << b.refused;
         t.now += 11 * 60;
         t.take(t.writer("c"));
       },
       "c"},
      {"a holder paused where none of its clocks saw it learns at its next read-back, before it writes",
       [](RemoteLockTable& t) {
         LockWriter& a = t.writer("a");
         const int64_t frozen = t.now;
         // Captured by value, so a's clock stands still while the server's goes on.
         t.take(a, [frozen] { return frozen; });
         t.now += 11 * 60;
         t.take(t.writer("b"));
         EXPECT_NO_THROW(a.hold->check(false)) << "its own clocks say it was never away";
         // Reading the record back finds b's token. The hold remembers the loss, so the cheap
         // check below, which passed a moment ago, now throws too.
         EXPECT_THROW(a.hold->check(true), basq::CLockLostError);
         EXPECT_THROW(a.hold->check(false), basq::CLockLostError);
         a.hold = nullptr;
       },
       "b"},
      {"a newcomer killed while it removes the lock it moved aside: the next holder removes what it left",
       [](RemoteLockTable& t) {
         t.leaveLock(t.leftRecord(t.now - 11 * 60), 11 * 60);
         LockWriter& b = t.writer("b");
         // b dies after moving the old lock aside and before putting its own in place, so the
         // lock's name is free, with one ".left" and one ".new" folder beside it.
         b.view->hook = killedAt([](LockCall c, const CURI& f, const CURI&) {
           return c == LockCall::deleteFile && lockUriEndsWith(f, ".left/owner");
         });
         t.take(b);
         EXPECT_EQ(namesIn(t.server.get(), t.storage),
                   (std::vector<std::string>{"writeCache.lock.*.left", "writeCache.lock.*.new"}));
         t.take(t.writer("c"));
       },
       "c",
       // Its staging, of another machine, stays until the server dates it a lease old.
       {"writeCache.lock", "writeCache.lock.*.new"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RemoteLockTable& t = *this;
    // Ends the previous case's holds while the server they were made on is still there.
    writers.clear();
    // Cases keep references to writers while adding others; without the reserved room a
    // reallocation would leave them dangling.
    writers.reserve(8);
    newServer();
    c.run(t);
    EXPECT_EQ(writing(), std::vector<std::string>{c.writer});
    for (const LockWriter& w : writers) {
      // Looks just at losers refused when they tried. A writer that got the lock and lost it later
      // has no message, and the expected writer needs none.
      if (w.hold || w.machine == c.writer || w.refused.empty()) continue;
      EXPECT_TRUE(w.refused.find("held by someone else") != std::string::npos ||
                  w.refused.find("answer was lost") != std::string::npos || w.refused == "killed" ||
                  w.refused.find("could not be taken before") != std::string::npos)
          << w.machine << ": " << w.refused;
    }
    // Only the lock itself is left beside the storage's own files.
    EXPECT_EQ(namesIn(server.get(), storage), c.beside);
    writers.clear();
  }
}

// A record is judged by its content alone before the server's dates: what
// time it gives, however far off, leaves it held; one that is no record of
// ours is left.
TEST(RemoteLockRecord, TheTimeARecordGivesCountsForNothing) {
  // The extremes of a signed 64-bit number are read and leave the record held. Twenty nines do not
  // fit in 64 bits, so that text is no number, like "12x" and the empty text, and the record
  // counts as abandoned.
  const struct {
    const char* renewed;
    bool abandoned;
  } cases[] = {
      {"-9223372036854775808", false},
      {"-1", false},
      {"0", false},
      {"9223372036854775807", false},
      {"99999999999999999999", true},  // no number
      {"12x", true},
      {"", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.renewed);
    EXPECT_EQ(basq::isRemoteLockRecordAbandoned("boot b\nmachine elsewhere\npid 1\nrenewed " + std::string(c.renewed) +
                                                "\nstart 1\ntoken t\n"),
              c.abandoned);
  }
}

}  // namespace
