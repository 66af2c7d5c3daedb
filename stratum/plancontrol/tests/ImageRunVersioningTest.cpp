// Versioning on backup folders made by the image program: ten runs with
// files changed in between and small versioning values, a volume taken out
// of the plan half way. After every run (its collection included) the
// revisions and volume folders left are exactly those the versioning
// keeps, worked out here from the runs made (which add a reverse
// incremental and which a new full disk, what each collection deletes),
// and every kept revision of every volume reads back as it was made,
// through its chain of parents (the older ones at places; all of them
// whole after the last run).

#include <gtest/gtest.h>

#include "ImageMachine.h"

namespace {

// Per revision folder name: each volume ID held, true for a full disk.
using Folders = std::map<std::string, std::map<std::string, bool>>;

bool isDiskMeta(const std::string& id) { return id.rfind("dm:", 0) == 0; }

// What the runs must leave, run after run.
struct VersioningModel {
  int keep;         // revisions kept per volume
  int desired;      // full ones wanted among them, -1 for no wish
  int maxReverse;   // reverse incrementals before a new full disk, -1 no bound
  bool hashFile;    // revisions hold children of the base disks only
  Folders folders;  // oldest first (names sort by time)
  int emptyRevisionsDeleted = 0;

  // A finished run made `revision` holding `ids`.
  void add(const std::string& revision, const std::vector<std::string>& ids) {
    for (const std::string& id : ids) {
      if (hashFile) {
        folders[revision][id] = false;
        continue;
      }
      // The latest full disk becomes the previous revision's parent unless
      // enough reverse incrementals already stand before it.
      std::vector<std::string> holding;
      for (const auto& [name, volumes] : folders)
        if (volumes.count(id)) holding.push_back(name);
      bool reverse = false;
      if (!holding.empty() && folders[holding.back()][id]) {
        int before = 0;
        for (size_t i = holding.size() - 1; i-- > 0 && !folders[holding[i]][id];) ++before;
        reverse = maxReverse == -1 || before < maxReverse;
      }
      if (reverse) folders[holding.back()][id] = false;
      folders[revision][id] = true;
    }
  }

  void collect(const std::set<std::string>& plan) {
    std::set<std::string> ids;
    for (const auto& [name, volumes] : folders)
      for (const auto& [id, full] : volumes)
        if (!isDiskMeta(id)) ids.insert(id);
    for (const std::string& id : ids) collectVolume(id);
    for (const std::string& id : ids) {
      if (plan.count(id)) continue;
      // Out of the plan: kept in the newest `keep` revisions only.
      int passed = 0;
      for (auto it = folders.rbegin(); it != folders.rend(); ++it, ++passed)
        if (passed >= keep) it->second.erase(id);
    }
    // Revisions of disk metadata only, older than the newest, go unless an
    // older revision kept reads through them.
    std::set<std::string> readThrough;
    const std::string newest = folders.rbegin()->first;
    for (auto it = folders.begin(); it->first != newest;) {
      bool needed = false;
      for (const auto& [id, full] : it->second)
        needed = needed || !isDiskMeta(id) || (!hashFile && readThrough.count(id));
      if (!needed) {
        it = folders.erase(it);
        ++emptyRevisionsDeleted;
        continue;
      }
      for (const auto& [id, full] : it->second)
        if (!full) readThrough.insert(id);
      ++it;
    }
  }

