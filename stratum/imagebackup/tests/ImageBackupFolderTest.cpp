// Image backup folder trees as scripts, crashes and hostile storages leave
// them, read by the backup info and its revision infos.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <set>

#include "basq/Error.h"
#include "basq/LocalFileSystem.h"
#include "basq/Log.h"
#include "basq/Thread.h"
#include "strx/ImageBackupErrors.h"
#include "strx/ImageBackupInfo.h"
#include "strxtest/CrashDuring.h"
#include "strxtest/HostPaths.h"
#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"

using basq::CURI;
using basq::P;
using basq::String;
using namespace strx;
namespace fs = std::filesystem;

using strxtest::fileURI;
using strxtest::localFS;
namespace {

std::string tool(const char* name) {
  return (fs::current_path() / "imagebackup/tests/tools" / name).string();
}

// The readers' waits for a move marker, shortened for the test's life.
struct ShortMoveWait {
  explicit ShortMoveWait(int steps = 0, int64_t millis = 1) { CImageBackupRevisionInfo::setMoveMarkerWait(steps, millis); }
  ~ShortMoveWait() { CImageBackupRevisionInfo::setMoveMarkerWait(30, 1000); }
};

const char* typeName(VolumeBackupType t) { return t == volumeBackupFull ? "full" : "ri"; }

// One line per revision: name, "F" when finished, then its volumes sorted
// by ID as id:type[,complete][,auto].
std::string describe(CImageBackupRevisionInfo& r) {
  std::string out = r.getFolderURI().getName().toUTF8() + (r.isFinished() ? " F" : "");
  std::vector<std::string> volumes;
  for (const auto& v : r.getVolumeInfos())
    volumes.push_back(v->getVolumeID().toUTF8() + ":" + typeName(v->getBackupType()) +
                      (v->isComplete() ? ",complete" : "") + (v->getAutoAdded() ? ",auto" : ""));
  std::sort(volumes.begin(), volumes.end());
  for (const auto& v : volumes) out += " [" + v + "]";
  return out;
}

std::string describe(CImageBackupInfo& info) {
  std::string out;
  for (const auto& r : info.getRevisionInfos()) out += describe(*r) + "\n";
  if (info.getBaseRevisionInfo()) out += "base: " + describe(*info.getBaseRevisionInfo()) + "\n";
  return out;
}

class ImageBackupTrees : public ::testing::Test {
 protected:
  void SetUp() override { strxtest::mustRunTool("python3 " + strxtest::shellQuote(tool("image_tree.py")) + " " +
                                                strxtest::shellQuote(root.str())); }
  CURI folder(const std::string& name) const { return fileURI(root.file(name)); }
  strxtest::TempDir root;
  ShortMoveWait wait;
};

TEST_F(ImageBackupTrees, ScriptWrittenTreesReadAsTheirNamesAndMarkersSay) {
  const struct {
    const char* name;
    const char* expected;
  } cases[] = {
      {"empty", ""},
      // Neither files nor folders that start with no digit (and are not
      // exactly "base") are revisions.
      {"foreign", ""},
      // Oldest first whatever the listing order; digit-led names that do
      // not parse are left out, the others still listed.
      {"order",
       "2023-01-01 00-00-00\n2024-03-05 09-00-00 F\n2024-03-05 21-07-09\nbase: base\n"},
      // Both or no type file, a name that does not parse, an empty ID,
      // "tmp" and a file are left out; "dm:" counts as auto-added.
      {"volumes",
       "2024-01-01 00-00-00 F [\\\\?\\Volume{1}\\:full,complete] [dm:0-800-sig:full,complete,auto] "
       "[niv:800-1000-AB-CD:full] [vol#2:ri,auto]\n"
       "base: base [\\\\?\\Volume{1}\\:full]\n"},
  };
  for (const auto& c : cases) {
    basq::CLogCapture log;
    CImageBackupInfo info(localFS(), folder(c.name), true);
    EXPECT_EQ(describe(info), c.expected) << c.name;
    if (std::string(c.name) == "order") {
      for (const char* bad : {"2024-13-01 00-00-00", "1 junk", "2024-03-05 21-07-09 (2)", "9"})
        EXPECT_TRUE(log.contains("Error parsing volume backup revision folder '" +
                                     (folder(c.name) << bad).toString() + "'. Ignoring.",
                                 basq::LogError))
            << bad;
    }
    if (std::string(c.name) == "volumes") {
      EXPECT_TRUE(log.contains("Multiple type files found.", basq::LogError));
      EXPECT_TRUE(log.contains("No type file found.", basq::LogError));
    }
  }
}

TEST_F(ImageBackupTrees, QueriesWalkBackFromTheirIndex) {
  CImageBackupInfo empty(localFS(), folder("empty"), true);
  EXPECT_FALSE(empty.getNewestRevisionInfo());
  EXPECT_EQ(empty.findRevisionIndexByFolderURI(folder("empty") << "2024-01-01 00-00-00"), -1);

  CImageBackupInfo info(localFS(), folder("history"), true);
  ASSERT_EQ(info.getRevisionInfos().size(), 3u);
  EXPECT_EQ(info.getNewestRevisionInfo()->getFolderURI().getName(), String("2024-01-03 00-00-00"));
  // What normalisation removes does not matter.
  const CURI roundabout = fileURI(root.file("history") + "/./x/../2024-01-02 00-00-00");
  EXPECT_EQ(info.findRevisionIndexByFolderURI(roundabout), 1);

  // Incomplete volume infos are passed over, finished revision or not.
  P<CImageBackupRevisionVolumeInfo> a = info.findMostRecentCompleteBackupForVolumeUpTo(u"a", 2);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->getVolumeBackupFolderURI().getParent().getName(), String("2024-01-01 00-00-00"));
  EXPECT_FALSE(info.findMostRecentCompleteBackupForVolumeUpTo(u"a", -1));
  EXPECT_FALSE(info.findMostRecentCompleteBackupForVolumeUpTo(u"nothing", 2));

