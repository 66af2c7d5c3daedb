// Restores a local data-based storage into a folder, as a restore thread
// drives the restorer: every root folder of the backup as of a time (by
// default the newest), each below its own folder of the destination.
//
//   strx_restore STORAGE DEST [--password TEXT] [--time UNIX_SECONDS]
//                [--log FILE]
//
// STORAGE is the folder that holds the storage, DEST the folder to restore
// into (made when missing). The restore log goes to FILE (default
// DEST/../restoreLog.txt). Without a $WINSIM_ROOT the program makes a
// machine of its own in a temporary folder whose drive C: is the host's
// "/". It prints "restoredBytes N" and "errors N"; it exits with 1 when an
// item failed or the restore could not go on.
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "basq/Files.h"
#include "basq/LocalFileSystem.h"
#include "basq/Path.h"
#include "basq/SystemPaths.h"
#include "reliq/PasswordKeyCache.h"
#include "strx/AppConfig.h"
#include "strx/FileSystemBackupChest.h"
#include "strx/InternalEncrypt.h"
#include "strx/RestoreController.h"
#include "strx/RestoreLog.h"
#include "strx/Restorer.h"

namespace fs = std::filesystem;
using basq::P;
using basq::String;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s STORAGE DEST [--password TEXT] [--time UNIX_SECONDS] [--log FILE]\n", argv[0]);
    return 2;
  }
  const fs::path storage = fs::absolute(argv[1]), dest = fs::absolute(argv[2]);
  fs::path log = dest.parent_path() / "restoreLog.txt";
  std::string password = "strx backup sample";
  basq::CTime time;  // invalid: no limit
  for (int i = 3; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--password" && i + 1 < argc) password = argv[++i];
    else if (a == "--time" && i + 1 < argc) time = basq::CTime::fromCTime(std::atoll(argv[++i]));
    else if (a == "--log" && i + 1 < argc) log = fs::absolute(argv[++i]);
    else {
      std::fprintf(stderr, "strx_restore: unknown argument '%s'\n", a.c_str());
      return 2;
    }
  }
  fs::path machine;
  try {
    fs::create_directories(dest);
    strx::CAppConfig::get();
    strx::CInternalEncrypt::get();
    if (!std::getenv("WINSIM_ROOT")) {
      std::string templ = (fs::temp_directory_path() / "strx_restore-XXXXXX").string();
      if (!::mkdtemp(templ.data())) throw std::runtime_error("cannot make a temporary folder");
      machine = templ;
      std::ofstream(machine / "drives.ini") << "[drives]\nC=/\n";
      std::ofstream(machine / "folders.ini");
      ::setenv("WINSIM_ROOT", machine.c_str(), 1);
      if (!std::getenv("TMPDIR")) ::setenv("TMPDIR", "/tmp", 1);
      basq::CCachedEnvVars::clear();
    }

    P<basq::IFileSystem> files(new basq::CFileSystem());
    const basq::CURI parent(basq::fromHostPath(storage.parent_path().string()), false);
    P<strx::IBackupChest> chest(new strx::CFileSystemBackupChest(
        files, strx::CFileSystemBackupLocation(String::fromUTF8(storage.filename().string()), strx::CVolumeBasedURI(),
                                               parent),
        strx::CNativePath(), static_cast<strx::BackupFormat>(-1), false, true));
    P<strx::IReadOnlyBackupStorage> store = chest->createReadOnlyStorageObject();
    P<reliq::CPasswordKeyCache> keys(new reliq::CPasswordKeyCache(basq::TCryptBuffer<char>::fromString(password)));
    const basq::CURI destURI(basq::fromHostPath(dest.string()), false);
    P<strx::CRestoreLogWriter> handler(new strx::CRestoreLogWriter(basq::fromHostPath(log.string()), true, false));
    P<strx::CRestoreAllController> controller(
        new strx::CRestoreAllController(store.get(), keys.get(), files.get(), destURI, time));
    P<strx::CRestorer> restorer(
        new strx::CRestorer(store.get(), keys.get(), controller.get(), files.get(), destURI, handler.get(), false));
    while (!restorer->isFinished()) restorer->work();
    strx::IRestorer::StateInfo info;
    restorer->getStateInfo(info);
    std::printf("restoredBytes %lld\nerrors %lld\n", static_cast<long long>(info.totalRestoredBytes),
                static_cast<long long>(restorer->getErrorCount()));
    if (!machine.empty()) fs::remove_all(machine);
    return restorer->getErrorCount() == 0 ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "strx_restore: %s\n", e.what());
    if (!machine.empty()) fs::remove_all(machine);
    return 1;
  }
}
