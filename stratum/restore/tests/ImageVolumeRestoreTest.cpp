// Volume image restore: backed-up volumes of a test backup folder written
// onto volumes of the simulated machine (image files in its device table)
// by the volume restorer, the multi-volume restorer and the volume restore
// thread with its client; the parameters' INI text; reads of the backup
// that fail; destinations that are too small or hold what the restore
// needs; the disk restore thread's own choices.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <filesystem>
#include <fstream>
#include <functional>

#include "../../imagebackup/tests/ImageBackupTestFolder.h"
#include "FailingGrainReads.h"
#include "basq/Error.h"
#include "basq/Log.h"
#include "strx/ImageBackupDiskRestoreThread.h"
#include "strx/ImageBackupVolumeRestoreParams.h"
#include "strx/ImageBackupVolumeRestoreThread.h"
#include "strx/ImageBackupVolumeRestorer.h"
#include "strx/ImageRestoreDestinations.h"
#include "strx/RestoreClient.h"
#include "strx/SecretFiles.h"
#include "strx/StorageSystem.h"
#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"
#include "strxtest/TestMachine.h"
#include "strxtest/WaitFor.h"

using basq::CURI;
using basq::P;
using basq::String;
using imagetest::CMemoryVolume;
using imagetest::CTestBackupFolder;
using imagetest::localFS;
using namespace strx;
using strxtest::mustRunTool;
using strxtest::shellQuote;
namespace fs = std::filesystem;

namespace {

// The tail 0000000001a1 is also the text the failing-reads test hands to its file system to choose
// volume A's backup data, so the two must change together.
const char* kVolumeA = "\\\\?\\Volume{00000059-0000-0000-0000-0000000001a1}\\";
const char* kVolumeB = "\\\\?\\Volume{00000059-0000-0000-0000-0000000001b2}\\";
// The destinations' ids differ from the sources', so a restore that wrote to the volume named in
// the backup would leave these images zero and fail the content checks.
const char* kDest1 = "\\\\?\\Volume{00000059-0000-0000-0000-0000000001d1}\\";
const char* kDest2 = "\\\\?\\Volume{00000059-0000-0000-0000-0000000001d2}\\";



class ImageVolumeRestore : public ::testing::Test {
 protected:
  // Builds two revisions with the change to A in between. B stays the same, so b->bytes is the
  // expected content of either revision; a->bytes matches revision 1 alone, and revision 0's A has
  // to be fetched with saved().
  void SetUp() override {
    // The drive table is written and the cached environment dropped before the backup runs, since
    // the paths used from here on are resolved through drive C, which stands for the host's root.
    machine.write("drives.ini", "[drives]\nC=/\n");
    basq::CCachedEnvVars::clear();
    a->fill(0, 9 << 20, 1);
    b->fill(0, 3 << 20, 2);
    backup.reset(new CTestBackupFolder(dir.file("backup"), backupFormatImage));
    backup->run(0, {a.get(), b.get()});
    a->change(20, 3);
    backup->run(1, {a.get(), b.get()});
    fs::create_directories(dir.file("control"));
    params->setBackupFolderURI(backup->folder());
    params->setBackupFormat(backupFormatImage);
    params->setControlFolder(basq::fromHostPath(dir.file("control")));
    // Comes last because it writes the device table with the sizes most tests want: 9 MiB and 3
    // MiB, exactly the sizes of A and B.
    describe(9 << 20, 3 << 20);
  }
  // The destinations, zeroed, of the given sizes.
  void describe(int64_t size1, int64_t size2, const std::string& extra = std::string()) {
    // The image file is removed first because truncate keeps the bytes of a file that already
    // exists; a fresh sparse file reads as zeros. Tests call this again to wipe what an earlier
    // restore wrote.
    std::string ini;
    for (auto [id, name, size] : {std::tuple<const char*, const char*, int64_t>{kDest1, "d1.img", size1},
                                  {kDest2, "d2.img", size2}}) {
      fs::remove(dir.file(name));
      mustRunTool("truncate -s " + std::to_string(size) + " " + shellQuote(dir.file(name)));
      // name[1] is the digit of the image name, so "d1.img" gives the section [volume.1] and
      // "d2.img" gives [volume.2]. Another naming scheme would break the section names.
      ini += std::string("[volume.") + name[1] + "]\nid=" + id + "\nimage=" + dir.file(name) + "\n";
    }
    // The extra text lands behind the last key of [volume.2], so plain key=value lines in it
    // belong to the second destination.
    machine.write("devices.ini", ini + extra);
  }
  // Volume folders are handed over relative to the backup folder because addVolume refuses
  // absolute URIs.
  CURI relative(int n, CMemoryVolume* v) const { return backup->volumeFolder(n, v).toRelative(backup->folder()); }
  // Runs a restorer to its end; the progress never goes back.
  void runToEnd(IRestorer* r) {
    double last = 0;
    for (int steps = 0; !r->isFinished(); ++steps) {
      // The bound turns a restorer that stops advancing into a failure instead of a hang. A fatal
      // assertion returns from this helper alone, so the calling test still runs its own checks
      // afterwards.
      ASSERT_LT(steps, 10000);
      r->work();
      EXPECT_GE(r->getProgress(), last);
      last = r->getProgress();
    }
    // Compared exactly: summed shares that end a little below 1 would not do. A restorer that is
    // finished from the start skips the loop and must report 1.0 as well.
    EXPECT_EQ(r->getProgress(), 1.0);
  }

