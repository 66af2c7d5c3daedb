/*
 * Pins the defaults, the constructor argument order and the small calculations of three groups of
 * records: storage traits, account status with its chests, and remote client and storage settings.
 * Each test builds its own objects, so no state or order is shared between tests. The settings
 * tests start from a client settings object and check what newStorageSettings passes on to the
 * storage settings it makes.
 */
#include <gtest/gtest.h>

#include "strx/AccountStatus.h"
#include "strx/BackupStorageTraits.h"
#include "strx/RemoteClientSettings.h"

namespace strx {
namespace {

using basq::CTimeSpan;

TEST(BackupStorageTraitsTest, Defaults) {
  CBackupStorageTraits t;
  EXPECT_EQ(t.getMaxStoreTimeDeviation(), CTimeSpan());
  EXPECT_TRUE(t.isDeleteAllowed());
  EXPECT_TRUE(t.isDataBasedEnumAllowed());
  EXPECT_TRUE(t.getNeedsRegularMaintenance());
  EXPECT_FALSE(t.isSynchronous());
  EXPECT_EQ(t.getNonEmptyFileOverhead(), 0);
  EXPECT_TRUE(t.getNeedsEncryptKeyForPostFolderRevisionMaintenance());
  EXPECT_FALSE(t.getListRunsReturnsOnlyRequestedRuns());
}

// Neighbouring bool arguments still compile when exchanged. The first four alternate between false
// and true, and the last two are passed both ways round, so a mix-up of neighbours shows in at
// least one getter.
TEST(BackupStorageTraitsTest, ConstructorFillsFieldsByPosition) {
  CBackupStorageTraits t(CTimeSpan::fromSeconds(3), false, true, false, true, 17, true, false);
  EXPECT_EQ(t.getMaxStoreTimeDeviation(), CTimeSpan::fromSeconds(3));
  EXPECT_FALSE(t.isDeleteAllowed());
  EXPECT_TRUE(t.isDataBasedEnumAllowed());
  EXPECT_FALSE(t.getNeedsRegularMaintenance());
  EXPECT_TRUE(t.isSynchronous());
  EXPECT_EQ(t.getNonEmptyFileOverhead(), 17);
  EXPECT_TRUE(t.getNeedsEncryptKeyForPostFolderRevisionMaintenance());
  EXPECT_FALSE(t.getListRunsReturnsOnlyRequestedRuns());
  CBackupStorageTraits swapped(CTimeSpan::fromSeconds(3), false, true, false, true, 17, false, true);
  EXPECT_FALSE(swapped.getNeedsEncryptKeyForPostFolderRevisionMaintenance());
  EXPECT_TRUE(swapped.getListRunsReturnsOnlyRequestedRuns());
}

TEST(AccountStatusTest, DefaultsAndUsedSpace) {
  CChestStatus chest;
  // A chest made without arguments has the ID -1, so 0 does not stand for an unset ID.
  EXPECT_EQ(chest.getChestID(), -1);
  EXPECT_EQ(chest.getChestName(), u"");
  EXPECT_EQ(chest.getUsedSpace(), 0);
  CAccountStatus status;
  EXPECT_EQ(status.getTotalSpace(), 0);
  EXPECT_TRUE(status.getChests().empty());
  EXPECT_EQ(status.getUsedSpace(), 0);
  // getChests gives access to the status's own list, and getUsedSpace reflects what was added
  // since the last call: 0 while empty, then 10 + 32 = 42.
  status.getChests().add(CChestStatus(1, u"a", 10));
  status.getChests().add(CChestStatus(2, u"b", 32));
  EXPECT_EQ(status.getUsedSpace(), 42);
  // Used space of stored chests: damaged figures saturate the sum.
  status.getChests().add(CChestStatus(3, u"c", INT64_MAX));
  // The true sum is now 42 plus twice INT64_MAX. Wrapping 64-bit arithmetic would end at 40, a
  // figure that looks plausible, so the sum has to stop at the upper limit.
  status.getChests().add(CChestStatus(4, u"d", INT64_MAX));
  EXPECT_EQ(status.getUsedSpace(), INT64_MAX);
  CAccountStatus negative;
  negative.getChests().add(CChestStatus(1, u"a", INT64_MIN));
  // The lower limit holds too: INT64_MIN plus -1 would wrap round to INT64_MAX.
  negative.getChests().add(CChestStatus(2, u"b", -1));
  EXPECT_EQ(negative.getUsedSpace(), INT64_MIN);
}

TEST(RemoteClientSettingsTest, Defaults) {
  CRemoteClientSettings client;
  EXPECT_EQ(client.getClientProductID(), u"");
  EXPECT_EQ(client.getMaxActiveDecoupledRequests(), 3);
  EXPECT_EQ(client.getBaseURL(), u"");
  CRemoteStorageSettings storage;
  EXPECT_EQ(storage.getMessageURL(), u"");
  EXPECT_EQ(storage.getUserName(), u"");
  EXPECT_EQ(storage.getUserPassword(), u"");
  EXPECT_EQ(storage.getMaxActiveDecoupledRequests(), 3);
}

TEST(RemoteClientSettingsTest, StorageSettingsJoinURLsUnchanged) {
  struct Case {
    const char16_t* base;
    const char16_t* relative;
    const char16_t* joined;
  };
  for (Case c : {Case{u"https://h/api/", u"msg", u"https://h/api/msg"}, Case{u"https://h/api", u"msg", u"https://h/apimsg"},
                 Case{u"https://h/", u"/msg", u"https://h//msg"}, Case{u"", u"msg", u"msg"}}) {
    CRemoteClientSettings client;
    client.setBaseURL(c.base);
    EXPECT_EQ(client.newStorageSettings(c.relative, u"u", u"p")->getMessageURL(), c.joined);
  }
}

TEST(RemoteClientSettingsTest, StorageSettingsCarryTheClientIdentity) {
  CRemoteClientSettings client;
  client.setClientProductID(u"prod");
  client.setClientEdition(u"home");
  client.setClientVersion(u"1.2.3");
  // 7 differs from the default of 3, so the check below fails if the value is not carried over.
  client.setMaxActiveDecoupledRequests(7);
  auto s = client.newStorageSettings(u"x", u"user", u"secret");
  EXPECT_EQ(s->getClientProductID(), u"prod");
  EXPECT_EQ(s->getClientEdition(), u"home");
  EXPECT_EQ(s->getClientVersion(), u"1.2.3");
  EXPECT_EQ(s->getMaxActiveDecoupledRequests(), 7);
  EXPECT_EQ(s->getUserName(), u"user");
  EXPECT_EQ(s->getUserPassword(), u"secret");
  // Copies are independent values.
  CRemoteStorageSettings copy(*s);
  copy.setUserName(u"other");
  EXPECT_EQ(s->getUserName(), u"user");
}

}  // namespace
}  // namespace strx