  // The newest revision is not finished; from -1 nothing is looked at.
  P<CImageBackupRevisionInfo> r = info.reverseFindFinishedRevisionThatContainsVolume(2, u"a");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->getFolderURI().getName(), String("2024-01-02 00-00-00"));
  EXPECT_FALSE(info.reverseFindFinishedRevisionThatContainsVolume(-1, u"a"));

  // Appended after what the output held; "b" is auto-added once and not
  // once, the metadata volume everywhere.
  basq::TArray<String> ids{u"kept"};
  info.getAllNonAutoAddedVolumeIDs(ids);
  EXPECT_EQ(ids, (basq::TArray<String>{u"kept", u"a", u"b"}));

  EXPECT_TRUE(info.getRevisionInfos()[1]->containsAnyNonAutoAddedVolumes());
  CImageBackupRevisionInfo& first = *info.getRevisionInfos()[0];
    EXPECT_FALSE(first.findVolumeInfo(u"A"));
  try {
    first.getVolumeInfo(u"A");
    ADD_FAILURE();
  } catch (const basq::CError& e) {
    EXPECT_EQ(e.getMessage(), "Volume with id 'A' not found in image backup revision '" +
                                  first.getFolderURI().toString() + "'.");
  }
}

TEST_F(ImageBackupTrees, RevisionsLoadOnlyWhenFirstAsked) {
  basq::CLogCapture log;
  CImageBackupInfo info(localFS(), folder("history"), true);
  EXPECT_FALSE(log.contains("Loading image backup revision info on demand"));
  info.reverseFindFinishedRevisionThatContainsVolume(2, u"a");
  // The walk stops at the second revision: the oldest is never read.
  int loads = 0;
  for (const auto& rec : log.records())
    if (rec.message.startsWith(u"Loading image backup revision info on demand")) ++loads;
  EXPECT_EQ(loads, 2);
}

// ---- moves ----

// The writer's item-by-item move, with a hook after every step.
void moveItemByItem(const CURI& from, const CURI& to, const std::function<void(int)>& afterStep) {
  basq::IFileSystem* fs = localFS();
  int step = 0;
  fs->createFolder(to, 511);
  afterStep(++step);
  {
    const String relative = "../../" + basq::CURI::escape(from.getParent().getName()) + "/" +
                            basq::CURI::escape(from.getName());
    P<basq::IIOStream> marker = fs->createStream(to << "MoveInProgressFrom", basq::IIOStream::accessReadWrite,
                                                 basq::IIOStream::flagCreate);
    const std::string text = relative.toUTF8();
    marker->write(text.data(), static_cast<int64_t>(text.size()));
    marker->close();
  }
  afterStep(++step);
  std::vector<String> names;
  P<basq::IFolderContentsIterator> it = fs->getFolderContents(from);
  while (it->nextItem()) names.push_back(it->getItemName());
  std::sort(names.begin(), names.end());
  for (const String& n : names) {
    fs->moveFileOrFolder(from << n, to << n, false);
    afterStep(++step);
  }
  fs->deleteEmptyFolder(from, false);
  afterStep(++step);
  fs->deleteFile(to << "MoveInProgressFrom", false);
  afterStep(++step);
}