  // Members are built in this order and destroyed in reverse, so the machine and the temporary
  // folder outlive the storage system, the volumes and the backup that use them.
  strxtest::CTestMachine machine;
  strxtest::TempDir dir;
  // Created before SetUp writes the device table, and kept while tests rewrite it, so the tests
  // depend on the storage system picking up the table's current state when a volume is used.
  P<CStorageSystem> storage = new CStorageSystem();
  P<CMemoryVolume> a = new CMemoryVolume(String::fromUTF8(kVolumeA), 9 << 20);
  P<CMemoryVolume> b = new CMemoryVolume(String::fromUTF8(kVolumeB), 3 << 20);
  std::unique_ptr<CTestBackupFolder> backup;
  P<CImageBackupVolumeRestoreParams> params = new CImageBackupVolumeRestoreParams();
};

TEST_F(ImageVolumeRestore, VolumesOfTwoRevisionsComeBackAndEachWeighsTheSame) {
  // Revision 0's A (read through revision 1's newer disk) and revision 1's B.
  params->addVolume(relative(0, a.get()), String::fromUTF8(kDest1));
  params->addVolume(relative(1, b.get()), String::fromUTF8(kDest2));
  P<CImageBackupMultiVolumeRestorer> r =
      new CImageBackupMultiVolumeRestorer(params, backupFormatImage, localFS(), storage, nullptr, false);
  EXPECT_EQ(r->getProgress(), 0.0);
  // A is two chunks: after the first, more than a quarter and less than a half is done.
  r->work();
  // A chunk is 6553600 bytes and A has 9437184, so A is about 0.69 done; as one of two equally
  // weighted volumes it adds about 0.35. Weighing by bytes would give 6553600 / 12582912, about
  // 0.52, and break the upper limit.
  EXPECT_GT(r->getProgress(), 0.25);
  EXPECT_LT(r->getProgress(), 0.5);
  IRestorer::StateInfo info;
  r->getStateInfo(info);
  EXPECT_EQ(info.currItem, String::fromUTF8(kDest1));
  EXPECT_EQ(info.totalSize, -1);
  runToEnd(r.get());
  EXPECT_EQ(r->getErrorCount(), 0);
  const std::string d1 = strxtest::readFile(dir.file("d1.img")), d2 = strxtest::readFile(dir.file("d2.img"));
  // compare() sets the cut piece against the whole saved string, so a saved image of another
  // length than 9 MiB fails too, not just one with other bytes.
  EXPECT_TRUE(d1.compare(0, size_t(9 << 20), backup->saved(backup->volumeFolder(0, a.get()))) == 0);
  EXPECT_TRUE(d2.compare(0, size_t(3 << 20), b->bytes) == 0);
  // Guards the check above: were both revisions of A alike, restoring the wrong one would go
  // unnoticed.
  EXPECT_NE(backup->saved(backup->volumeFolder(0, a.get())), a->bytes) << "the revisions differ";
  // No volumes: done at once.
  P<CImageBackupVolumeRestoreParams> none = new CImageBackupVolumeRestoreParams();
  none->setBackupFolderURI(backup->folder());
  P<CImageBackupMultiVolumeRestorer> empty =
      new CImageBackupMultiVolumeRestorer(none, backupFormatImage, localFS(), storage, nullptr, false);
  EXPECT_TRUE(empty->isFinished());
  EXPECT_EQ(empty->getProgress(), 1.0);
}

// The constructor makes the size check, so an unsuitable destination is refused before any call to
// work().
TEST_F(ImageVolumeRestore, ADestinationExactlyAsLargePassesOneByteLessIsRefusedWithItsSizes) {
  const CURI folder = backup->volumeFolder(1, b.get());
  P<CImageBackupVolumeRestorer> exact = new CImageBackupVolumeRestorer(
      localFS(), folder, backupFormatImage, String(), String::fromUTF8(kDest2), storage, nullptr, false);
  // The limit is read from the restorer, so in - 1 is one byte short of what it really compares
  // with, whatever constant the fixture used.
  const int64_t in = exact->getInSize();
  // Let go before describe() deletes and recreates the image file, so that no restorer is still
  // attached to the old one.
  exact = nullptr;
  describe(9 << 20, in - 1);
  try {
    new CImageBackupVolumeRestorer(localFS(), folder, backupFormatImage, String(), String::fromUTF8(kDest2), storage,
                                   nullptr, false);
    ADD_FAILURE() << "accepted";
  } catch (const basq::CError& e) {
    EXPECT_EQ(e.getMessage(), u"Cannot restore volume backup. Destination volume is not big enough.");
    // The error carries both sizes and the device path as properties, which lets a caller report
    // the shortfall without parsing the message.
    EXPECT_EQ(e.getProps().get(u"inSize"), basq::toString(in));
    EXPECT_EQ(e.getProps().get(u"destSize"), basq::toString(in - 1));
    EXPECT_EQ(e.getProps().get(u"destDevicePath"), String::fromUTF8(kDest2));
  }
}

// A block gets three reads in total. With 1 or 2 failures a later read succeeds and the result is
// complete; with 3 the block is given up, counted as one error, and the restore goes on with the
// next.
TEST_F(ImageVolumeRestore, ReadsThatFailTwiceAreRetriedAThirdFailureSkipsTheBlockAndLogsIt) {
  const std::string saved = backup->saved(backup->volumeFolder(1, a.get()));
  for (int failures : {1, 2, 3}) {
    SCOPED_TRACE(failures);
    // Zeroes the destination again on each pass. Without it, the first chunk written by the pass
    // before would still be there when the last pass expects zeros.
    describe(9 << 20, 3 << 20);
    P<restoretest::CFailingGrainReads> failing = new restoretest::CFailingGrainReads(localFS(), u"0000000001a1");
    const basq::TPathImpl<basq::CWindowsPathTraits> logPath = basq::fromHostPath(dir.file("control/restoreLog.txt"));
    P<CRestoreLogWriter> logWriter = new CRestoreLogWriter(logPath, true, false);
    params->getVolumes().clear();
    params->addVolume(relative(1, a.get()), String::fromUTF8(kDest1));
    P<CImageBackupMultiVolumeRestorer> r =
        new CImageBackupMultiVolumeRestorer(params, backupFormatImage, failing, storage, logWriter, false);
    basq::CLogCapture log;
    // Set after the restorer is built, so that reads made during construction cannot use up the
    // failures meant for the first block.
    failing->failuresLeft = failures;
    runToEnd(r.get());
    logWriter = nullptr;
    const std::string got = strxtest::readFile(dir.file("d1.img"));
    // The first failure is logged as try 0 in all three passes, even when the retry then succeeds.
    EXPECT_TRUE(log.contains("Error reading backup data during volume restore (position 0, try: 0).", basq::LogError));
    // The script is found through the working directory, so the test has to be started from the
    // folder that contains restore/tests.
    const std::string summary = mustRunTool("python3 " + shellQuote((fs::current_path() / "restore/tests/restorelog.py").string()) +
                                            " " + shellQuote(dir.file("control/restoreLog.txt")) + " --summary");
    // rfind with position 0 can match at the start alone, which makes this a test for the
    // summary's first characters.
    EXPECT_EQ(summary.rfind("L\t", 0), 0u) << summary;
    EXPECT_NE(summary.find("\nl\t"), std::string::npos) << summary;
    if (failures < 3) {
      EXPECT_EQ(r->getErrorCount(), 0);
      EXPECT_TRUE(got.compare(0, saved.size(), saved) == 0);
      EXPECT_FALSE(log.contains("Not retrying anymore. Skipping block."));
      // A failure cured by a retry shows up in the program's log but not in the restore log; the
      // restore log names the cause once data was really skipped.
      EXPECT_EQ(summary.find("the test's unreadable sector"), std::string::npos) << summary;
    } else {
      EXPECT_EQ(r->getErrorCount(), 1);
      EXPECT_TRUE(log.contains("Not retrying anymore. Skipping block.", basq::LogError));
      EXPECT_NE(summary.find("the test's unreadable sector"), std::string::npos) << summary;
      // The first chunk (6.25 MiB) stays zero; the rest is whole.
      const size_t n = 6553600;
      // Nothing is written for the skipped block, so the destination keeps what it held, here
      // zeros. The remaining 9437184 - 6553600 = 2883584 bytes must sit at their proper offset,
      // not moved up into the gap.
      EXPECT_TRUE(got.substr(0, n) == std::string(n, '\0'));
      EXPECT_TRUE(got.compare(n, saved.size() - n, saved, n, saved.size() - n) == 0);
    }
  }
}

TEST_F(ImageVolumeRestore, VolumeFoldersOutsideTheBackupAndDestinationsHoldingItsFoldersAreRefusedBeforeWriting) {
  // A folder that climbs out of the backup folder, or names the backup
  // folder itself.
  for (const char* outside : {"../elsewhere", "2026-01-01 00-00-00/../..", "."}) {
    SCOPED_TRACE(outside);
    params->getVolumes().clear();
    params->addVolume(CURI(basq::TPathImpl<basq::CUnixPathTraits>(String(outside)), true), String::fromUTF8(kDest1));
    EXPECT_THROW(new CImageBackupMultiVolumeRestorer(params, backupFormatImage, localFS(), storage, nullptr, false),
                 basq::CError);
  }
  // Dots alone are no reason to refuse: "." drops out and "v/.." cancels itself, leaving r/w,
  // which is still inside the backup folder.
  EXPECT_EQ(CImageBackupMultiVolumeRestorer::resolveVolumeFolder(backup->folder(), CURI(u"r/./v/../w")),
            (backup->folder() << "r" << "w").toNormalized());
  // The second destination is mounted where the control folder lies (the
  // machine's view), or lies on a host file system holding it: the first is
  // not written either.
  std::string mount = "C:" + dir.file("control") + "\\";
  for (char& c : mount)
    if (c == '/') c = '\\';
  describe(9 << 20, 3 << 20, "mount=" + mount + "\n");  // the second's section ends the table
  params->getVolumes().clear();
  // The acceptable destination is listed first on purpose: checking each volume just before
  // writing it would let this one through, and the image check at the end would find data.
  params->addVolume(relative(1, a.get()), String::fromUTF8(kDest1));
  params->addVolume(relative(1, b.get()), String::fromUTF8(kDest2));
  basq::CLogCapture log;
  EXPECT_THROW(new CImageBackupMultiVolumeRestorer(params, backupFormatImage, localFS(), storage, nullptr, false),
               basq::CError);
  EXPECT_TRUE(log.contains("which the restore reads or writes.", basq::LogError));
  EXPECT_TRUE(strxtest::readFile(dir.file("d1.img")) == std::string(size_t(9 << 20), '\0'));
}

// The host's view: a loop device with a mounted file system that holds the
// control folder; and the storage system's refusal to write a device that
// is mounted, unless told to dismount it.
TEST(ImageRestoreDestinations, ABlockDeviceWhoseMountedFileSystemHoldsAFolderIsRefused) {
  strxtest::CTestMachine machine;
  strxtest::TempDir dir;
  machine.write("drives.ini", "[drives]\nC=/\n");
  basq::CCachedEnvVars::clear();
  mustRunTool("truncate -s 16M " + shellQuote(dir.file("fs.img")));
  mustRunTool("mkfs.ext4 -q -F " + shellQuote(dir.file("fs.img")));
  // losetup picks a free loop device and prints its name. Where that is not permitted the test is
  // skipped here, when there is nothing to detach yet.
  const strxtest::ToolResult attached = strxtest::runTool("losetup -f --show " + shellQuote(dir.file("fs.img")));
  if (attached.exitCode != 0 || attached.out.empty()) GTEST_SKIP() << "no loop device here";
  const std::string loop = attached.out.substr(0, attached.out.find('\n'));
  fs::create_directories(dir.file("mnt"));
  const bool mounted = strxtest::runTool("mount " + shellQuote(loop) + " " + shellQuote(dir.file("mnt"))).exitCode == 0;
  // Results are gathered as words and compared once at the end, so an unexpected outcome does not
  // leave the function before the unmount and detach below.
  std::string outcome;
  if (mounted) {
    fs::create_directories(dir.file("mnt/control"));
    // The same loop device is entered as disk 4 and as a volume, so both kinds of destination path
    // lead to the one mounted file system.
    machine.write("devices.ini", "[disk.4]\npath=" + loop + "\n[volume.x]\nid=" + kDest1 + "\nimage=" + loop + "\n");
    P<CStorageSystem> storage = new CStorageSystem();
    basq::TArray<basq::TPathImpl<basq::CWindowsPathTraits>> folders;
    folders.add(basq::fromHostPath(dir.file("mnt/control")));
    for (auto [dest, disk] : {std::pair<const char*, bool>{kDest1, false}, {"\\\\.\\PhysicalDrive4", true}}) {
      try {
        checkImageRestoreDestinationHoldsNone(storage, String::fromUTF8(dest), disk, folders);
        outcome += "accepted ";
      } catch (const basq::CError& e) {
        // Counts as refused just when the error also names the destination that was asked about.
        outcome += e.getProps().get(u"destPath") == String::fromUTF8(dest) ? "refused " : "wrong ";
      }
    }
    // A folder elsewhere is no reason to refuse.
    folders.clear();
    // The temporary folder contains the mount point but lies on the host's own file system, not on
    // the loop device's. The call passes by not throwing and adds nothing to the outcome.
    folders.add(basq::fromHostPath(dir.file("")));
    checkImageRestoreDestinationHoldsNone(storage, String::fromUTF8(kDest1), false, folders);
    // Opened for writing, a device with a mounted file system is refused
    // unless the dismount is forced; then it is unmounted first.
    for (auto open : {std::function<void(bool)>([&](bool force) {
                        storage->createVolumeOutStream(basq::CVolumePointer(String::fromUTF8(kDest1)), force);
                      }),
                      std::function<void(bool)>([&](bool force) {
                        storage->createDiskIOStream(u"\\\\.\\PhysicalDrive4", force);
                      })}) {
      // The forced open of the first round leaves the device unmounted, so the second round has to
      // mount it again; otherwise its unforced open would meet no mounted file system.
      if (strxtest::runTool("mountpoint -q " + shellQuote(dir.file("mnt"))).exitCode != 0)
        strxtest::runTool("mount " + shellQuote(loop) + " " + shellQuote(dir.file("mnt")));
      try {
        open(false);
        outcome += "opened ";
      } catch (const basq::CFileSystemError& e) {
        outcome += e.getProblem() == basq::CFileSystemError::accessDenied ? "refused " : "wrong ";
      }
      open(true);
      outcome += strxtest::runTool("mountpoint -q " + shellQuote(dir.file("mnt"))).exitCode != 0 ? "dismounted "
                                                                                                 : "mounted ";
    }
    // Usually the last forced open has already unmounted it, hence the discarded error output. It
    // comes before losetup -d so that the device is no longer in use when detached.
    strxtest::runTool("umount " + shellQuote(dir.file("mnt")) + " 2>/dev/null");
  }
  strxtest::runTool("losetup -d " + shellQuote(loop));
  if (!mounted) GTEST_SKIP() << "this machine cannot mount a loop device";
  // The first two words come from the volume and the disk check; then the volume stream and the
  // disk stream each give a refusal without force and a dismount with it.
  EXPECT_EQ(outcome, "refused refused refused dismounted refused dismounted ");
}

// ---- the threads ----

TEST_F(ImageVolumeRestore, TheThreadDecodesWithTheDetectedFormatAndItsClientSeesTheEnd) {
  // The parameters name another format than the folder holds.
  params->setBackupFormat(backupFormatImageVDKE);
  params->addVolume(relative(1, b.get()), String::fromUTF8(kDest2));
  P<CImageBackupVolumeRestoreThread> thread =
      new CImageBackupVolumeRestoreThread(params, storage, localFS(), false, false);
  thread->start();
  P<CRestoreClient> client = new CRestoreClient(thread->getControlServerAddress());
  // The client has to be driven by work() to learn of progress; the bound keeps a lost end message
  // from hanging the test.
  for (int i = 0; i < 4000 && !client->isFinished(); ++i) client->work();
  ASSERT_TRUE(client->isFinished());
  EXPECT_FALSE(client->getAborted());
  EXPECT_EQ(client->getErrorCount(), 0);
  // The image is compared after the join, when the thread can no longer be writing to it. The
  // shared parameters are changed after it too.
  thread->join();
  EXPECT_TRUE(strxtest::readFile(dir.file("d2.img")).compare(0, b->bytes.size(), b->bytes) == 0);
  // A root has no parent for the chest.
  params->setBackupFolderURI(CURI(u"file:///C:/"));
  EXPECT_THROW(new CImageBackupVolumeRestoreThread(params, storage, localFS(), false, false), basq::CError);
}

// The control endpoint admits the user who asked (and root) only: a
// process of another user is refused, and the restore waits on for its own
// client.
TEST_F(ImageVolumeRestore, AnotherUsersProcessCannotConnectToTheControlEndpoint) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing user needs root";
  params->addVolume(relative(1, b.get()), String::fromUTF8(kDest2));
  P<CImageBackupVolumeRestoreThread> thread =
      new CImageBackupVolumeRestoreThread(params, storage, localFS(), false, false);
  basq::CLogCapture log;
  thread->start();
  const std::string socket = thread->getControlServerAddress().getSocketPath().toUTF8();
  // Folders open to the other user, so that only the endpoint's own check
  // can refuse it.
  for (fs::path p = fs::path(socket).parent_path(); p != p.root_path(); p = p.parent_path()) ::chmod(p.c_str(), 0755);
  // The address is filled in before the fork: the restore thread is already running, and in the
  // child of a process with several threads only async-signal-safe calls are allowed. The child
  // therefore makes plain system calls and leaves through _exit.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies at most one byte less than the field holds; the zeroed structure supplies the
  // terminator.
  std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
  const pid_t child = ::fork();
  if (child == 0) {
    // The group goes first, because once the user id is given up the process may no longer change
    // its group. Exit codes tell the cases apart: 3 no change of identity, 2 no connection, 1 not
    // refused, 0 refused.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(3);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // The connection itself must succeed; a failure here would mean that file permissions stopped
    // the child and the endpoint's own check was not reached.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(2);
    // The endpoint's first byte is its verdict: 1 admits, 0 refuses.
    unsigned char verdict = 1;
    ::_exit(::read(fd, &verdict, 1) == 1 && verdict == 0 ? 0 : 1);
  }
  int status = -1;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The record is written by the restore thread and may come after the child has ended, so it is
  // waited for. The text stops before the process id, which varies.
  EXPECT_TRUE(strxtest::waitForRecord(log, u"refused a client (uid 65534, pid "));
  // The rightful client connects after the refusal, which shows that the refused one neither ended
  // the restore nor used up the endpoint.
  P<CRestoreClient> client = new CRestoreClient(thread->getControlServerAddress());
  // work() itself waits a while for what the thread sends.
  EXPECT_TRUE(strxtest::waitFor(
      "the restore's end at its client",
      [&] {
        client->work();
        return client->isFinished();
      },
      [&] { return "progress " + std::to_string(client->getProgress()) + ", not finished"; }, std::chrono::seconds(600),
      std::chrono::milliseconds(0)));
  EXPECT_FALSE(client->getAborted());
  thread->join();
}

