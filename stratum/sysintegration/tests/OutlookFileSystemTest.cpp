// The Outlook file system and the MAPI loader on a machine without MAPI, and
// the names of data files.
#include <gtest/gtest.h>

#include "basq/Log.h"
#include "strx/BackupFileSystem.h"
#include "strx/OutlookFileSystem.h"
#include "strx/WinMAPI.h"
#include "strxtest/TestMachine.h"

namespace {

using basq::P;
using basq::String;

win::MAPIUID uidOf(std::initializer_list<int> bytes) {
  win::MAPIUID u{};
  int i = 0;
  for (int b : bytes) u.ab[i++] = static_cast<win::BYTE>(b);
  return u;
}

TEST(OutlookFileSystem, DataFileNamesCarryBothUIDs) {
  const win::MAPIUID service = uidOf({0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC,
                                      0xDD, 0xEE, 0xFF});
  const win::MAPIUID provider = uidOf({0xFF, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA, 0x99, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33,
                                       0x22, 0x11, 0x00});
  const String uids = u"-00112233445566778899AABBCCDDEEFF-FFEEDDCCBBAA99887766554433221100";
  struct Case {
    String path, name;
  } cases[] = {
      {u"C:\\mail\\Outlook.pst", u"Outlook" + uids + u".pst"},
      {u"C:\\mail\\" + String(std::u16string(70, u'a')) + u".backup.ost",
       String(std::u16string(64, u'a')) + uids + u".ost"},
      {u"C:\\mail\\noext", u"noext" + uids},
  };
  for (const Case& c : cases)
    EXPECT_EQ(strx::COutlookFileSystem::getDataFileEntryName(c.path, service, provider).toUTF8(), c.name.toUTF8());
}

TEST(OutlookFileSystem, WithoutMAPITheRootStaysEmptyAndTheReasonIsLogged) {
  strxtest::CTestMachine machine;
  strxtest::CTestMachine::setRegistryString(basq::CRegistryKey::hiveLocalMachine, u"Software\\Clients\\Mail", u"",
                                            u"Microsoft Outlook");
  basq::CLogCapture log;
  EXPECT_EQ(strx::CWinMAPI::CBootStrapper::getMailClientKeyPath(String()),
            String(u"Software\\Clients\\Mail\\Microsoft Outlook"));
  EXPECT_TRUE(log.contains(u"Default MAPI client name is 'Microsoft Outlook'."));
  P<strx::IBackupFileSystem> real(new strx::CBackupFileSystem(nullptr, nullptr));
  P<strx::COutlookFileSystem> outlook(new strx::COutlookFileSystem(real, false));
  P<strx::IBackupFileSystemIterator> it = outlook->createIterator();
  it->enqueueFolder(strx::CBackupPath(u"|$outlook|/"));
  EXPECT_FALSE(it->next());
  EXPECT_TRUE(log.contains(u"Unable to load MAPI function FGetComponentPath."));
  EXPECT_TRUE(log.contains(u"Error initializing outlook filesystem."));
  EXPECT_TRUE(log.contains(u"Unable to find MAPI implementation DLL for client name 'Microsoft Outlook'."));
}

}  // namespace
