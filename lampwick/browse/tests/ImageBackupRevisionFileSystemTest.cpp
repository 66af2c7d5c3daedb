// Revisions of image backups made by the image program, browsed and copied
// out: listings as the files put in, copies byte for byte (diff -r), names
// from the backup refused before they become paths, links at the
// destination not followed, unreadable files reported while the rest is
// copied, cancellation releasing what it held.

#include <gtest/gtest.h>

#include <dirent.h>

#include <functional>
#include <set>
#include <thread>

#include "ImageBackupTestSupport.h"
#include "basq/LocalFileSystem.h"
#include "hgwy/BackupAccessor.h"
#include "hgwy/NativeInStream.h"
#include "hgwy/UtilForCS.h"
#include "lampwick/ApiErrorInfo.h"
#include "lampwick/ImageBackupRevisionFileSystem.h"
#include "lampwick/ModelUtil.h"
#include "lampwick/StatusRecords.h"
#include "nlohmann/json.hpp"
#include "strxtest/TempDir.h"

namespace {

using namespace volumetest;
using LampwickLib::FileSystem::ImageBackupRevisionFileSystem;
namespace Model = LampwickLib::Model;
using Json = nlohmann::json;

// What a test needs from one opened revision. The logger is made per object, so the log checks of
// one test do not see another's lines.
struct Opened {
  std::shared_ptr<hgwy::ImageBackup> backup;
  std::shared_ptr<ImageBackupRevisionFileSystem> fs;
  std::shared_ptr<CapturingLogger> logger = std::make_shared<CapturingLogger>();
};

// Opens the first revision of the backup, so there must be at least one. A null opener leaves the
// volumes to be opened as usual; tests pass their own to put a damaged volume or a failing stream
// underneath.
Opened openRevision(const ImageBackupVolumes& made, ImageBackupRevisionFileSystem::ContentsOpener opener = nullptr) {
  Opened o;
  hgwy::BackupAccessor accessor{basq::String(made.uri), Ziza::WStringMap()};
  o.backup = accessor.openImageBackup();
  o.fs = ImageBackupRevisionFileSystem::Create(made.password, o.backup->getRevisions().front(), o.logger, opener);
  return o;
}

// Every volume of the revision opened as the volume image file instead.
ImageBackupRevisionFileSystem::ContentsOpener volumeFromImage(const std::string& image) {
  // The path is captured by value because the returned function outlives this call. The volume
  // argument is ignored, so the roots keep the backup's display names while their contents come
  // from the image.
  return [image](const std::shared_ptr<hgwy::ImageBackupVolume>&) {
    auto stream = basq::CFileSystem::getDefault()->createStream(basq::CURI(basq::fromHostPath(image), false),
                                                                basq::IIOStream::accessRead, {});
    return std::make_shared<lampwickLib::FileSystem::VolumeBackupContents>(
        std::make_shared<hgwy::NativeBasqInStream>(stream.get()), std::make_shared<CapturingLogger>());
  };
}

// Every record of a copy, read to its end.
struct CopyRun {
  std::vector<Json> records;
  // The closing record carries the result, those before it just progress. There must be at least
  // one record.
  const Json& last() const { return records.back(); }
  // bodyJson is a string holding JSON, so it is parsed a second time.
  Json resultBody() const { return Json::parse(last()["result"]["bodyJson"].get<std::string>()); }
  std::vector<std::string> errorLog() const {
    std::vector<std::string> out;
    // Kept in a variable because the loop walks a part of it; looping over a part of the temporary
    // would leave the references dangling.
    const Json body = resultBody();
    for (const auto& e : body["error"]["log"]) out.push_back(e["text"]);
    return out;
  }
};

// A host folder as a client names it: the Windows path that reaches it.
std::string clientPath(const std::string& host) { return basq::fromHostPath(host).toString().toUTF8(); }

// dest: a host folder.
CopyRun copy(ImageBackupRevisionFileSystem& fs, const std::string& itemId, const std::string& dest) {
  // Drives a copy from start to end. Any step other than Item ends the loop, so a test sees the
  // outcome in the last record and not as a return code.
  auto sequence = fs.BeginCopyItemToFolderAsync(itemId, clientPath(dest), Lampwick::CancellationToken());
  CopyRun run;
  std::string json;
  while (sequence->Next(Lampwick::CancellationToken(), std::chrono::milliseconds(1000), json) ==
         Lampwick::Handlers::Util::IProgressSequence::Step::Item)
    run.records.push_back(Json::parse(json));
  sequence->Dispose();
  return run;
}

// Checks that progress does not fall, stays within 0 to 1, and that the last record alone is
// finished, at exactly 1. A NaN would fail both comparisons, which is what finite means here.
void expectProgressRisingAndFinite(const CopyRun& run) {
  ASSERT_FALSE(run.records.empty());
  double before = 0;
  for (size_t i = 0; i + 1 < run.records.size(); ++i) {
    const double p = run.records[i]["progress"];
    EXPECT_GE(p, before) << i;
    EXPECT_LE(p, 1.0) << i;
    EXPECT_FALSE(run.records[i]["finished"].get<bool>());
    before = p;
  }
  EXPECT_EQ(run.last()["progress"].get<double>(), 1.0);
  EXPECT_TRUE(run.last()["finished"].get<bool>());
}

std::string diffTrees(const std::string& a, const std::string& b) {
  // Output goes to stderr so that the differing files show in the test's log. An exit code other
  // than 0, trouble in diff itself included, counts as a difference.
  return strxtest::runTool("diff -r " + shellQuote(a) + " " + shellQuote(b) + " >&2").exitCode == 0 ? "" : "differ";
}

// The count includes the descriptor that reads the directory. It is there in each call, so
// comparing two counts still works.
int openDescriptors() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) (void)e, ++n;
  return n;
}

