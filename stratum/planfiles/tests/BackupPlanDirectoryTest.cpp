/*
 * Checks how a directory object turns a folder of XML files into a cached list of plans and tells
 * its listeners about changes. The tests write files behind the object's back, then enumerate, add
 * or remove plans and compare the result with the disk and with the recorded events. Cached plans
 * hide later changes on disk until clearCache or an add makes the next enumeration read the folder
 * again. Such a read also notifies listeners, so the order of enumerating, clearing and taking
 * events matters. The last test kills a writing process to show that stored files stay whole.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <vector>

#include "basq/Error.h"
#include "basq/Log.h"
#include "strx/BackupPlan.h"
#include "strx/BackupPlanDirectory.h"
#include "strx/PlanDocument.h"
#include "strxtest/CrashDuring.h"
#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"

namespace strx {
namespace {

using basq::P;
using basq::String;
using Path = CBackupPlanDirectory::Path;

// Without a name the plan is called after its ID: plan(u"a") is named "plan a".
P<CBackupPlan> plan(const String& id, const String& name = String()) {
  P<CBackupPlan> p = basq::makeP<CBackupPlan>(id);
  p->setName(name.isEmpty() ? "plan " + id : name);
  return p;
}

// What the listeners heard, as "+id" and "-id".
class CRecorder : public basq::CBase, public virtual CBackupPlanDirectory::IListener {
 public:
  void onPlanAdded(const IBackupPlanBase& p) override { events.push_back("+" + p.getID().toUTF8()); }
  void onPlanRemoved(const IBackupPlanBase& p) override { events.push_back("-" + p.getID().toUTF8()); }
  // Hands out the events and leaves the list empty, so each check sees only what happened since
  // the previous take.
  std::vector<std::string> take() { return std::exchange(events, {}); }
  std::vector<std::string> events;
};

// Throws a library error for an added plan and a standard exception for a removed one, so both
// kinds have to be survived.
class CThrowingListener : public basq::CBase, public virtual CBackupPlanDirectory::IListener {
 public:
  void onPlanAdded(const IBackupPlanBase&) override { throw basq::CError("listener fails"); }
  void onPlanRemoved(const IBackupPlanBase&) override { throw std::runtime_error("listener fails too"); }
};

// Returns the IDs in enumeration order. The call may load the folder and so notify listeners,
// which is why some tests call it just to fill the cache. With log false, files that fail to load
// are not logged.
std::vector<std::string> ids(CBackupPlanDirectory& dir, bool log = true) {
  std::vector<std::string> out;
  P<basq::ITEnum<P<IBackupPlanBase>>> plans = dir.getBackupPlanIEnum(log, false);
  for (P<IBackupPlanBase> p; plans->next(p);) out.push_back(p->getID().toUTF8());
  return out;
}

// The folder is only named at first; write creates it. Writing goes past the directory object, so
// its cache learns nothing of it, and the file name is free to differ from the plan's ID.
struct Fixture {
  strxtest::TempDir temp;
  Path folder{String(temp.file("plans"))};
  void write(const std::string& name, const IBackupPlanBase* p) {
    std::filesystem::create_directories(temp.file("plans"));
    strxtest::writeFile(temp.file("plans/" + name), saveBackupPlanToXMLString(p).toUTF8());
  }
};

// The edge cases of the plan folder, one row each.
TEST(BackupPlanDirectoryTest, FolderEdgeCases) {
  struct Row {
    const char* what;
    std::function<void(Fixture&, CBackupPlanDirectory&, CRecorder&)> run;
  };
  const Row rows[] = {
      {"a missing folder is empty and plans cached before are reported removed",
       [](Fixture& f, CBackupPlanDirectory& d, CRecorder& r) {
         EXPECT_EQ(ids(d), std::vector<std::string>{});
         f.write("backupplan-a.xml", plan(u"a").get());
         // The enumeration above has cached an empty list, so without this the new file would not
         // be seen.
         d.clearCache();
         EXPECT_EQ(ids(d), std::vector<std::string>{"a"});
         // Drops the "+a" of the load, leaving only the removal for the check below.
         r.take();
         std::filesystem::remove_all(f.temp.file("plans"));
         d.clearCache();
         EXPECT_EQ(ids(d), std::vector<std::string>{});
         EXPECT_EQ(r.take(), std::vector<std::string>{"-a"});
       }},
      {"names are matched without case, other names are not plan files",
       [](Fixture& f, CBackupPlanDirectory& d, CRecorder&) {
         f.write("BackupPlan-X.XML", plan(u"x").get());
         // A prefix before or a suffix after the pattern disqualifies a name. Temporary files of a
         // store are named like this one, so they never count as plans.
         f.write("tmp-backupplan-y.xml", plan(u"y").get());
         f.write("backupplan-z.xml.bak", plan(u"z").get());
         EXPECT_EQ(ids(d), std::vector<std::string>{"x"});
       }},
      {"files load in code-unit order of their names, the ID inside decides nothing",
       [](Fixture& f, CBackupPlanDirectory& d, CRecorder& r) {
         f.write("backupplan-a.xml", plan(u"first").get());
         f.write("backupplan-B.xml", plan(u"second").get());
         // Capital B (0x42) sorts before small a (0x61), although matching ignores case. By ID,
         // "first" would have come first.
         EXPECT_EQ(ids(d), (std::vector<std::string>{"second", "first"}));
         EXPECT_EQ(r.take(), (std::vector<std::string>{"+second", "+first"}));
       }},
      {"a file that does not parse is skipped and logged with its path",
       [](Fixture& f, CBackupPlanDirectory& d, CRecorder&) {
         f.write("backupplan-a.xml", plan(u"a").get());
         strxtest::writeFile(f.temp.file("plans/backupplan-bad.xml"), "<backup-plan");
         basq::CLogCapture log;
         EXPECT_EQ(ids(d), std::vector<std::string>{"a"});
         EXPECT_TRUE(log.contains("CBackupPlanDirectory::loadPlans; currplan: '" +
                                      (f.folder << "backupplan-bad.xml").toString() + "'.",
                                  basq::LogError));
         // contains asks the file, not the cache.
         EXPECT_TRUE(d.contains(*plan(u"bad")));
         // Forces the bad file to be parsed again; from the cache the silence below would prove
         // nothing.
         d.clearCache();
         basq::CLogCapture quiet;
         ids(d, false);
         EXPECT_FALSE(quiet.contains("currplan"));
       }},
      {"enumerations read the folder once until the cache is cleared, and give fresh copies",
       [](Fixture& f, CBackupPlanDirectory& d, CRecorder&) {
         f.write("backupplan-a.xml", plan(u"a", u"old").get());
         P<basq::ITEnum<P<IBackupPlanBase>>> one = d.getBackupPlanIEnum(true, false);
         f.write("backupplan-a.xml", plan(u"a", u"new").get());
         // The file says "new" by now, but the cached "old" is served.
         P<basq::ITEnum<P<IBackupPlanBase>>> two = d.getBackupPlanIEnum(true, false);
         P<IBackupPlanBase> a, b;
         ASSERT_TRUE(one->next(a) && two->next(b));
         EXPECT_NE(a.get(), b.get());
         EXPECT_EQ(b->getName(), String(u"old"));
         // Changes only the caller's copy; the third enumeration must still show the old name.
         a->setName(u"changed by a caller");
         P<basq::ITEnum<P<IBackupPlanBase>>> three = d.getBackupPlanIEnum(true, false);
         ASSERT_TRUE(three->next(b));
         EXPECT_EQ(b->getName(), String(u"old"));
         d.clearCache();
         P<basq::ITEnum<P<IBackupPlanBase>>> four = d.getBackupPlanIEnum(true, false);
         ASSERT_TRUE(four->next(b));
         EXPECT_EQ(b->getName(), String(u"new"));
       }},
      {"add stores the plan once in the cache and the next enumeration reads the disk",
       [](Fixture& f, CBackupPlanDirectory& d, CRecorder& r) {
         f.write("backupplan-a.xml", plan(u"a", u"old").get());
         ids(d);
         r.take();
         d.add(plan(u"a", u"stored").get());
         // Replacing a plan that is already cached is told as a single "+a", with no "-a" before
         // it.
         EXPECT_EQ(r.take(), std::vector<std::string>{"+a"});
         EXPECT_FALSE(std::filesystem::exists(f.temp.file("plans/tmp-backupplan-a.xml")));
         // Changed after the add and without clearCache, so finding this name shows that add
         // leaves the next enumeration to read the folder.
         f.write("backupplan-a.xml", plan(u"a", u"from disk").get());
         P<basq::ITEnum<P<IBackupPlanBase>>> plans = d.getBackupPlanIEnum(true, false);
         P<IBackupPlanBase> p;
         ASSERT_TRUE(plans->next(p));
         EXPECT_EQ(p->getName(), String(u"from disk"));
         EXPECT_FALSE(plans->next(p));
       }},
      {"remove of a plan never cached deletes its file and tells nobody",
       [](Fixture& f, CBackupPlanDirectory& d, CRecorder& r) {
         f.write("backupplan-a.xml", plan(u"a").get());
         // Nothing was enumerated yet, so the plan is unknown to the cache; the file goes all the
         // same.
         d.remove(plan(u"a").get());
         EXPECT_FALSE(std::filesystem::exists(f.temp.file("plans/backupplan-a.xml")));
         EXPECT_TRUE(r.take().empty());
         d.add(plan(u"b").get());
         ids(d);
         r.take();
         // A new object with the same ID is enough: plans are matched by ID, not by identity. This
         // one was cached, so its removal is announced.
         d.remove(plan(u"b").get());
         EXPECT_EQ(r.take(), std::vector<std::string>{"-b"});
         EXPECT_EQ(ids(d), std::vector<std::string>{});
       }},
      {"a folder made by add is its owner's only",
       [](Fixture& f, CBackupPlanDirectory& d, CRecorder&) {
         d.add(plan(u"a").get());
         struct stat st {};
         ASSERT_EQ(::stat(f.temp.file("plans").c_str(), &st), 0);
         // Nobody but the owner may enter or list the folder.
         EXPECT_EQ(st.st_mode & 0777, 0700u);
         EXPECT_EQ(d.getPlanControlFolderWithinDirectory(plan(u"a").get()).toString(),
                   (f.folder << "a" << "control").toString());
       }},
      {"the first-file error makes the first file fail alone",
       [](Fixture& f, CBackupPlanDirectory& d, CRecorder&) {
         f.write("backupplan-a.xml", plan(u"a").get());
         f.write("backupplan-b.xml", plan(u"b").get());
         // Applies to backupplan-a.xml, the first in name order; b loads normally.
         basq::CError error("first fails");
         d.setFirstPlanLoadError(&error);
         EXPECT_EQ(ids(d), std::vector<std::string>{"b"});
         d.setFirstPlanLoadError(nullptr);
         // Resetting the error is not enough, because the list without "a" is still cached.
         d.clearCache();
         EXPECT_EQ(ids(d), (std::vector<std::string>{"a", "b"}));
       }},
  };
  // Every row starts with its own empty folder, directory and recorder, so rows cannot influence
  // each other. The recorder is added before any file exists, and the trace names the row that
  // fails.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Fixture f;
    CBackupPlanDirectory dir(f.folder);
    P<CRecorder> recorder = basq::makeP<CRecorder>();
    dir.addListener(recorder.get(), false);
    row.run(f, dir, *recorder);
  }
}

TEST(BackupPlanDirectoryTest, ListenersAreToldInOrderAndMayCallBack) {
  Fixture f;
  f.write("backupplan-a.xml", plan(u"a").get());
  CBackupPlanDirectory dir(f.folder);
  P<CRecorder> first = basq::makeP<CRecorder>();
  // The first load tells every listener, the new one included, and then
  // the new one hears of each existing plan.
  dir.addListener(first.get(), true);
  EXPECT_EQ(first->take(), (std::vector<std::string>{"+a", "+a"}));
  // The plans are cached by now, so only the newcomer is told of them and the first listener hears
  // nothing.
  dir.addListener(basq::makeP<CRecorder>().get(), true);
  EXPECT_TRUE(first->take().empty());

  // A failing listener is logged and the next one still hears of it; a
  // listener may use the directory from its callback.
  dir.addListener(basq::makeP<CThrowingListener>().get(), false);
  struct CCallingBack : basq::CBase, virtual CBackupPlanDirectory::IListener {
    CBackupPlanDirectory* dir;
    size_t seen = 0;
    // The enumeration may call this method again before it returns. The right side of += is
    // evaluated first, so counts added by the nested calls are kept.
    void onPlanAdded(const IBackupPlanBase&) override { seen += ids(*dir).size(); }
    // By the time listeners are told, the plan's file must already be gone.
    void onPlanRemoved(const IBackupPlanBase& p) override { EXPECT_FALSE(dir->contains(p)); }
  };
  P<CCallingBack> back = basq::makeP<CCallingBack>();
  back->dir = &dir;
  dir.addListener(back.get(), false);
  basq::CLogCapture log;
  dir.add(plan(u"b").get());
  EXPECT_TRUE(log.contains("Exception notifying backup plan directory listener of added plan. Ignoring.",
                           basq::LogError));
  // The callback's enumeration reloads the folder, which tells everyone of
  // both plans again (the callback too, whose nested enumeration is served
  // from the cache).
  EXPECT_EQ(first->take(), (std::vector<std::string>{"+b", "+a", "+b"}));
  // Three calls that each see two plans: one for the add of b, and one each for a and b during the
  // reload it sets off.
  EXPECT_EQ(back->seen, 6u);
  // The throwing listener now fails with the standard exception, and the removal must still
  // complete.
  dir.remove(plan(u"b").get());
  EXPECT_EQ(first->take(), std::vector<std::string>{"-b"});
}

TEST(BackupPlanDirectoryTest, PlanIDsThatCannotBeFileNamesAreRefused) {
  Fixture f;
  CBackupPlanDirectory dir(f.folder);
  // Each ID is refused in three places: as a file name, when stored and as a control folder.
  // Parent steps, separators of both kinds, a colon and a line break are covered.
  for (const String& id : {String(u".."), String(u"../evil"), String(u"a\\b"), String(u"c:x"), String(u"x\n")}) {
    EXPECT_THROW(CBackupPlanDirectory::getPlanFileName(id), basq::CBadPathError) << id.toUTF8();
    EXPECT_THROW(dir.add(plan(id).get()), basq::CBadPathError) << id.toUTF8();
    EXPECT_THROW(dir.getPlanControlFolderWithinDirectory(plan(id).get()), basq::CBadPathError);
  }
  // The refusal comes before anything is created, the plan folder included. The "evil" below is
  // where "../evil" would lead from that folder.
  EXPECT_FALSE(std::filesystem::exists(f.temp.file("plans")));
  EXPECT_FALSE(std::filesystem::exists(f.temp.file("evil")));
}

// A process storing plans in a loop is killed at random moments: every plan
// file still parses, as the old plan or the new one.
TEST(BackupPlanDirectoryTest, AKilledStoreLeavesEveryPlanFileWhole) {
  Fixture f;
  CBackupPlanDirectory dir(f.folder);
  // All three files exist before the first kill, so a missing plan later can only be damage.
  for (const char* id : {"a", "b", "c"}) dir.add(plan(String(id), u"round -1").get());
  for (unsigned round = 0; round < 10; ++round) {
    const strxtest::CrashOutcome outcome = strxtest::crashDuringAtRandom(
        [&] {
          // The writer works on a directory object of its own; the outer one serves only to check
          // the files afterwards.
          CBackupPlanDirectory writer(f.folder);
          strxtest::crashPointReached();
          // Never ends by itself, so the process can only stop by being killed, which the check on
          // the outcome confirms.
          for (int i = 0;; ++i) {
            // The IDs rotate through a, b and c while the name length runs from 500 to 9500
            // characters. Since 3 and 11 share no factor, each plan meets every length; i = 4
            // stores b with 4100.
            P<CBackupPlan> p =
                plan(String(std::string(1, "abc"[i % 3])), String(std::string(500 + (i % 11) * 900, 'x')));
            writer.add(p.get());
          }
        },
        std::chrono::microseconds(30000), round);
    EXPECT_TRUE(outcome.killed);
    // The outer object knows nothing of the other process's stores and would otherwise answer from
    // its cache.
    dir.clearCache();
    basq::CLogCapture log;
    EXPECT_EQ(ids(dir), (std::vector<std::string>{"a", "b", "c"})) << round;
    // A file that fails to parse would be skipped and logged with this word, so its absence
    // confirms that all were read whole.
    EXPECT_FALSE(log.contains("currplan")) << round;
  }
}

}  // namespace
}  // namespace strx
