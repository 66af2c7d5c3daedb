// The storage's lock on every kind of server we write (WebDAV on Apache,
// and the test servers of Dropbox, Google Drive and OneDrive): a second
// writer is refused as "held by someone else" with the holder named, also
// when the other took the lock while it was still making its record (two
// first runs at once), and the next takes the lock once it is let go.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <json/json.h>

#include "../../dropbox/tests/DropBoxTestSupport.h"
#include "../../googledrive/tests/GoogleDriveTestSupport.h"
#include "../../onedrive/tests/OneDriveTestSupport.h"
#include "../../webdav/tests/WebDAVTestSupport.h"
#include "basq/RemoteLock.h"
#include "strxtest/HookedFileSystem.h"
#include "strxtest/WaitFor.h"

using basq::CURI;
using basq::P;
using basq::String;

namespace {

struct KindsLockServer {
  std::function<basq::IFileSystem*()> fs;
  CURI folder;  // the storage's
};

std::string lockRefusalOf(basq::IFileSystem* fs, const CURI& lock, const std::string& machine) {
  basq::RemoteLockParty party;
  party.machine = machine;
  party.renewsByItself = false;
  try {
    basq::holdRemoteLock(fs, lock, party);
  } catch (const basq::CLockFileError& e) {
    return e.getMessage().toUTF8() + " | " + e.getProp("owner").toUTF8() + " | " + e.getProp("uri").toUTF8();
  } catch (const basq::CError& e) {
    return "another error: " + e.getMessage().toUTF8();
  }
  return "taken";
}

TEST(StorageLockKinds, ASecondWriterIsRefusedWithTheHolderNamedOnEveryKind) {
  struct Kind {
    const char* name;
    std::function<std::shared_ptr<void>(KindsLockServer&)> start;
  };
  const Kind kinds[] = {
      {"WebDAV (Apache)",
       [](KindsLockServer& k) {
         auto s = std::make_shared<webdavtest::DavServer>(webdavtest::DavServer::apache);
         k.fs = [s] { return static_cast<basq::IFileSystem*>(s->fs.get()); };
         k.folder = s->uri("/storage");
         return std::shared_ptr<void>(s);
       }},
      {"Dropbox",
       [](KindsLockServer& k) {
         auto server = std::make_shared<dropboxtest::DropBoxServer>();
         auto account = std::make_shared<dropboxtest::Account>(*server);
         k.fs = [account] { return static_cast<basq::IFileSystem*>(account->fs.get()); };
         k.folder = dropboxtest::Account::uri("/storage");
         return std::shared_ptr<void>(std::make_shared<std::pair<decltype(server), decltype(account)>>(server, account));
       }},
      {"Google Drive",
       [](KindsLockServer& k) {
         auto d = std::make_shared<gdrivetest::SignedInDrive>();
         k.fs = [d] { return static_cast<basq::IFileSystem*>(d->fs.get()); };
         k.folder = gdrivetest::SignedInDrive::uri("/root/storage");
         return std::shared_ptr<void>(d);
       }},
      {"OneDrive",
       [](KindsLockServer& k) {
         auto d = std::make_shared<onedrivetest::SignedInOneDrive>();
         k.fs = [d] { return static_cast<basq::IFileSystem*>(d->fs.get()); };
         k.folder = onedrivetest::SignedInOneDrive::uri("/storage");
         return std::shared_ptr<void>(d);
       }},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    KindsLockServer k;
    const std::shared_ptr<void> running = kind.start(k);
    k.fs()->createFolder(k.folder, 0777);
    const CURI lock = k.folder << String(u"writeCache.lock");
    const std::string refused =
        "The lock file is held by someone else | first | " + lock.toString(true).toUTF8();
    {
      basq::RemoteLockParty first;
      first.machine = "first";
      first.renewsByItself = false;
      P<basq::CRemoteLockHold> held = basq::holdRemoteLock(k.fs(), lock, first);
      EXPECT_EQ(lockRefusalOf(k.fs(), lock, "second"), refused);
      EXPECT_NO_THROW(held->check(true));
    }
    // Two first runs at once: the second takes the lock while the first
    // writes its record, and the first is refused as any later one.
    {
      P<strxtest::CHookedFileSystem> view = new strxtest::CHookedFileSystem(k.fs());
      P<basq::CRemoteLockHold> second;
      view->hook = [&](strxtest::CHookedFileSystem::Call c, const CURI&, const CURI&) {
        if (c == strxtest::CHookedFileSystem::Call::writeFile && !second) {
          basq::RemoteLockParty party;
          party.machine = "second";
          party.renewsByItself = false;
          second = basq::holdRemoteLock(k.fs(), lock, party);
        }
        return strxtest::CHookedFileSystem::Fault::none;
      };
      EXPECT_EQ(lockRefusalOf(view.get(), lock, "first"),
                "The lock file is held by someone else | second | " + lock.toString(true).toUTF8());
      ASSERT_TRUE(second);
      EXPECT_NO_THROW(second->check(true));
    }
    EXPECT_EQ(lockRefusalOf(k.fs(), lock, "third"), "taken");
    EXPECT_FALSE(k.fs()->pathExists(lock));
  }
}

// Google Drive's folders hold any number of items of one title, and a move
// without overwrite is a look-up, then a PATCH of the title. Two writers of
// their own (each a file system with its own listing cache, as two
// processes are) race the move: one is held at its move, its look-up
// answered from the listing it made with its folder, while the other
// moves, so both folders come to bear the lock's name. Exactly one writer
// holds, the other is refused before it writes, and one lock is left.
TEST(StorageLockKinds, TwoNewcomersRacingTheMoveOnGoogleDriveLeaveOneWriter) {
  using Call = strxtest::CHookedFileSystem::Call;
  using Fault = strxtest::CHookedFileSystem::Fault;
  const struct {
    const char* what;
    bool earlierHeld;  // the one that made its folder first is held; else the later one
    const char* holder;
  } cases[] = {
      {"the earlier newcomer held between its look-up and its rename", true, "later"},
      {"the later newcomer held between its look-up and its rename", false, "earlier"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    gdrivetest::SignedInDrive d;
    P<skyvault::CGoogleDriveFileSystem> second = new skyvault::CGoogleDriveFileSystem(
        new skyvault::CRequestRecycler(10), CURI(String(d.server.base() + "/oauth")), "test-app", d.server.apiHost(),
        "localhost");
    second->setLoginManager(d.logins);
    const CURI storage = gdrivetest::SignedInDrive::uri("/root/storage");
    const CURI lock = storage << String(u"writeCache.lock");
    d.fs->createFolder(storage, 0777);
    P<strxtest::CHookedFileSystem> earlierView = new strxtest::CHookedFileSystem(d.fs.get());
    P<strxtest::CHookedFileSystem> laterView = new strxtest::CHookedFileSystem(second.get());
    struct Taker {
      P<basq::CRemoteLockHold> hold;
      std::string outcome;
    } earlier, later;
    auto take = [&](basq::IFileSystem* fs, const std::string& machine, Taker& t) {
      basq::RemoteLockParty party;
      party.machine = machine;
      party.renewsByItself = false;
      try {
        t.hold = basq::holdRemoteLock(fs, lock, party);
        t.outcome = "taken";
      } catch (const basq::CError& e) {
        t.outcome = e.getMessage().toUTF8();
      }
    };
    std::atomic<bool> atMove{false}, go{false}, earlierDone{false};
    earlierView->hook = [&](Call call, const CURI&, const CURI& to) {
      if (call == Call::move && to == lock && !atMove) {
        atMove = true;
        EXPECT_TRUE(strxtest::waitFor("the later newcomer to let the earlier one move", [&] { return go.load(); }));
      }
      return Fault::none;
    };
    std::thread first([&] {
      take(earlierView.get(), "earlier", earlier);
      earlierDone = true;
    });
    EXPECT_TRUE(strxtest::waitFor("the earlier newcomer at its move", [&] { return atMove.load(); }));
    if (!c.earlierHeld) {
      laterView->hook = [&](Call call, const CURI&, const CURI& to) {
        if (call == Call::move && to == lock && !go) {
          go = true;
          EXPECT_TRUE(strxtest::waitFor("the earlier newcomer done", [&] { return earlierDone.load(); }));
        }
        return Fault::none;
      };
    }
    take(laterView.get(), "later", later);
    go = true;
    first.join();
    earlierView->hook = nullptr;
    laterView->hook = nullptr;
    Taker& holder = std::string(c.holder) == "later" ? later : earlier;
    Taker& loser = std::string(c.holder) == "later" ? earlier : later;
    // Both moved their folders in under the lock's name, and both claimed.
    int made = 0;
    for (const Json::Value& r : d.server.log())
      if (r["method"].asString() == "POST" && r["path"].asString() == "/drive/v2/files") ++made;
    EXPECT_EQ(made, 5) << "the storage, two folders and two claims";
    EXPECT_EQ(holder.outcome, "taken");
    EXPECT_NE(loser.outcome.find("held by someone else"), std::string::npos) << loser.outcome;
    EXPECT_FALSE(loser.hold);
    ASSERT_TRUE(holder.hold);
    EXPECT_NO_THROW(holder.hold->check(true));
    int named = 0;
    Json::Value tree = d.server.tree();
    for (const std::string& id : tree.getMemberNames())
      if (tree[id]["title"].asString().compare(0, 15, "writeCache.lock") == 0) ++named;
    EXPECT_EQ(named, 1) << "one lock and no staging left";
    holder.hold = nullptr;
    EXPECT_FALSE(d.fs->pathExists(lock));
  }
}

}  // namespace