// Runs its tests once per backup format; the parameter is the format and the password.
class RevisionFileSystem : public ::testing::TestWithParam<std::pair<std::string, std::string>> {
 protected:
  static void SetUpTestSuite() { coretest::loadConfiguration(); }
  // Makes the backup of a format on first use and shares it among the tests, which therefore must
  // not change it. The password counts at that first call alone, since the map is keyed by format.
  static const ImageBackupVolumes& backupOf(const std::string& format, const std::string& password) {
    static std::map<std::string, ImageBackupVolumes> made;
    if (!made.count(format)) made[format] = makeImageBackup(dir.str(), format, password);
    return made[format];
  }
  const ImageBackupVolumes& made() { return backupOf(GetParam().first, GetParam().second); }
  // The volume root's item by its display name.
  static std::map<std::string, Model::FolderItem> roots(ImageBackupRevisionFileSystem& fs) {
    std::map<std::string, Model::FolderItem> out;
    // Keyed by display name, so two volumes of one name would collapse into one entry.
    for (auto& item : fs.ListFolderAsync("root")) out[*item.DisplayName] = item;
    return out;
  }
  // Takes the first volume, in name order, whose display name contains the part, so the part
  // should fit one volume.
  static std::string rootOf(ImageBackupRevisionFileSystem& fs, const std::string& labelPart) {
    for (auto& [name, item] : roots(fs))
      if (name.find(labelPart) != std::string::npos) return *item.ItemId;
    throw std::runtime_error("no volume " + labelPart);
  }
  // Builds the id from the root's volume URI without listing anything, so it can also name items
  // that a listing would refuse to reach.
  static std::string itemIn(ImageBackupRevisionFileSystem&, const std::string& root, const std::string& name) {
    const auto decoded = ImageBackupRevisionFileSystem::DecodeItemId(root);
    return ImageBackupRevisionFileSystem::MakeItemId(decoded.VolumeUri, name);
  }
  static std::string nameOf(ImageBackupRevisionFileSystem& fs, const std::string& rootItem) {
    for (auto& [name, item] : roots(fs))
      if (*item.ItemId == rootItem) return name;
    throw std::runtime_error("no volume " + rootItem);
  }
  // The status, code and message that the server answers a failed listing with.
  static std::string browseError(ImageBackupRevisionFileSystem& fs, const std::string& item) {
    try {
      // The listing itself is dropped; a listing that works shows up as "listed".
      fs.ListFolderAsync(item);
    } catch (const Lampwick::LightServer::IApiError& e) {
      // Errors that carry their own status are shown with it. Others get the text in parentheses,
      // so the expected strings also tell which kind was thrown.
      return std::to_string(e.HttpStatus()) + " " + e.CodeWireString() + " " + e.ResponseMessageOrFull();
    } catch (const std::exception& e) {
      return std::string("500 internalError Internal error (") + e.what() + ")";
    }
    return "listed";
  }
  // Shared by all tests of the suite, which is why file names in it carry the format: the second
  // format would otherwise meet the files of the first.
  static inline strxtest::TempDir dir;
};

