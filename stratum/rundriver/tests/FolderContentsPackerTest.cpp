#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "basq/Stream.h"
#include "strx/BackupFileSystem.h"
#include "strx/FileSet.h"
#include "strx/FileSystemProxyBase.h"
#include "strx/FolderContentsPacker.h"
#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"
#include "RunDriverTestSupport.h"

using basq::P;
using basq::String;
using namespace strx;
using rundrivertest::CDenyingFileSystem;

namespace {

class PackerTest : public ::testing::Test {
 protected:
  PackerTest() {
    for (const char* f : {"a.txt", "b.doc", "sub/c.txt", "sub/deep/d.txt", "only-doc/e.doc", "other/f.txt"}) {
      std::filesystem::create_directories(std::filesystem::path(m_dir / f).parent_path());
      strxtest::writeFile(m_dir / f, "xy");
    }
    CPathToURIMapper mapper;
    mapper.addMapping(CBackupPath(u"C:\\src"),
                      basq::CURI(basq::TPathImpl<basq::CUnixPathTraits>(String(m_dir.str())), false));
    m_fs = new CDenyingFileSystem(P<IBackupFileSystem>(new CBackupFileSystem(nullptr, &mapper)));
  }
  P<CThreadedFolderContentsPacker> fresh() { return fresh(txtAndOther()); }
  P<CThreadedFolderContentsPacker> fresh(P<basq::ITEnum<P<IFileSet>>> fileSets, int maxReadyPacks = -1) {
    return P<CThreadedFolderContentsPacker>(
        new CThreadedFolderContentsPacker(maxReadyPacks, m_fs, m_fs->createIterator(), false, fileSets));
  }
  P<basq::ITEnum<P<IFileSet>>> txtAndOther() {
    return rundrivertest::fileSets(
        {rundrivertest::fileSet(u"C:\\src", u"*.txt"), rundrivertest::fileSet(u"C:\\src\\other", u"*")});
  }
  P<CThreadedFolderContentsPacker> restore(basq::TBuffer<unsigned char> bytes, bool framed = true) {
    P<basq::CBufferStream> s(new basq::CBufferStream(&bytes));
    basq::CDataInStream in(s.get());
    return P<CThreadedFolderContentsPacker>(
        new CThreadedFolderContentsPacker(-1, m_fs, m_fs->createIterator(), false, in, framed));
  }
  static basq::TBuffer<unsigned char> store(const IFolderContentsPacker& p) {
    basq::TBuffer<unsigned char> bytes;
    P<basq::CBufferStream> s(new basq::CBufferStream(&bytes));
    basq::CDataOutStream out(s.get());
    p.storeState(out);
    return bytes;
  }
  // "folder: item item" with the items sorted, then "[walked ...]", the
  // folders the walk goes into that the items do not hold, and "(walked
  // only)" for a folder of nothing the sets take; null at the end.
  static bool next(IFolderContentsPacker& p, std::string& line) {
    while (!p.work()) {
    }
    P<IFolderContentsPacker::CPack> pack = p.getPack();
    if (!pack) return false;
    std::vector<std::string> names;
    for (const CFolderItem& i : pack->getContents().getItems())
      names.push_back(i.getName().toUTF8() + "=" + std::to_string(i.getSize()));
    std::sort(names.begin(), names.end());
    line = pack->getPath().toUTF8() + ":";
    for (const std::string& n : names) line += " " + n;
    std::vector<std::string> walked;
    for (const String& w : pack->getWalkedFolders()) walked.push_back(w.toUTF8());
    std::sort(walked.begin(), walked.end());
    if (!walked.empty()) {
      line += " [walked";
      for (const std::string& w : walked) line += " " + w;
      line += "]";
    }
    if (pack->isWalkedOnly()) line += " (walked only)";
    // As a run does once the folder's manager has what it needs.
    p.giveBack(std::move(pack));
    return true;
  }

  strxtest::TempDir m_dir;
  P<CDenyingFileSystem> m_fs;
};

}  // namespace

