#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>

#include "basq/Error.h"
#include "strx/BackupFileInfo.h"
#include "strx/BackupFileSystem.h"
#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"

using basq::P;
using basq::String;
using namespace strx;

namespace {

class BackupFileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(m_dir.path() / "root");
    ::setenv("WINSIM_ROOT", (m_dir.path() / "root").c_str(), 1);
    std::filesystem::create_directories(m_dir.path() / "data/sub");
    strxtest::writeFile((m_dir.path() / "data/a.txt").string(), "abc");
    m_data = CBackupPath(basq::fromHostPath((m_dir.path() / "data").string()).toString());
  }
  strxtest::TempDir m_dir;
  CBackupPath m_data;
};

}  // namespace

TEST_F(BackupFileSystemTest, InfoIteratorAndMissingEntries) {
  P<CBackupFileSystem> fs(new CBackupFileSystem(nullptr, nullptr));
  EXPECT_TRUE(fs->waitInitialized(0));
  P<IBackupFileInfo> info = fs->getFileInfo(m_data.cloneAddOriginalPathComponent(u"a.txt"), false);
  EXPECT_EQ(info->getType(), basq::IFileInfoBase::typeFile);
  EXPECT_EQ(info->getSize(), 3);
  EXPECT_EQ(info->getBackupName(), String(u"a.txt"));
  EXPECT_EQ(fs->getFileInfo(m_data.cloneAddOriginalPathComponent(u"none"), false)->getType(),
            basq::IFileInfoBase::typeUnknown);

  P<IBackupFileSystemIterator> it = fs->createIterator();
  EXPECT_THROW(it->getItemInfo(false), basq::CBadStateError);
  it->enqueueFolder(m_data.cloneAddOriginalPathComponent(u"missing"));
  it->enqueueFolder(m_data);
  EXPECT_THROW(it->next(), basq::CError);
  it->skipErrorFolder();
  std::vector<String> names;
  while (it->next()) {
    EXPECT_EQ(it->getCurrentFolderPath(), m_data);
    names.push_back(it->getItemBackupName());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<String>{u"a.txt", u"sub"}));
  EXPECT_FALSE(it->next());
}

TEST_F(BackupFileSystemTest, MapperSendsPrefixesBelowTheirTargetAndNeverClimbs) {
  CPathToURIMapper mapper;
  EXPECT_EQ(mapper.mapPathToURI(CBackupPath(u"C:\\x")).toFilePath().toString(), String(u"C:\\x"));
  EXPECT_THROW(mapper.mapPathToURI(CBackupPath(u"|$|/v")), basq::CBadPathError);
  EXPECT_THROW(mapper.mapPathToURI(CBackupPath(u"docs\\rel")), basq::CBadPathError);

  mapper.addMapping(CBackupPath(u"|:p|/srv"), basq::CURI(m_data.getNativeFilePath(), false));
  EXPECT_EQ(mapper.mapPathToURI(CBackupPath(u"|:p|/srv/a.txt")).toFilePath().toString(),
            m_data.cloneAddOriginalPathComponent(u"a.txt").getPath());
  EXPECT_EQ(mapper.mapPathToURI(CBackupPath(u"|:p|/srv")).toFilePath().toString(), m_data.getPath());
  EXPECT_THROW(mapper.mapPathToURI(CBackupPath(u"|:p|/srv/../etc")), basq::CBadPathError);
  EXPECT_THROW(mapper.mapPathToURI(CBackupPath(u"|:p|/srvx")), basq::CBadPathError);
  using namespace std::string_literals;
  EXPECT_THROW(mapper.mapPathToURI(CBackupPath(String(u"|:p|/srv/a.txt\0.x"s))), basq::CBadPathError);
  EXPECT_THROW(mapper.mapPathToURI(CBackupPath(String(u"C:\\a.txt\0.x"s))), basq::CBadPathError);

  P<CBackupFileSystem> fs(new CBackupFileSystem(nullptr, &mapper));
  P<basq::IInStream> in =
      fs->createStreamManager(CBackupPath(u"|:p|/srv/a.txt"), false, basq::IFileInfoBase::typeUnknown)
          ->openStream(String());
  char buf[8] = {};
  EXPECT_EQ(in->readLax(buf, 8), 3);
  EXPECT_EQ(std::string(buf, 3), "abc");
  EXPECT_THROW(fs->createStreamManager(CBackupPath(u"|:p|/srv/a.txt"), false, basq::IFileInfoBase::typeUnknown)
                   ->openStream(u"ads"),
               basq::CInvalidArgError);
}