TEST_P(RevisionFileSystem, ListsTheVolumesAndTheFilesPutIn) {
  const auto& m = made();
  auto o = openRevision(m);
  const auto volumes = roots(*o.fs);
  // Four volumes are in the revision even without NTFS support; in that case the Data volume is
  // just left out of the checks below.
  ASSERT_EQ(volumes.size(), 4u);
  std::vector<std::string> labels{"Fat", "Ex", "Crafted"};
  if (m.ntfs) labels.push_back("Data");
  for (const auto& label : labels) {
    SCOPED_TRACE(label);
    const std::string root = rootOf(*o.fs, label);
    const auto items = o.fs->ListFolderAsync(root);
    std::map<std::string, Model::FolderItem> byName;
    for (const auto& item : items) byName[*item.DisplayName] = item;
    // A folder entry ".." must be gone, but a crafted file of that name may be listed. The count
    // comes first, because operator[] would add the missing name to the map.
    EXPECT_FALSE(byName.count(".") || (byName.count("..") && byName[".."].ItemType == Model::FolderItemType::Folder));
    EXPECT_FALSE(byName.count("System Volume Information"));
    // The names of NTFS's own files begin with a dollar sign, so one here would mean that a
    // metadata record got through.
    for (const auto& [name, item] : byName) EXPECT_NE(name.front(), '$') << name;
    if (label == "Ex") {
      EXPECT_TRUE(items.empty());
    }
    // Just these two volumes hold the whole source tree, so exact names, sizes and times are
    // checked for them alone.
    if (label != "Fat" && label != "Data") continue;
    EXPECT_EQ(byName.size(), 5u);
    EXPECT_EQ(byName["docs"].ItemType, Model::FolderItemType::Folder);
    const auto docs = o.fs->ListFolderAsync(*byName["docs"].ItemId);
    std::set<std::string> docNames;
    for (const auto& item : docs) docNames.insert(*item.DisplayName);
    EXPECT_EQ(docNames, (std::set<std::string>{"report.txt", kUnicodeName, longName(), "nested"}));
    for (const auto& [name, bytes] : treeFiles()) {
      // Files in subfolders are skipped, since byName holds the volume's top level.
      if (name.find('/') != std::string::npos) continue;
      struct stat st {};
      ASSERT_EQ(stat((m.tree + "/" + name).c_str(), &st), 0);
      EXPECT_EQ(byName[name].ItemType, Model::FolderItemType::File) << name;
      EXPECT_EQ(byName[name].Size, static_cast<int64_t>(bytes.size())) << name;
      // Times are compared to the second. FAT stores them in steps of two seconds, so a source
      // file with an odd second would fail here.
      EXPECT_EQ(byName[name].ModifiedTime, st.st_mtime) << name;
    }
  }
  // An id that decodes to no volume path is a plain error; one for a volume
  // not in the revision lists nothing.
  try {
    // The payload has no separator between volume and path, so it cannot be split.
    o.fs->ListFolderAsync(hgwy::UtilForCS::encodeUrlSafeId("no bar"));
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Image backup filesystem item id has invalid payload: 'no bar'");
  }
  // Here the id is well formed but its volume is unknown: the caller gets an empty list and the
  // reason is in the log.
  EXPECT_TRUE(o.fs->ListFolderAsync(ImageBackupRevisionFileSystem::MakeItemId("file:///nowhere", "/")).empty());
  EXPECT_TRUE(o.logger->Has("Error opening contents of volume file:///nowhere: Volume with URI file:///nowhere not found"));
}

