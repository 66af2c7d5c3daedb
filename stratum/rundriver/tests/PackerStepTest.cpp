#include <gtest/gtest.h>

#include <stdexcept>

#include "basq/Log.h"
#include "strx/PackerStep.h"

namespace {

using namespace strx;

// A packer whose next step throws the given error, or hands out a pack.
class CFailingPacker : public basq::CBase, public virtual IFolderContentsPacker {
 public:
  enum Throw { nothing, notFound, denied, stdError };
  CFailingPacker(Throw what, bool includingBase) : m_throw(what), m_includingBase(includingBase) {}

  bool work() override {
    if (m_throw == notFound) throw basq::CFileSystemError(basq::CFileSystemError::notFound, "gone");
    if (m_throw == denied) throw basq::CFileSystemError(basq::CFileSystemError::accessDenied, "denied");
    if (m_throw == stdError) throw std::runtime_error("broken listing");
    return true;
  }
  basq::P<CPack> getPack() override { return new CPack("folder", CFolderContents()); }
  CBackupPath getCurrFolderPath() const override { return CBackupPath(); }
  bool isCurrFolderOriginallyIncludingBaseFolder() const override { return m_includingBase; }
  bool isOriginallyIncludingBaseFolder(const CBackupPath&) const override { return m_includingBase; }
  void skipError() override { ++skipped; }
  bool canStore() const override { return false; }
  void storeState(basq::CDataOutStream&) const override {}

  int skipped = 0;

 private:
  Throw m_throw;
  bool m_includingBase;
};

// A folder that vanished below a base folder is only logged, and handed to
// the caller; every other enumeration error is an error of the run; each is
// skipped past.
TEST(PackerStep, AnEnumerationErrorIsSkippedAndCountedUnlessTheFolderVanishedBelowABase) {
  struct Case {
    CFailingPacker::Throw what;
    bool includingBase;
    int counted;
  } cases[] = {
      {CFailingPacker::notFound, false, 0},
      {CFailingPacker::notFound, true, 1},
      {CFailingPacker::denied, false, 1},
      {CFailingPacker::stdError, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << int(c.what) << ", including base " << c.includingBase);
    basq::P<basq::CLogCapture> log = new basq::CLogCapture();
    CFailingPacker packer(c.what, c.includingBase);
    int counted = 0, gone = 0;
    basq::P<IFolderContentsPacker::CPack> pack;
    EXPECT_FALSE(takeNextPack(
        packer, nullptr, [&] { ++counted; }, pack, [&](const CBackupPath&) { ++gone; }));
    EXPECT_FALSE(pack);
    EXPECT_EQ(counted, c.counted);
    EXPECT_EQ(gone, 1 - c.counted);
    EXPECT_EQ(packer.skipped, 1);
    EXPECT_EQ(log->contains("Error occured while enumerating", basq::LogError), c.counted == 1);
  }
}

TEST(PackerStep, AReadyPackIsHandedOutWithoutAnError) {
  CFailingPacker packer(CFailingPacker::nothing, false);
  int counted = 0;
  basq::P<IFolderContentsPacker::CPack> pack;
  ASSERT_TRUE(takeNextPack(packer, nullptr, [&] { ++counted; }, pack));
  ASSERT_TRUE(pack);
  EXPECT_EQ(pack->getPath(), basq::String("folder"));
  EXPECT_EQ(counted, 0);
  EXPECT_EQ(packer.skipped, 0);
}

}  // namespace