  void collectVolume(const std::string& id) {
    std::vector<std::string> holding;
    int full = 0;
    for (const auto& [name, volumes] : folders)
      if (volumes.count(id)) {
        holding.push_back(name);
        full += volumes.at(id) ? 1 : 0;
      }
    int total = int(holding.size());
    for (const std::string& name : holding) {
      if (total <= keep && (desired == -1 || full <= desired)) break;
      const bool isFull = folders[name][id];
      if (isFull && desired != -1 && full <= desired) continue;
      folders[name].erase(id);
      --total;
      if (isFull) --full;
    }
  }
};

struct VersioningCase {
  const char* name;
  const char* format;
  bool compress;
  bool gpt;
  std::vector<std::string> options;
  int keep, desired, maxReverse;
};

void PrintTo(const VersioningCase& c, std::ostream* out) { *out << c.name; }

class ImageRunVersioning : public ::testing::TestWithParam<VersioningCase> {};

// The volume folders of the backup folder's revisions; each must be
// complete (every run finished).
Folders foldersOnDisk(const ImageMachine& m) {
  Folders out;
  for (const std::string& revision : m.revisionNames()) {
    const fs::path folder = fs::path(m.backup) / revision;
    EXPECT_TRUE(fs::exists(folder / "Finished")) << revision;
    auto& volumes = out[revision];
    for (const auto& e : fs::directory_iterator(folder)) {
      if (!e.is_directory()) continue;
      const std::string id = strx::CImageBackupRevisionVolumeInfo::tryGetVolumeIDFromFolderName(
                                 String::fromUTF8(e.path().filename().string()))
                                 .toUTF8();
      EXPECT_FALSE(id.empty()) << "a foreign folder left in " << revision << ": " << e.path().filename();
      if (id.empty()) continue;
      EXPECT_TRUE(fs::exists(e.path() / "Complete")) << e.path();
      volumes[id] = fs::exists(e.path() / "TypeFull");
    }
  }
  return out;
}

std::string describe(const Folders& folders) {
  std::string out;
  for (const auto& [name, volumes] : folders) {
    out += name + ":";
    for (const auto& [id, full] : volumes) out += " " + id.substr(id.size() > 14 ? id.size() - 14 : 0) + (full ? "=F" : "=R");
    out += "\n";
  }
  return out;
}

TEST_P(ImageRunVersioning, EachCollectionKeepsWhatTheVersioningSaysAndEveryKeptRevisionReadsBack) {
  const VersioningCase& c = GetParam();
  ImageMachine m;
  m.format = c.format;
  m.compress = c.compress;
  // Every kept revision is read after every run: through the accessor
  // alone (the other tests read the disks whole too); the newest whole,
  // the older ones at places, and every one whole after the last run.
  m.accessorOnly = true;
  m.sampledReads = 24;
  m.make(c.gpt, true);
  VersioningModel model;
  model.keep = c.keep;
  model.desired = c.desired;
  model.maxReverse = c.maxReverse;
  model.hashFile = m.format == "imageGrist";
  std::vector<std::string> diskMeta;
  const int runs = 10, leavesThePlan = 5;
  for (int run = 0; run < runs; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    if (run > 0) m.changeFiles();
    // The FAT volume leaves the plan; it stays on the disk.
    if (run == leavesThePlan) m.volumes.pop_back();
    const std::string before = m.newestRevision();
    ASSERT_EQ(m.runOnce(c.options), 0);
    const std::string revision = m.newestRevision();
    ASSERT_NE(revision, before);
    if (run == 0) {
      const Folders first = foldersOnDisk(m);
      for (const auto& [id, full] : first.at(revision))
        if (isDiskMeta(id)) diskMeta.push_back(id);
      ASSERT_FALSE(diskMeta.empty()) << "the disk's metadata stretches";
    }
    std::vector<std::string> ids = diskMeta;
    std::set<std::string> plan;
    for (const Volume& v : m.volumes) {
      ids.push_back(v.id);
      plan.insert(v.id);
    }
    model.add(revision, ids);
    model.collect(plan);
    const Folders found = foldersOnDisk(m);
    EXPECT_TRUE(found == model.folders) << "kept:\n" << describe(found) << "the versioning keeps:\n" << describe(model.folders);
    m.expectEveryRevisionReadsBack();
    if (HasFailure()) return;
  }
  m.sampledReads = 0;
  m.expectEveryRevisionReadsBack();
  EXPECT_GT(model.emptyRevisionsDeleted, 0) << "revisions left holding disk metadata only were collected";
}

// Reverse incrementals before a new full disk (maxReverse) follow from the
// keep and desired values: M - 1 for one full wanted, else the ceiling of
// (M - D) / (D - 1).
INSTANTIATE_TEST_SUITE_P(
    Versioning, ImageRunVersioning,
    ::testing::Values(VersioningCase{"KeepOne", "image", false, false, {"--keep", "1"}, 1, 1, 0},
                      VersioningCase{"KeepTwo", "image", true, true, {"--keep", "2"}, 2, 1, 1},
                      VersioningCase{"KeepThreeOneFull", "image", false, true, {"--keep", "3"}, 3, 1, 2},
                      VersioningCase{"KeepThreeTwoFull", "image", false, false, {"--keep", "3", "--desired-full", "2"}, 3,
                                     2, 1},
                      VersioningCase{"KeepTwoBothFull", "imageVDKE", true, false, {"--keep", "2", "--desired-full", "2"},
                                     2, 2, 0},
                      VersioningCase{"KeepThreeOneIncrementalBetween", "image", true, false,
                                     {"--keep", "3", "--incremental", "1"}, 3, -1, 1},
                      VersioningCase{"HashFileKeepTwo", "imageGrist", false, false, {"--keep", "2"}, 2, -1, -1}),
    [](const ::testing::TestParamInfo<VersioningCase>& i) { return std::string(i.param.name); });

}  // namespace