TEST_P(RevisionFileSystem, CopiesAVolumeRootAFolderAndAFileByteForByte) {
  const auto& m = made();
  auto o = openRevision(m);
  // The backup released: the revision's file system holds what it reads.
  o.backup.reset();
  // The NTFS volume is used where one could be made, the FAT volume otherwise; both hold the same
  // tree.
  const std::string label = m.ntfs ? "Data" : "Fat";
  const std::string root = rootOf(*o.fs, label);
  std::string description;
  for (auto& [name, item] : roots(*o.fs))
    if (*item.ItemId == root) description = name;
  const std::string dest = dir.file("copy-" + GetParam().first);
  auto whole = copy(*o.fs, root, dest + "/whole");
  expectProgressRisingAndFinite(whole);
  EXPECT_EQ(whole.last()["result"]["status"], 200) << whole.last().dump();
  // A copied volume root becomes a folder named after the display name, with the characters that a
  // local name cannot have removed or replaced.
  const std::string localRoot = ImageBackupRevisionFileSystem::MakeValidLocalFileName(description);
  EXPECT_EQ(whole.resultBody()["path"], dest + "/whole/" + localRoot);
  EXPECT_EQ(diffTrees(m.tree, dest + "/whole/" + localRoot), "");

  auto folder = copy(*o.fs, itemIn(*o.fs, root, "docs"), dest + "/folder");
  EXPECT_EQ(folder.resultBody()["path"], dest + "/folder/docs");
  EXPECT_EQ(diffTrees(m.tree + "/docs", dest + "/folder/docs"), "");

  auto file = copy(*o.fs, itemIn(*o.fs, root, "big.bin"), dest);
  expectProgressRisingAndFinite(file);
  // A record after each piece of at most 1 MiB.
  EXPECT_GE(file.records.size(), 5u);
  EXPECT_EQ(file.resultBody()["path"], dest + "/big.bin");
  // Index 5 is big.bin, so the order of treeFiles() matters to this and other tests.
  EXPECT_EQ(strxtest::readFile(dest + "/big.bin"), treeFiles()[5].second);

  // Only empty files: finite progress all the same.
  auto empty = copy(*o.fs, itemIn(*o.fs, root, "empty.bin"), dest);
  expectProgressRisingAndFinite(empty);
  // With 0 bytes to copy a plain quotient would be 0/0; the first record must still say 0.
  EXPECT_EQ(empty.records.front()["progress"].get<double>(), 0.0);
  EXPECT_TRUE(fs::exists(dest + "/empty.bin"));
}