TEST_F(BackupFileSystemTest, ALinksTargetIsKeptInTheFormTheIndexStores) {
  namespace sfs = std::filesystem;
  const sfs::path data = m_dir.path() / "data";
  const std::string absoluteTarget = (data / "a.txt").string();
  sfs::create_symlink("a.txt", data / "rel");
  sfs::create_symlink("../a.txt", data / "sub/up");
  sfs::create_symlink(absoluteTarget, data / "abs");
  sfs::create_directory_symlink("sub", data / "folder");
  const struct {
    const char* path;
    String target;
    basq::IFileInfoBase::SymLinkType type;
  } cases[] = {
      {"rel", u"a.txt", basq::IFileInfoBase::symLinkFile},
      {"sub/up", u"..\\a.txt", basq::IFileInfoBase::symLinkFile},
      {"abs", basq::fromHostPath(absoluteTarget).toString(), basq::IFileInfoBase::symLinkFile},
      {"folder", u"sub", basq::IFileInfoBase::symLinkFolder},
  };
  P<CBackupFileSystem> fs(new CBackupFileSystem(nullptr, nullptr));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    CBackupPath path = m_data;
    for (const auto& part : sfs::path(c.path)) path = path.cloneAddOriginalPathComponent(String(part.string()));
    P<IBackupFileInfo> info = fs->getFileInfo(path, false);
    EXPECT_EQ(info->getType(), basq::IFileInfoBase::typeSymLink);
    EXPECT_EQ(info->getSymLinkType(), c.type);
    EXPECT_EQ(info->getSymLinkTargetUniversalPath().getPath(), c.target);
  }
  // Files and folders have no target.
  EXPECT_TRUE(fs->getFileInfo(m_data.cloneAddOriginalPathComponent(u"a.txt"), false)
                  ->getSymLinkTargetUniversalPath()
                  .getPath()
                  .isEmpty());
}

TEST_F(BackupFileSystemTest, ANameThatCouldNotBeRestoredIsLeftOutWithWhyAndTheRestIsListed) {
  const std::string data = (m_dir.path() / "data").string();
  const std::pair<std::string, std::string> refused[] = {{"back\\slash", "the name holds '\\'"},
                                                         {"co:lon", "the name holds ':'"},
                                                         {"new\nline", "the name holds a control character"},
                                                         {"bad\xff", "the name is not valid UTF-8"}};
  for (const auto& [name, why] : refused) strxtest::writeFile(data + "/" + name, "x");
  P<CBackupFileSystem> fs(new CBackupFileSystem(nullptr, nullptr));
  P<IBackupFileSystemIterator> it = fs->createIterator();
  it->enqueueFolder(m_data);
  std::vector<String> names;
  while (it->next()) names.push_back(it->getItemBackupName());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<String>{u"a.txt", u"sub"}));
  std::map<String, String> got;
  for (const CRefusedBackupItem& r : it->getRefusedItems()) got[r.name] = r.reason;
  ASSERT_EQ(got.size(), 4u);
  for (const auto& [name, why] : refused) EXPECT_EQ(got[String::fromUTF8(name)], String::fromUTF8(why)) << name;
}

namespace {

// The bytes a stream manager of fs gives for path, or the error's text.
std::string readOrWhy(CBackupFileSystem& fs, const CBackupPath& path, basq::IFileInfoBase::Type seen) {
  try {
    P<basq::IInStream> in = fs.createStreamManager(path, false, seen)->openStream(String());
    char buf[64] = {};
    return "read:" + std::string(buf, static_cast<size_t>(in->readLax(buf, sizeof buf)));
  } catch (const basq::CError& e) {
    return "error:" + e.getMessage().toUTF8();
  }
}

}  // namespace

