// The Outlook file system of the caller without MAPI and without a trusted
// helper program: an empty root and the reason in the log.
#include <gtest/gtest.h>

#include "basq/Log.h"
#include "strx/BackupFileSystem.h"
#include "strx/OutlookFileSystemFactory.h"
#include "strxtest/TestMachine.h"

namespace {

TEST(OutlookFileSystemFactory, NoMAPIAndNoHelperGiveAnEmptyRoot) {
  strxtest::CTestMachine machine;
  machine.write("drives.ini", "[drives]\nC=/\n");  // the program's folder and the temporary folder
  basq::CLogCapture log;
  basq::P<strx::IBackupFileSystem> real(new strx::CBackupFileSystem(nullptr, nullptr));
  basq::P<strx::COutlookFileSystem> outlook = strx::createOutlookFileSystem64BitSafe(real, false);
  ASSERT_TRUE(outlook);
  basq::P<strx::IBackupFileSystemIterator> it = outlook->createIterator();
  it->enqueueFolder(strx::CBackupPath(u"|$outlook|/"));
  EXPECT_FALSE(it->next());
  EXPECT_TRUE(log.contains(u"createOutlookFileSystem64BitSafe: using stratumHelper32"));
  EXPECT_TRUE(log.contains(u"Error initializing outlook filesystem via external process."));
  EXPECT_TRUE(log.contains(u"The helper program is missing"));
}

}  // namespace