// Calls createRestorer directly without starting the thread, so the restorer chosen for an empty
// disk list can be examined by itself.
TEST_F(ImageVolumeRestore, ADiskThreadWithoutDisksFinishesAtOnceAndAPlainBackupLoadsNoPassword) {
  // A password file that cannot be read: a plain backup does not ask for it.
  strxtest::writeFile(dir.file("control") + "/" +
                          fs::path(basq::toHostPath(getControlFolderEncryptPasswordFilePath(
                                                         basq::fromHostPath(dir.file("control")))))
                              .filename()
                              .string(),
                      "not a password file");
  // No disk is added, so the restorer must be finished without a single work() call.
  P<CImageBackupDiskRestoreParams> disks = new CImageBackupDiskRestoreParams();
  disks->setBackupFolderURI(backup->folder());
  disks->setControlFolder(basq::fromHostPath(dir.file("control")));
  P<CImageBackupDiskRestoreThread> thread = new CImageBackupDiskRestoreThread(disks, localFS(), storage, false, false);
  P<CRestoreLogWriter> log = new CRestoreLogWriter(basq::fromHostPath(dir.file("log.txt")), true, false);
  P<IRestorer> r = thread->createRestorer(log);
  EXPECT_TRUE(r->isFinished());
  EXPECT_EQ(r->getProgress(), 1.0);
  disks->setBackupFolderURI(CURI(u"file:///C:/"));
  try {
    new CImageBackupDiskRestoreThread(disks, localFS(), storage, false, false);
    ADD_FAILURE();
  } catch (const basq::CError& e) {
    EXPECT_EQ(e.getMessage().toUTF8().rfind("Cannot restore image backup disks. Backup folder does not have a parent", 0),
              0u);
  }
}