// Whatever takes a listed item's place before it is read (a link where its
// folder was, another folder moved there, a link or a FIFO where the file
// was), nothing outside the source is read; a file saved anew in its own
// folder is read as it is now.
TEST_F(BackupFileSystemTest, AnEntryIsReadOnlyAsTheWalkListedIt) {
  namespace sfs = std::filesystem;
  const sfs::path data = m_dir.path() / "data";
  const sfs::path outside = m_dir.path() / "outside";
  sfs::create_directories(outside / "deep");
  strxtest::writeFile((outside / "f.txt").string(), "OUTSIDE");
  strxtest::writeFile((outside / "deep/g.txt").string(), "OUTSIDE");
  const struct {
    const char* name;
    // Done between the listing of zz and the read of zz/f.txt (and the listing of zz/deep).
    std::function<void(const sfs::path& zz)> swap;
    const char* read;   // what reading zz/f.txt gives: "read:..." or a part of the error
    bool deepListed;    // whether zz/deep is still listed
  } cases[] = {
      {"folder swapped for a link", [&](const sfs::path& zz) { sfs::rename(zz, zz.string() + ".away"); sfs::create_directory_symlink(outside, zz); }, "no longer the folder the backup listed", false},
      {"folder swapped for another folder", [&](const sfs::path& zz) { sfs::rename(zz, zz.string() + ".away"); sfs::copy(outside, zz, sfs::copy_options::recursive); }, "no longer the folder the backup listed", false},
      {"file swapped for a link", [&](const sfs::path& zz) { sfs::remove(zz / "f.txt"); sfs::create_symlink(outside / "f.txt", zz / "f.txt"); }, "A link took the place", true},
      {"file swapped for a FIFO", [&](const sfs::path& zz) { sfs::remove(zz / "f.txt"); ASSERT_EQ(::mkfifo((zz / "f.txt").c_str(), 0600), 0); }, "Another kind of item", true},
      {"file saved anew", [&](const sfs::path& zz) { strxtest::writeFile((zz / "new").string(), "new"); sfs::rename(zz / "new", zz / "f.txt"); }, "read:new", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const sfs::path zz = data / "zz";
    sfs::remove_all(zz);
    sfs::remove_all(zz.string() + ".away");
    sfs::create_directories(zz / "deep");
    strxtest::writeFile((zz / "f.txt").string(), "inside");
    strxtest::writeFile((zz / "deep/g.txt").string(), "inside");
    P<CBackupFileSystem> fs(new CBackupFileSystem(nullptr, nullptr));
    const CBackupPath zzPath = m_data.cloneAddOriginalPathComponent(u"zz");
    P<IBackupFileSystemIterator> it = fs->createIterator();
    it->enqueueFolder(m_data);
    while (it->next()) {
    }
    it->enqueueFolder(zzPath);
    ASSERT_TRUE(it->next());
    c.swap(zz);
    const std::string got = readOrWhy(*fs, zzPath.cloneAddOriginalPathComponent(u"f.txt"), basq::IFileInfoBase::typeFile);
    EXPECT_NE(got.find(c.read), std::string::npos) << got;
    EXPECT_EQ(got.find("OUTSIDE"), std::string::npos) << got;
    while (it->next()) {
    }
    it->enqueueFolder(zzPath.cloneAddOriginalPathComponent(u"deep"));
    if (c.deepListed) {
      ASSERT_TRUE(it->next());
      EXPECT_EQ(readOrWhy(*fs, zzPath.cloneAddOriginalPathComponent(u"deep").cloneAddOriginalPathComponent(u"g.txt"),
                          basq::IFileInfoBase::typeFile),
                "read:inside");
    } else {
      try {
        it->next();
        ADD_FAILURE() << "the swapped folder's sub-folder was listed";
      } catch (const basq::CError& e) {
        EXPECT_NE(e.getMessage().toUTF8().find("no longer the folder the backup listed"), std::string::npos)
            << e.getMessage().toUTF8();
      }
    }
  }
}
