// The storage types: every member of StorageTypeId has a row, the core's
// base folder texts and the provider hosts are joined as they are.

#include <gtest/gtest.h>

#include "lampwick/StorageTypeTable.h"

namespace {

using LampwickLib::Api::MakeStorageTypeTable;
using LampwickLib::Model::EnumTraits;
using LampwickLib::Model::StorageTypeId;

hgwy::StorageHosts Hosts() {
  hgwy::StorageHosts h;
  h.oneDriveGraphUrlHost = "graph.example";
  h.dropBoxUrlHost = "db.example";
  h.googleDriveUrlHost = "gd.example";
  h.oneDriveLegacyUrlHost = "od.example";
  h.oneAndOne = {"one.example", "two.example"};
  h.gmx = {"gmx.example"};
  h.stratoHiDrive = {"hd.example"};
  h.telekom = {"tk.example"};
  h.webDe = {"wd.example"};
  return h;
}

TEST(StorageTypeTable, EveryMemberHasItsRow) {
  const auto table = MakeStorageTypeTable("G/", "A/", Hosts());
  ASSERT_EQ(table.size(), std::size(EnumTraits<StorageTypeId>::Members));
  ASSERT_EQ(table.size(), 14u);
  struct Row {
    StorageTypeId id;
    const char *defaultUrl, *alternateUrl, *oauth;
  };
  const Row rows[] = {
      {StorageTypeId::Local, "G/", "", ""},
      {StorageTypeId::DropBox, "dropbox://db.example/app/A/", "", "dropbox"},
      {StorageTypeId::GoogleDrive, "googledrive://gd.example/app/A/", "", "google"},
      {StorageTypeId::OneDriveLegacy, "onedrive://od.example/G/", "onedrive://od.example/A/", "onedrive"},
      {StorageTypeId::OneDrivePersonal, "onedrivegraph://graph.example/G/", "onedrivegraph://graph.example/A/",
       "onedrivegraph"},
      {StorageTypeId::OneDriveBusiness, "onedrivegraphbusiness://graph.example/G/",
       "onedrivegraphbusiness://graph.example/A/", "onedrivegraph"},
      {StorageTypeId::OneAndOne, "https://one.example/users/--USERNAME--/G/", "https://one.example/users/--USERNAME--/A/",
       ""},
      {StorageTypeId::Gmx, "https://gmx.example/G/", "https://gmx.example/A/", ""},
      {StorageTypeId::Telekom, "https://tk.example/remote.php/webdav/G/", "https://tk.example/remote.php/webdav/A/", ""},
      {StorageTypeId::NextCloud, "remote.php/dav/files/--USERNAME--/G/", "remote.php/dav/files/--USERNAME--/A/", ""},
      {StorageTypeId::WebDav, "G/", "A/", ""},
  };
  for (const auto& r : rows) {
    const auto& info = table.at(r.id);
    EXPECT_EQ(info.DefaultBackupParentFolderUrl, r.defaultUrl) << static_cast<int>(r.id);
    EXPECT_EQ(info.AlternateBackupParentFolderUrl, r.alternateUrl) << static_cast<int>(r.id);
    EXPECT_EQ(info.OauthServiceId, r.oauth) << static_cast<int>(r.id);
    EXPECT_FALSE(info.Name->empty());
  }
  EXPECT_EQ(table.count(static_cast<StorageTypeId>(0)), 0u);
}

TEST(StorageTypeTable, AnEmptyBaseFolderIsJoinedAsItIs) {
  const auto table = MakeStorageTypeTable("", "", Hosts());
  EXPECT_EQ(table.at(StorageTypeId::NextCloud).DefaultBackupParentFolderUrl, "remote.php/dav/files/--USERNAME--/");
  EXPECT_EQ(table.at(StorageTypeId::Local).DefaultBackupParentFolderUrl, "");
}

}  // namespace
