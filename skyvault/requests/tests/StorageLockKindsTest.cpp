// The storage's lock on every kind of server we write (WebDAV on Apache,
// and the test servers of Dropbox, Google Drive and OneDrive): a second
// writer is refused as "held by someone else" with the holder named, also
// when the other took the lock while it was still making its record (two
// first runs at once), and the next takes the lock once it is let go.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "../../dropbox/tests/DropBoxTestSupport.h"
#include "../../googledrive/tests/GoogleDriveTestSupport.h"
#include "../../onedrive/tests/OneDriveTestSupport.h"
#include "../../webdav/tests/WebDAVTestSupport.h"
#include "basq/RemoteLock.h"
#include "strxtest/HookedFileSystem.h"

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

}  // namespace