TEST_F(PackerTest, PacksTheIncludedItemsOfEachFolderOnceAndResumesAfterTheLastHandedOut) {
  std::vector<std::string> unbroken;
  {
    P<CThreadedFolderContentsPacker> p = fresh();
    std::string line;
    while (next(*p, line)) unbroken.push_back(line);
    EXPECT_FALSE(p->getPack());  // the end stays the end
  }
  // Folders the sets do not take are walked for what they may hold, and
  // named so; one without included items is handed out as walked only. The
  // two sets meet in C:\src and are walked once.
  EXPECT_EQ(unbroken, (std::vector<std::string>{"C:\\src: a.txt=2 [walked only-doc other sub]",
                                                "C:\\src\\only-doc: (walked only)", "C:\\src\\other: f.txt=2",
                                                "C:\\src\\sub: c.txt=2 [walked deep]", "C:\\src\\sub\\deep: d.txt=2"}));
  // Stored after every pack (the thread has read ahead by then).
  for (size_t breakAt = 0; breakAt <= unbroken.size(); ++breakAt) {
    SCOPED_TRACE(breakAt);
    P<CThreadedFolderContentsPacker> p = fresh();
    std::vector<std::string> got;
    std::string line;
    for (size_t i = 0; i < breakAt && next(*p, line); ++i) got.push_back(line);
    ASSERT_TRUE(p->canStore());
    const basq::TBuffer<unsigned char> bytes = store(*p);
    p = restore(bytes);
    EXPECT_EQ(store(*p), bytes);
    while (next(*p, line)) got.push_back(line);
    EXPECT_EQ(got, unbroken);
  }
  // However many folders wait ready (refilled by halves), the same folders
  // come in the same order.
  for (const int ready : {1, 3, 8}) {
    SCOPED_TRACE(ready);
    P<CThreadedFolderContentsPacker> p = fresh(txtAndOther(), ready);
    std::vector<std::string> got;
    std::string line;
    while (next(*p, line)) got.push_back(line);
    EXPECT_EQ(got, unbroken);
  }
  // A state of older backupers holds the walk alone.
  P<CThreadedFolderContentsPacker> p = fresh();
  std::string line;
  ASSERT_TRUE(next(*p, line));
  basq::TBuffer<unsigned char> framed = store(*p);
  basq::TBuffer<unsigned char> bare(framed.getData() + 5, framed.getUsed() - 5);
  p = restore(bare, false);
  ASSERT_TRUE(next(*p, line));
  EXPECT_EQ(line, unbroken[1]);
}

TEST_F(PackerTest, AFolderErrorIsThrownUntilSkipped) {
  m_fs->denied = u"C:\\src\\only-doc";
  P<CThreadedFolderContentsPacker> p = fresh(rundrivertest::fileSets({rundrivertest::fileSet(u"C:\\src\\only-doc", u"*.doc"), rundrivertest::fileSet(u"C:\\src\\sub", u"*.txt")}));
  std::vector<std::string> got;
  std::string line;
  int errors = 0;
  for (;;) {
    try {
      if (!next(*p, line)) break;
      got.push_back(line);
      EXPECT_EQ(p->isCurrFolderOriginallyIncludingBaseFolder(), line.rfind("C:\\src\\sub:", 0) == 0);
    } catch (const basq::CError& e) {
      ++errors;
      EXPECT_EQ(e.getCode(), EACCES);
      EXPECT_EQ(p->getCurrFolderPath().getPath(), String(u"C:\\src\\only-doc"));
      EXPECT_THROW(p->getPack(), basq::CError);
      p->skipError();
    }
  }
  EXPECT_EQ(errors, 1);
  // The denied base folder is given up, the other set walked.
  EXPECT_EQ(got, (std::vector<std::string>{"C:\\src\\sub: c.txt=2 [walked deep]", "C:\\src\\sub\\deep: d.txt=2"}));
  EXPECT_TRUE(p->isOriginallyIncludingBaseFolder(CBackupPath(u"C:\\src\\only-doc")));
}