TEST_P(RevisionFileSystem, CraftedNamesAndPlantedLinksWriteNothingOutsideTheDestination) {
  const auto& m = made();
  auto o = openRevision(m);
  // The canary folder lies next to dest, so a name that climbs with ".." out of the destination
  // would show up in base.
  const std::string base = dir.file("crafted-" + GetParam().first), dest = base + "/dest";
  fs::create_directories(base + "/canary");
  strxtest::writeFile(base + "/canary/keep.txt", "canary\n");
  fs::create_directories(dest);
  auto run = copy(*o.fs, rootOf(*o.fs, "Crafted"), dest);
  expectProgressRisingAndFinite(run);
  EXPECT_EQ(run.last()["result"]["reason"], "operationHadErrors");
  EXPECT_EQ(run.resultBody()["error"]["message"], "The operation had errors.");
  const auto log = run.errorLog();
  // Each refused name has to appear in quotes in the error log, so no crafted entry is dropped in
  // silence.
  for (const auto& name : kCraftedNames) {
    bool found = false;
    for (const auto& line : log) found |= line.find("'" + name + "'") != std::string::npos;
    EXPECT_TRUE(found) << name;
  }
  // Equal counts mean that nothing besides the crafted names was reported.
  EXPECT_EQ(log.size(), kCraftedNames.size()) << Json(log).dump();
  EXPECT_EQ(strxtest::readFile(base + "/canary/keep.txt"), "canary\n");
  std::set<std::string> inBase, copied;
  for (const auto& e : fs::directory_iterator(base)) inBase.insert(e.path().filename());
  // Nothing new may appear next to the destination.
  EXPECT_EQ(inBase, (std::set<std::string>{"canary", "dest"}));
  for (const auto& e : fs::recursive_directory_iterator(dest)) copied.insert(fs::relative(e.path(), dest));
  EXPECT_EQ(copied, (std::set<std::string>{"Crafted", "Crafted/fine.txt"})) << "only the fine file";

  // A link where a folder goes, and one where a file goes: neither is
  // written through.
  if (!m.ntfs) return;
  const std::string planted = base + "/planted";
  const std::string root = rootOf(*o.fs, "Data");
  std::string description;
  for (auto& [name, item] : roots(*o.fs))
    if (*item.ItemId == root) description = ImageBackupRevisionFileSystem::MakeValidLocalFileName(name);
  // The links are put exactly where the copy will want the folder docs and the file hidden.txt, so
  // the destination name must be worked out as the copy does it.
  fs::create_directories(planted + "/" + description);
  fs::create_directory_symlink(base + "/canary", planted + "/" + description + "/docs");
  fs::create_symlink(base + "/canary/keep.txt", planted + "/" + description + "/hidden.txt");
  auto linked = copy(*o.fs, root, planted);
  EXPECT_EQ(linked.last()["result"]["reason"], "operationHadErrors");
  EXPECT_EQ(strxtest::readFile(base + "/canary/keep.txt"), "canary\n");
  std::set<std::string> canary;
  for (const auto& e : fs::directory_iterator(base + "/canary")) canary.insert(e.path().filename());
  // A copy that followed the folder link would have left the files of docs in here.
  EXPECT_EQ(canary, std::set<std::string>{"keep.txt"});
  // The refused links do not stop the copy: the other files still arrive whole.
  EXPECT_EQ(strxtest::readFile(planted + "/" + description + "/big.bin"), treeFiles()[5].second);
}

// A volume stream whose reads of one byte range fail, as bad sectors would.
class BadRangeStream : public hgwy::NativeInStream {
 public:
  BadRangeStream(std::shared_ptr<hgwy::NativeInStream> inner, int64_t from, int64_t to)
      : m_inner(std::move(inner)), m_from(from), m_to(to) {}
  int64_t getPosition() override { return m_inner->getPosition(); }
  int64_t getLength() override { return m_inner->getLength(); }
  int32_t read(void* buffer, int32_t count) override {
    const int64_t at = m_inner->getPosition();
    // Overlap of the half-open ranges [at, at + count) and [from, to). With from 100 and to 101, 4
    // bytes at 96 end before the range and pass, while 5 bytes fail. It throws before reading, so
    // the inner position does not move.
    if (at < m_to && at + count > m_from) throw basq::CIOError(basq::CIOError::readError, "bad sector");
    return m_inner->read(buffer, count);
  }
  void seek(int64_t position) override { m_inner->seek(position); }
  void close() override { m_inner->close(); }

 private:
  std::shared_ptr<hgwy::NativeInStream> m_inner;
  int64_t m_from, m_to;
};