// ---- parameters ----

TEST(ImageVolumeRestoreParams, VolumesRoundTripThroughTheINIAndBadOnesAreRefused) {
  strxtest::TempDir dir;
  CImageBackupVolumeRestoreParams params;
  params.setBackupFolderURI(CURI(u"file:///D:/Backups/Image"));
  params.setBackupFormat(backupFormatImageGrist);
  params.setControlFolder(basq::fromHostPath(dir.file("control")));
  params.setControlServerNameSuffix(u"9_8");
  // Volumes of two revisions in one request; names with "#" and spaces.
  params.addVolume(CURI(basq::TPathImpl<basq::CUnixPathTraits>(String("2026-01-01 10-00-00/Disk  -- ))#3f)V)")), true),
                   u"\\\\?\\Volume{1}\\");
  params.addVolume(CURI(u"2026-01-02%2010-00-00/Disk%20B"), u"\\\\?\\Volume{2}\\");
  const struct {
    const char* uri;
    const char* dest;
    const char* message;
  } refused[] = {
      {"file:///D:/x", "d", "relativeVolumeBackupFolderURI must be relative."},
      {"/abs", "d", "relativeVolumeBackupFolderURI must be relative."},
      {"", "d", "relativeVolumeBackupFolderURI must not be empty."},
      {"r", "", "sDestDevicePath must not be empty."},
  };
  // The volume's constructor throws inside addVolume, so a refused entry must leave the list as it
  // was; the size check after the loop confirms that it still holds two.
  for (const auto& r : refused) {
    try {
      params.addVolume(CURI(String::fromUTF8(r.uri)), String::fromUTF8(r.dest));
      ADD_FAILURE() << r.message;
    } catch (const basq::CInvalidArgError& e) {
      EXPECT_NE(e.getMessage().find(String::fromUTF8(r.message)), String::npos) << e.getMessage().toUTF8();
      EXPECT_EQ(e.getLocation(), u"CImageBackupVolumeRestoreParams::CVolume constructor");
    }
  }
  ASSERT_EQ(params.getVolumes().size(), 2u);
  const auto file = basq::fromHostPath(dir.file("params.ini"));
  params.storeINIFile(file);
  const std::string text = strxtest::readFile(dir.file("params.ini"));
  EXPECT_NE(text.find("volumeCount=2"), std::string::npos) << text;
  // Sections are numbered from 0, so the second of two volumes is [volume1].
  EXPECT_NE(text.find("[volume1]"), std::string::npos) << text;
  CImageBackupVolumeRestoreParams loaded;
  loaded.loadINIFile(file);
  ASSERT_EQ(loaded.getVolumes().size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(loaded.getVolumes()[i].getRelativeVolumeBackupFolderURI().getPath(),
              params.getVolumes()[i].getRelativeVolumeBackupFolderURI().getPath());
    EXPECT_EQ(loaded.getVolumes()[i].getDestDevicePath(), params.getVolumes()[i].getDestDevicePath());
  }
  EXPECT_EQ(loaded.getBackupFormat(), backupFormatImageGrist);
  EXPECT_EQ(loaded.getControlServerNameSuffix(), u"9_8");
  // An unreadable count is taken as 0 and the sections are ignored without an error. A count of 3
  // with two sections fails at index 2, after volumes 0 and 1 were added, so the object keeps
  // those two.
  for (auto [count, volumes, fails] : {std::tuple<const char*, size_t, bool>{"x", 0, false}, {"0", 0, false}, {"3", 2, true}}) {
    std::string changed = text;
    // 13 is the length of "volumeCount=2"; the edit starts from the unchanged text on every pass.
    changed.replace(changed.find("volumeCount=2"), 13, std::string("volumeCount=") + count);
    strxtest::writeFile(dir.file("params.ini"), changed);
    CImageBackupVolumeRestoreParams p;
    if (fails) {
      try {
        p.loadINIFile(file);
        ADD_FAILURE();
      } catch (const basq::CError& e) {
        EXPECT_EQ(e.getMessage(), u"Error reading value from imageBackupRestoreParams (name: 'volume2/relSourceURI')");
      }
    } else {
      p.loadINIFile(file);
    }
    EXPECT_EQ(p.getVolumes().size(), volumes) << count;
  }
}

}  // namespace
