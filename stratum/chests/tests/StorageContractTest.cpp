// Every storage of this folder keeps the one storage contract
// (strxtest/StorageContract.h): the local storage bare and with its write
// cache and postponed operations, the asynchronous local storage, a proxy
// chain built by hand (client, direct channel, server, local storage), the
// piece-ordered storage of a run's workers and the read-only view, each on
// the local file system and on a failing one whose place disappears in the
// middle and comes back.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "basq/LocalFileSystem.h"
#include "strx/AsyncLocalStorage.h"
#include "strx/BackupStorageProxyClient.h"
#include "strx/BackupStorageProxyServer.h"
#include "strx/DirectZaravoZedxyClientChannel.h"
#include "strx/LocalStorage.h"
#include "strx/PieceOrderedStorage.h"
#include "strx/ReadOnlyStorage.h"
#include "strxtest/FailingDoubles.h"
#include "strxtest/StorageContract.h"
#include "strxtest/TempDir.h"

using basq::CURI;
using basq::P;
using namespace strx;
namespace fs = std::filesystem;

namespace {

CURI uriOf(const fs::path& p) { return CURI(basq::fromHostPath(p.string()), false); }
CNativePath pathOf(const fs::path& p) { return basq::fromHostPath(p.string()); }

// A proxy client over its own chain; the channel's worker stops with it.
class CChainClient : public CBackupStorageProxyClient {
 public:
  // The base class gets the channel, and m_channel keeps a reference of its own, so the channel is
  // still there for the destructor after the opener's P has gone.
  CChainClient(CDirectZaravoZedxyClientChannel* channel /* kept */, const CURI& uri)
      : CBackupStorageProxyClient(channel, uri, CLocalStorage::getMaxStoreTimeDeviation(), false), m_channel(channel) {}
  // This body runs before m_channel lets go and before the base destructor, so the channel is
  // still alive when it is told to stop.
  ~CChainClient() override { m_channel->stop(true); }

 private:
  P<CDirectZaravoZedxyClientChannel> m_channel;
};

// The folders and the file system of one contract run. dir must stay the first member: chest and
// work are computed from it, and members are initialised in the order they are declared.
struct ContractPlace {
  strxtest::TempDir dir;
  fs::path chest = dir.path() / "chest";
  fs::path work = dir.path() / "work";
  P<basq::IFileSystem> files;
  // Null unless the constructor was asked for a failing file system; then it is the same object as
  // files.
  P<strxtest::CFailingFileSystem> failing;

  explicit ContractPlace(bool overFailingFileSystem) {
    fs::create_directories(work / "postponedOps");
    P<basq::IFileSystem> local(new basq::CFileSystem());
    if (overFailingFileSystem) {
      // The failing file system wraps the local one, and files then points at the wrapper, so each
      // storage opened on this place goes through it and one failAll call reaches them all.
      failing = new strxtest::CFailingFileSystem(local.get());
      files = failing.get();
    } else {
      files = local;
    }
  }
  // Without postponed operations the storage gets an empty path instead of the folder made in the
  // constructor. Each call builds another storage over the same chest.
  P<CLocalStorage> local(bool withWriteCache, bool postponed) {
    return new CLocalStorage(files.get(), uriOf(chest), uriOf(dir.path()), withWriteCache,
                             postponed ? pathOf(work / "postponedOps") : CNativePath(), nullptr);
  }
};

using Opener = std::function<strxtest::OpenedStorage(ContractPlace&)>;

struct Kind {
  const char* name;
  Opener open;
};

const Kind kKinds[] = {
    {"local storage", [](ContractPlace& p) { return strxtest::OpenedStorage::writable(p.local(false, false).get()); }},
    {"local storage with write cache and postponed operations",
     [](ContractPlace& p) { return strxtest::OpenedStorage::writable(p.local(true, true).get()); }},
    {"asynchronous local storage",
     [](ContractPlace& p) {
       // Of the two paths below work only postponedOps exists by now; storageState is just a name
       // handed to the storage.
       P<CAsyncLocalStorage> s(new CAsyncLocalStorage(p.files.get(), uriOf(p.chest), uriOf(p.dir.path()), false, 0,
                                                      pathOf(p.work / "storageState"),
                                                      pathOf(p.work / "postponedOps"), nullptr));
       return strxtest::OpenedStorage::writable(s.get());
     }},
    {"proxy chain through the direct channel",
     [](ContractPlace& p) {
       // The chain is built from its far end: local storage, server, channel, client. Only the
       // client is handed out, and the P variables here end with the lambda.
       P<CBackupStorageProxyServer> server(new CBackupStorageProxyServer(p.local(false, true).get(), 3));
       P<CDirectZaravoZedxyClientChannel> channel(new CDirectZaravoZedxyClientChannel(server.get(), 10));
       P<CChainClient> client(new CChainClient(channel.get(), uriOf(p.chest)));
       return strxtest::OpenedStorage::writable(client.get());
     }},
    {"piece-ordered storage in front of the local storage",
     [](ContractPlace& p) {
       P<CPieceWorkers> workers(new CPieceWorkers(4));
       P<CPieceOrderedStorage> s(new CPieceOrderedStorage(p.local(false, false).get(), workers.get()));
       return strxtest::OpenedStorage::writable(s.get());
     }},
    {"read-only view",
     [](ContractPlace& p) {
       // A view cannot fill the chest itself, so a writer over the same chest goes with it. Both
       // use p.files, so on the failing file system they lose the place together.
       P<CLocalStorage> writer = p.local(false, false);
       P<CReadOnlyLocalStorage> view(new CReadOnlyLocalStorage(p.files.get(), uriOf(p.chest), uriOf(p.dir.path()),
                                                               nullptr));
       return strxtest::OpenedStorage::view(writer.get(), view.get());
     }},
};

}  // namespace

TEST(StorageContract, EveryStorageKeepsIt) {
  // Six kinds on two file systems make twelve runs, each with a new ContractPlace, so no run finds
  // files of another.
  for (const Kind& kind : kKinds) {
    for (bool failing : {false, true}) {
      SCOPED_TRACE(std::string(kind.name) + (failing ? " on a failing file system" : " on the local file system"));
      ContractPlace place(failing);
      strxtest::StorageUnderTest s;
      // The lambda refers to place and kind instead of copying them; place is declared before s
      // and so outlives it.
      s.open = [&] { return kind.open(place); };
      // setLost stays empty on the local file system, where place.failing is null and could not be
      // called.
      if (failing) {
        s.setLost = [&](bool lost) {
          // While the place is lost, calls fail with deviceLost; an empty ErrorFactory ends that
          // and the place is back.
          place.failing->failAll(lost ? strxtest::throwProblem(basq::CFileSystemError::deviceLost)
                                      : strxtest::ErrorFactory());
        };
      }
      strxtest::expectStorageContract(s);
    }
  }
}