TEST_P(RevisionFileSystem, AnUnreadableFileIsReportedAndTheRestCopied) {
  const auto& m = made();
  // big.bin's second MiB, found in the volume's own bytes.
  const std::string raw = strxtest::readFile(m.rawVolume.at("Fat"));
  // The first 4096 bytes of the file locate it in the raw volume. If they are not found, npos
  // becomes -1 in the cast and the next check stops the test. The offset used below also needs the
  // file to lie in one piece.
  const auto at = static_cast<int64_t>(raw.find(treeFiles()[5].second.substr(0, 4096)));
  ASSERT_GT(at, 0);
  auto logger = std::make_shared<CapturingLogger>();
  auto o = openRevision(m, [&](const std::shared_ptr<hgwy::ImageBackupVolume>& volume) {
    return std::make_shared<lampwickLib::FileSystem::VolumeBackupContents>(
        std::make_shared<BadRangeStream>(volume->openStream(basq::String(m.password)), at + 1048576, at + 1048577),
        logger);
  });
  const std::string dest = dir.file("unreadable-" + GetParam().first);
  auto run = copy(*o.fs, rootOf(*o.fs, "Fat"), dest);
  expectProgressRisingAndFinite(run);
  EXPECT_EQ(run.last()["result"]["reason"], "operationHadErrors");
  const auto log = run.errorLog();
  // A single entry shows that the failure stayed with its file and did not spread to the others on
  // the volume.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("big.bin"), std::string::npos) << log[0];
  EXPECT_NE(log[0].find("bad sector"), std::string::npos) << log[0];
  const std::string local = dest + "/" + fs::path(run.errorLog()[0]).filename().string();
  // The rest is whole; the partial file stays, short of its length.
  std::string description;
  for (auto& [name, item] : roots(*o.fs))
    if (name.find("Fat") != std::string::npos) description = ImageBackupRevisionFileSystem::MakeValidLocalFileName(name);
  const std::string copied = dest + "/" + description;
  // big.bin is left out of this comparison because its copy is expected to be incomplete.
  EXPECT_EQ(strxtest::runTool("diff -r -x big.bin " + shellQuote(m.tree) + " " + shellQuote(copied) + " >&2").exitCode, 0);
  EXPECT_LT(fs::file_size(copied + "/big.bin"), treeFiles()[5].second.size());
  // The piece before the bad byte was written and is kept, so the size lies between 1 MiB and the
  // full length.
  EXPECT_GE(fs::file_size(copied + "/big.bin"), 1048576u);
}

TEST_P(RevisionFileSystem, CancellingMidFileReleasesWhatItHeldAndLeavesThePartialFile) {
  const auto& m = made();
  auto o = openRevision(m);
  const std::string root = rootOf(*o.fs, "Fat"), dest = dir.file("cancel-" + GetParam().first);
  fs::create_directories(dest);
  // Opening the volume takes descriptors that stay open; counted later, they would look like a
  // leak of the copy.
  o.fs->ListFolderAsync(root);  // the volume opened before counting
  const int before = openDescriptors();
  Lampwick::CancellationSource source;
  auto sequence = o.fs->BeginCopyItemToFolderAsync(itemIn(*o.fs, root, "big.bin"), clientPath(dest), source.Token());
  std::string json;
  double progress = 0;
  // Waits until some bytes are through, so the cancellation falls in the middle of the file and
  // not before it starts.
  while (progress == 0) {
    ASSERT_EQ(sequence->Next(Lampwick::CancellationToken(), std::chrono::milliseconds(1000), json),
              Lampwick::Handlers::Util::IProgressSequence::Step::Item);
    progress = Json::parse(json)["progress"];
  }
  // Shows that the copy does hold descriptors at this point; without that the equal count below
  // would prove nothing.
  EXPECT_GT(openDescriptors(), before);
  source.Cancel();
  // The cancellation reaches the caller as an exception from the next step, not as a closing
  // record.
  EXPECT_THROW(sequence->Next(Lampwick::CancellationToken(), std::chrono::milliseconds(1000), json),
               Lampwick::OperationCanceledError);
  // Checked before Dispose, so it is the cancelled step itself that must have let go of the files.
  EXPECT_EQ(openDescriptors(), before);
  sequence->Dispose();
  EXPECT_GT(fs::file_size(dest + "/big.bin"), 0u);
  EXPECT_LT(fs::file_size(dest + "/big.bin"), treeFiles()[5].second.size());
}

// The copies and the listing share one volume stream and its position. If a seek and its read
// could be split by another thread, bytes from the wrong place would end up in the copies.
TEST_P(RevisionFileSystem, TwoCopiesAndAListingAtOnceGetTheSameBytes) {
  const auto& m = made();
  auto o = openRevision(m);
  const std::string root = rootOf(*o.fs, "Fat"), dest = dir.file("together-" + GetParam().first);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&, i] { copy(*o.fs, root, dest + "/" + std::to_string(i)); });
  threads.emplace_back([&] {
    // Listings are repeated so that they overlap with the copies' reads; their results are not
    // looked at.
    for (int i = 0; i < 20; ++i) o.fs->ListFolderAsync(itemIn(*o.fs, root, "docs"));
  });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 2; ++i) {
    std::string description;
    for (auto& [name, item] : roots(*o.fs))
      if (*item.ItemId == root) description = ImageBackupRevisionFileSystem::MakeValidLocalFileName(name);
    // The threads check nothing themselves, so a copy that failed shows up here as a differing
    // tree.
    EXPECT_EQ(diffTrees(m.tree, dest + "/" + std::to_string(i) + "/" + description), "") << i;
  }
}