std::set<std::string> filesIn(const std::string& folder) {
  std::set<std::string> out;
  if (!fs::exists(folder)) return out;
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

const std::set<std::string> kVolumeFiles{"Complete", "GrainHashes", "TypeFull", "disk-s001.vmdk", "disk.vmdk"};

void makeFullVolume(const std::string& folder) {
  fs::create_directories(folder);
  for (const auto& f : kVolumeFiles) strxtest::writeFile(folder + "/" + f, f + " of " + folder);
}

TEST(ImageBackupMoves, AMoveKilledAtAnyStepIsUndoneOnTheNextLoad) {
  ShortMoveWait wait;
  int kills = 0;
  for (int killAt = 1;; ++killAt) {
    strxtest::TempDir root;
    const std::string oldRev = root.file("2024-01-01 00-00-00"), newRev = root.file("2024-01-02 00-00-00");
    const std::string name = CImageBackupRevisionVolumeInfo::makeFolderNameForCreation(u"C", u"\\\\?\\Volume{1}\\")
                                 .toUTF8();
    makeFullVolume(oldRev + "/" + name);
    fs::create_directories(newRev);
    const CURI from = fileURI(oldRev + "/" + name), to = fileURI(newRev + "/" + name);
    bool reached = false;
    const strxtest::CrashOutcome outcome = strxtest::crashDuring([&] {
      moveItemByItem(from, to, [&](int step) {
        if (step != killAt) return;
        strxtest::crashPointReached();
        for (;;) pause();
      });
    });
    reached = outcome.killed;
    if (!reached) {
      // The move ran to its end: the last kill point is behind us.
      EXPECT_EQ(outcome.exitCode, 0);
      EXPECT_EQ(kills, 9);
      break;
    }
    // The newer revision is read first, as readers that walk back from the
    // newest do: its loading undoes the move.
    {
      CImageBackupInfo info(localFS(), fileURI(root.str()), true);
      ASSERT_EQ(info.getRevisionInfos().size(), 2u);
      info.getRevisionInfos()[1]->getVolumeInfos();
    }
    CImageBackupInfo info(localFS(), fileURI(root.str()), true);
    ASSERT_EQ(info.getRevisionInfos().size(), 2u);
    const std::string before = describe(*info.getRevisionInfos()[0]) + "|" + describe(*info.getRevisionInfos()[1]);
    ++kills;
    const bool finished = !fs::exists(oldRev + "/" + name);
    if (finished) {
      // Killed after the source was gone and the marker too: the move is done.
      EXPECT_EQ(filesIn(newRev + "/" + name), kVolumeFiles) << killAt;
    } else {
      EXPECT_EQ(filesIn(oldRev + "/" + name), kVolumeFiles) << killAt;
      EXPECT_FALSE(fs::exists(newRev + "/" + name + "/MoveInProgressFrom")) << killAt;
      for (const auto& f : kVolumeFiles)
        EXPECT_EQ(strxtest::readFile(oldRev + "/" + name + "/" + f), f + " of " + oldRev + "/" + name) << killAt;
    }
    EXPECT_NE(before.find("[\\\\?\\Volume{1}\\:full,complete]"), std::string::npos) << killAt << ": " << before;
  }
}

TEST(ImageBackupMoves, TwoInterruptedMovesTakeThreePasses) {
  ShortMoveWait wait;
  strxtest::TempDir root;
  const std::string oldRev = root.file("2024-01-01 00-00-00"), newRev = root.file("2024-01-02 00-00-00");
  fs::create_directories(newRev);
  for (const char* id : {"a", "b"}) {
    const std::string name = "Disk X -- " + std::string(id);
    makeFullVolume(oldRev + "/" + name);
    // Each move stopped after two of its files.
    strxtest::crashDuring([&] {
      moveItemByItem(fileURI(oldRev + "/" + name), fileURI(newRev + "/" + name), [&](int step) {
        if (step != 4) return;
        strxtest::crashPointReached();
        for (;;) pause();
      });
    });
  }
  basq::CLogCapture log;
  CImageBackupInfo info(localFS(), fileURI(root.str()), true);
  EXPECT_EQ(describe(*info.getRevisionInfos()[1]), "2024-01-02 00-00-00");
  EXPECT_EQ(describe(*info.getRevisionInfos()[0]), "2024-01-01 00-00-00 [a:full,complete] [b:full,complete]");
  int found = 0, undone = 0;
  for (const auto& r : log.records()) {
    if (r.message.startsWith(u"Image backup info: Found 'move in progress' marker file")) ++found;
    if (r.message == u"Image backup info: move has been undone. Restarting enumeration") ++undone;
  }
  // Pass one waits for both and undoes one, pass two the other, pass three finds none.
  EXPECT_EQ(found, 3);
  EXPECT_EQ(undone, 2);
}

TEST(ImageBackupMoves, AMarkerThatVanishesCostsOnePassAndNoUndo) {
  ShortMoveWait wait(30, 1000);
  strxtest::TempDir root;
  const std::string oldRev = root.file("2024-01-01 00-00-00"), newRev = root.file("2024-01-02 00-00-00");
  const std::string name = "Disk X -- a";
  makeFullVolume(newRev + "/" + name);
  fs::create_directories(oldRev);
  strxtest::writeFile(newRev + "/" + name + "/MoveInProgressFrom", "../../2024-01-01%2000-00-00/Disk%20X%20--%20a");
  // Another process finishes its move ten seconds into the wait.
  std::atomic<int> sleeps{0};
  basq::CThread::setSleepHook([&](int64_t millis) {
    EXPECT_EQ(millis, 1000);
    if (++sleeps == 10) fs::remove(newRev + "/" + name + "/MoveInProgressFrom");
  });
  basq::CLogCapture log;
  CImageBackupInfo info(localFS(), fileURI(root.str()), true);
  EXPECT_EQ(describe(*info.getRevisionInfos()[1]), "2024-01-02 00-00-00 [a:full,complete]");
  basq::CThread::setSleepHook(nullptr);
  EXPECT_EQ(sleeps.load(), 10);
  EXPECT_TRUE(log.contains("'move in progress' file has vanished", basq::LogWarning));
  EXPECT_FALSE(log.contains("move has been undone"));
  EXPECT_EQ(filesIn(oldRev), std::set<std::string>{});
}

// The only copy of a volume is half moved into the newer revision: the
// list of volumes must still name it.
TEST(ImageBackupMoves, AllVolumeIDsSeeTheStateBeforeAnInterruptedMove) {
  ShortMoveWait wait;
  strxtest::TempDir root;
  const std::string oldRev = root.file("2024-01-01 00-00-00"), newRev = root.file("2024-01-02 00-00-00");
  makeFullVolume(oldRev + "/Disk X -- a");
  fs::create_directories(newRev);
  strxtest::crashDuring([&] {
    moveItemByItem(fileURI(oldRev + "/Disk X -- a"), fileURI(newRev + "/Disk X -- a"), [&](int step) {
      if (step != 5) return;  // "TypeFull" moved, two files left
      strxtest::crashPointReached();
      for (;;) pause();
    });
  });
  CImageBackupInfo info(localFS(), fileURI(root.str()), true);
  basq::TArray<String> ids;
  info.getAllNonAutoAddedVolumeIDs(ids);
  EXPECT_EQ(ids, basq::TArray<String>{u"a"});
  EXPECT_EQ(describe(*info.getRevisionInfos()[0]), "2024-01-01 00-00-00 [a:full,complete]");
}

TEST(ImageBackupMoves, HostileMarkersMoveNothing) {
  ShortMoveWait wait;
  const char* markers[] = {
      ".",                                                      // the folder itself
      "..",                                                     // its revision folder
      "../..",                                                  // the backup folder
      "sub",                                                    // its child
      "../../2024-01-01%2000-00-00",                            // another revision's folder
      "../../2024-01-01%2000-00-00/Disk%20Y%20--%20other",      // another volume's folder
      "../Disk%20X%20--%20a%20copy",                            // a volume folder of the same revision
      "../../tmp/Disk%20X%20--%20a",                            // a folder that is no revision
      "../../../outside/Disk%20X%20--%20a",                     // outside the backup folder
      "file:///tmp/2024-01-01%2000-00-00/Disk%20X%20--%20a",   // another place altogether
      "../../../../../../../../../../../../..",                 // above the root
  };
  for (const char* marker : markers) {
    strxtest::TempDir top;
    const std::string root = top.file("backup");
    const std::string oldRev = root + "/2024-01-01 00-00-00", newRev = root + "/2024-01-02 00-00-00";
    makeFullVolume(oldRev + "/Disk Y -- other");
    makeFullVolume(newRev + "/Disk X -- a");
    makeFullVolume(newRev + "/Disk X -- a copy");
    fs::create_directories(root + "/tmp/Disk X -- a");
    fs::create_directories(top.file("outside/Disk X -- a"));
    strxtest::writeFile(newRev + "/Disk X -- a/MoveInProgressFrom", marker);
    CImageBackupInfo info(localFS(), fileURI(root), true);
    try {
      info.getRevisionInfos()[1]->getVolumeInfos();
      ADD_FAILURE() << marker;
    } catch (const CImageBackupInIntermediateStateError& e) {
      EXPECT_EQ(e.getProp(u"backupFolderURI"), fileURI(root).toString()) << marker;
      ASSERT_TRUE(e.getCause()) << marker;
    }
    std::set<std::string> withMarker = kVolumeFiles;
    withMarker.insert("MoveInProgressFrom");
    EXPECT_EQ(filesIn(newRev + "/Disk X -- a"), withMarker) << marker;
    EXPECT_EQ(filesIn(oldRev + "/Disk Y -- other"), kVolumeFiles) << marker;
    EXPECT_EQ(filesIn(newRev + "/Disk X -- a copy"), kVolumeFiles) << marker;
    EXPECT_EQ(filesIn(oldRev), std::set<std::string>{"Disk Y -- other"}) << marker;
    EXPECT_TRUE(filesIn(root + "/tmp/Disk X -- a").empty()) << marker;
    EXPECT_TRUE(filesIn(top.file("outside/Disk X -- a")).empty()) << marker;
  }
}

TEST(ImageBackupMoves, AnUndoThatFailsLeavesTheIntermediateState) {
  ShortMoveWait wait;
  strxtest::TempDir root;
  const std::string oldRev = root.file("2024-01-01 00-00-00"), newRev = root.file("2024-01-02 00-00-00");
  makeFullVolume(newRev + "/Disk X -- a");
  // The source's revision is a file: the folder cannot be made again.
  strxtest::writeFile(oldRev, "in the way");
  strxtest::writeFile(newRev + "/Disk X -- a/MoveInProgressFrom", "../../2024-01-01%2000-00-00/Disk%20X%20--%20a");
  CImageBackupInfo info(localFS(), fileURI(root.str()), true);
  ASSERT_EQ(info.getRevisionInfos().size(), 1u);
  EXPECT_THROW(info.getRevisionInfos()[0]->isFinished(), CImageBackupInIntermediateStateError);
  // A failed loading stays deferred: the next question tries again.
  EXPECT_THROW(info.getRevisionInfos()[0]->getVolumeInfos(), CImageBackupInIntermediateStateError);
  std::set<std::string> withMarker = kVolumeFiles;
  withMarker.insert("MoveInProgressFrom");
  EXPECT_EQ(filesIn(newRev + "/Disk X -- a"), withMarker);

  // Once the place can be written the next load repairs it.
  fs::remove(oldRev);
  fs::create_directories(oldRev);
  CImageBackupInfo again(localFS(), fileURI(root.str()), true);
  EXPECT_EQ(describe(*again.getRevisionInfos()[1]), "2024-01-02 00-00-00");
  EXPECT_EQ(filesIn(oldRev + "/Disk X -- a"), kVolumeFiles);
  CImageBackupInfo after(localFS(), fileURI(root.str()), true);
  EXPECT_EQ(describe(*after.getRevisionInfos()[0]), "2024-01-01 00-00-00 [a:full,complete]");
}

}  // namespace