// A volume whose a/b/c holds a again: listing through the loop is answered
// with the damage at once, and a copy of a ends, with the rest copied and
// the loop in its error log.
TEST_P(RevisionFileSystem, AFolderThatHoldsItselfEndsTheListingAndTheCopiesBranch) {
  const auto& m = made();
  const std::string image = dir.file("loop-" + GetParam().first + ".img");
  makeFatLoopVolume(image);
  auto o = openRevision(m, volumeFromImage(image));
  // The label still says Fat, since names come from the backup and just the contents were replaced
  // by the image.
  const std::string root = rootOf(*o.fs, "Fat");
  // The walk down to a/b/c finds there the folder it already passed as a, so the listing fails
  // before it returns any entry.
  EXPECT_EQ(browseError(*o.fs, itemIn(*o.fs, root, "a/b/c")),
            "500 internalError " + nameOf(*o.fs, root) + ": the folder a/b/c holds itself: the volume is damaged");
  const std::string dest = dir.file("loop-copy-" + GetParam().first);
  auto run = copy(*o.fs, itemIn(*o.fs, root, "a"), dest);
  expectProgressRisingAndFinite(run);
  EXPECT_EQ(run.last()["result"]["reason"], "operationHadErrors");
  EXPECT_EQ(run.errorLog(),
            std::vector<std::string>{
                "Error listing folder in image backup: a/b/c: the folder a/b/c holds itself: the volume is damaged"});
  EXPECT_TRUE(o.logger->Has("Error listing folder in image backup: a/b/c"));
  std::set<std::string> copied;
  for (const auto& e : fs::recursive_directory_iterator(dest)) copied.insert(fs::relative(e.path(), dest));
  // The folder a/b/c is in the copy although its listing failed; nothing below it was written.
  EXPECT_EQ(copied, (std::set<std::string>{"a", "a/b", "a/b/c", "a/b/f.txt"}));
  EXPECT_EQ(strxtest::readFile(dest + "/a/b/f.txt"), "loop\n");
}

// Volumes where one folder is reached by two names, and a copy of everything
// below would double at each such folder: a FAT12 tree whose folders each
// name the next one twice (16 and 24 levels: 2^16 and 2^24 paths), an
// exFAT folder reached as A/C and as B, an NTFS folder named by top/a and
// top/b; and FAT files that name one file's clusters. The copy ends with
// the damage in its error log, having copied no more than the volume holds;
// a listing that meets it is answered with it.
TEST_P(RevisionFileSystem, AFolderReachedTwiceEndsTheCopyWithTheDamage) {
  struct Case {
    std::string name;
    // Returns false where the volume cannot be made on this machine, and the case is then skipped.
    std::function<bool(const std::string& image)> make;
    std::string copied;  // the item copied
    std::string error;   // of the copy's log
    std::string browsed;
    std::string browseAnswer;  // after the volume's name; empty: listed
  };
  // In the FAT trees f and g stand side by side, so the root's listing already finds them to be
  // one. A walk to f or f/f passes through that listing and gets the same answer.
  const std::string both = "the folders f and g are one folder: the volume is damaged";
  const std::vector<Case> cases{
      {"fat16", [](const std::string& i) {
         makeFatCrossLinkedVolume(i, 16);
         return true;
       }, "/",
       "Error listing folder in image backup: /: " + both, "f/f", both},
      {"fat24", [](const std::string& i) {
         makeFatCrossLinkedVolume(i, 24);
         return true;
       }, "f",
       "Error listing folder in image backup: f: " + both, "/", both},
      {"exfat", [](const std::string& i) {
         // A/C and B have different parents, so no single listing shows both. The copy finds out
         // on entering B, because its trail remembers A/C; browsing A/C alone never meets B and
         // works.
         makeExfatCrossLinkedVolume(i);
         return true;
       }, "/",
       "Error listing folder in image backup: B: the folders A/C and B are one folder: the volume is damaged", "A/C",
       ""},
      {"fat files", [](const std::string& i) {
         // No folder is shared here, so the folder checks stay quiet. It is the running total of
         // file bytes, held against the volume's size of 1048576, that stops the copy, while
         // browsing still lists the files.
         makeFatCrossLinkedFilesVolume(i);
         return true;
       },
       "/", "the copy reached c2 with more bytes of files than the volume's 1048576 bytes can hold: the volume is damaged",
       "/", ""},
      {"ntfs", [](const std::string& i) { return makeNtfsCrossLinkedVolume(i, i + "-mnt"); }, "top",
       "Error listing folder in image backup: top: the folders top/a and top/b are one folder: the volume is damaged",
       "top", "the folders top/a and top/b are one folder: the volume is damaged"},
  };
  const auto& m = made();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = dir.file("crossed-" + c.name + "-" + GetParam().first + ".img");
    if (!c.make(image)) continue;  // no NTFS through FUSE here
    auto o = openRevision(m, volumeFromImage(image));
    const std::string root = rootOf(*o.fs, "Fat");
    const std::string dest = dir.file("crossed-copy-" + c.name + "-" + GetParam().first);
    auto run = copy(*o.fs, c.copied == "/" ? root : itemIn(*o.fs, root, c.copied), dest);
    expectProgressRisingAndFinite(run);
    // An assertion, because reading the error log below needs a result that has one.
    ASSERT_EQ(run.last()["result"]["reason"], "operationHadErrors");
    EXPECT_EQ(run.errorLog(), std::vector<std::string>{c.error});
    uintmax_t bytes = 0;
    for (const auto& e : fs::recursive_directory_iterator(dest))
      if (e.is_regular_file()) bytes += e.file_size();
    // The bound that matters: a copy that followed each name would have written far more than the
    // image holds.
    EXPECT_LE(bytes, fs::file_size(image));
    const std::string browsed = c.browsed == "/" ? root : itemIn(*o.fs, root, c.browsed);
    EXPECT_EQ(browseError(*o.fs, browsed),
              c.browseAnswer.empty() ? "listed" : "500 internalError " + nameOf(*o.fs, root) + ": " + c.browseAnswer);
  }
}

// The format also serves as the test's name suffix, so it has to be unique and made of letters and
// digits. One format runs without a password and one with it.
INSTANTIATE_TEST_SUITE_P(Formats, RevisionFileSystem,
                         ::testing::Values(std::pair<std::string, std::string>{"image", ""},
                                           std::pair<std::string, std::string>{"imageGrist", "pw of the image"}),
                         [](const auto& info) { return info.param.first; });

TEST(ImageRevisionNames, LocalNamesAndRefusals) {
  // A colon is dropped, whereas slashes of both kinds become underscores.
  EXPECT_EQ(ImageBackupRevisionFileSystem::MakeValidLocalFileName("Data (D:)"), "Data (D)");
  EXPECT_EQ(ImageBackupRevisionFileSystem::MakeValidLocalFileName("a/b\\c"), "a_b_c");
  // Refused are empty names, the two dot names, names holding a separator or colon, and control
  // characters. Three dots are an ordinary name and pass below.
  for (const char* refused : {"", ".", "..", "a/b", "a\\b", "C:x", "tab\there", "del\x7f"})
    EXPECT_TRUE(ImageBackupRevisionFileSystem::RefusedLocalName(refused)) << refused;
  for (const char* fine : {"...", "a.b", ".hidden", "na\xc3\xafve", "with space"})
    EXPECT_FALSE(ImageBackupRevisionFileSystem::RefusedLocalName(fine)) << fine;
  const auto id = ImageBackupRevisionFileSystem::MakeItemId("file:///v|x", "a/b");
  const auto parts = ImageBackupRevisionFileSystem::DecodeItemId(id);
  EXPECT_EQ(parts.VolumeUri, "file:///v");
  EXPECT_EQ(parts.PathInVolume, "x|a/b");
}

}  // namespace
