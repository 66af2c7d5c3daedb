// The image restore routes over the real bridge: a revision's volume and
// disk restored onto the machine's device table as event streams, the
// refusals before a task starts, and what a facade without administrator
// rights hands to the helper.

#include "RouteTestSupport.h"
#include "basq/Log.h"
#include "hgwy/BackupAccessor.h"
#include "hgwy/UrlSafeShortId.h"
#include "lampwick/FamilyHandlers.h"
#include "strxtest/TempDir.h"

namespace {

using namespace routetest;
using coretest::bytesAt;
using LampwickLib::Util::ModelUtil;
using json = nlohmann::json;

// The backup's machine had one 1 MiB volume at 1 MiB of a 4 MiB disk; this
// machine has two empty 4 MiB disks, the first with a volume where the
// backed-up one was.
struct ImageRestoreRoutes : RouteMachine {
  // Declared before the backup because members are initialised in declaration order:
  // makeImageBackup needs the folder, and the folder is destroyed after everything that was built
  // in it.
  strxtest::TempDir dir;
  coretest::ImageBackup backup = coretest::makeImageBackup(dir);
  std::string volumeDisk = machine.hostFolder("disks") + "/volume.img";
  std::string wholeDisk = machine.hostFolder("disks") + "/whole.img";
  // The backup's folder as a url, the form in which the request bodies and the log records name a
  // storage.
  std::string storage = basq::CURI(basq::fromHostPath(backup.folder), false).toString(false).toUTF8();
  std::string revisionId, volumeId, diskSignature;

  explicit ImageRestoreRoutes(AccessRights rights = AccessRights::Admin) : RouteMachine(rights) {
    // truncate makes sparse files that read as zeros throughout, which is what the tests compare
    // with when they claim that a range was not written.
    for (const std::string& disk : {volumeDisk, wholeDisk})
      strxtest::mustRunTool("truncate -s 4M " + strxtest::shellQuote(disk));
    // The destination volume covers bytes 1048576 to 2097151 of volume.img, the second of its four
    // MiB. Disk 4 gets no volume entry, so the disk restore has a target of its own and does not
    // overwrite what the volume restore wrote.
    machine.write("devices.ini", "[disk.3]\npath=" + volumeDisk + "\n[disk.4]\npath=" + wholeDisk +
                                     "\n[volume.dest]\nid=\\\\?\\Volume{00000003-0000-0000-0000-000000000001}\\"
                                     "\ndisk=3\noffset=1048576\nlength=1048576\n");
    mount<Lampwick::Handlers::RestoreHandler>("restore");
    // The ids are read from the backup that was just made rather than written down here, so the
    // bodies below fit whatever makeImageBackup produced.
    hgwy::BackupAccessor accessor{basq::String::fromUTF8(storage), Ziza::WStringMap()};
    const auto revision = accessor.openImageBackup()->getRevisions().back();
    revisionId = revision->getRevisionId().toUTF8();
    // Disk meta volumes are passed over. If several others were present the last one would win,
    // but the backed-up machine had one volume.
    for (const auto& v : revision->getVolumes())
      if (!v->isDiskMetaVolume()) volumeId = v->getVolumeId().toUTF8();
    diskSignature = revision->getDisks().front()->getDiskSignature();
  }
  // The uri and the revision are parameters so that a test can send an empty or unknown one in an
  // otherwise valid body. The destination id encodes the same volume name that devices.ini lists,
  // trailing backslash included; the two must stay equal for the mapping to find the volume.
  json volumesBody(const std::string& uri, const std::string& revision) const {
    return {{"backupStorageUri", uri},
            {"backupStorageLoginInfo", json::array()},
            {"revisionId", revision},
            {"volumeMappings",
             {{{"volumeIdInBackup", volumeId},
               {"destStorageVolumeId",
                hgwy::encodeUrlSafeShortId(u"\\\\?\\Volume{00000003-0000-0000-0000-000000000001}\\").toUTF8()}}}}};
  }
  // The source disk is named by its signature and the destination by its device name:
  // PhysicalDrive4 is the [disk.4] entry, whole.img.
  json disksBody(const std::string& uri) const {
    return {{"backupStorageUri", uri},
            {"backupStorageLoginInfo", json::array()},
            {"revisionId", revisionId},
            {"diskMappings",
             {{{"sourceDiskSignature", diskSignature},
               {"destStorageDeviceId", hgwy::encodeUrlSafeShortId(u"\\\\.\\PhysicalDrive4").toUTF8()}}}}};
  }
  // The last event carries the outcome of the task. An empty stream is recorded as a failure and
  // "null" is parsed instead, because back() on an empty vector is undefined.
  static Model::TaskProgress lastRecord(const Answer& stream) {
    EXPECT_FALSE(stream.events.empty()) << stream.body;
    return ModelUtil::ParseModelJson<Model::TaskProgress>(stream.events.empty() ? "null" : stream.events.back());
  }
};

// The same machine and backup, with a facade that has to pass administrator work on.
struct UnelevatedImageRestoreRoutes : ImageRestoreRoutes {
  UnelevatedImageRestoreRoutes() : ImageRestoreRoutes(AccessRights::Normal) {}
};

TEST_F(ImageRestoreRoutes, AVolumeAndADiskComeBackAsTheStreamsEnd) {
  // A fixture's constructor cannot end a test with a fatal assertion, so failures recorded while
  // setting up are caught here before anything is restored.
  ASSERT_FALSE(HasFailure());
  // The capture has to exist before the request, or the record of the restore's beginning would be
  // missed.
  basq::P<basq::CLogCapture> log(new basq::CLogCapture());
  const Answer volumes = ask("POST", "restore/imageBackupVolumes", volumesBody(storage, revisionId).dump());
  // This status belongs to the stream and says that it was opened. Whether the restore worked is
  // told by the result inside the last event.
  EXPECT_EQ(volumes.status, 200);
  Model::TaskProgress last = lastRecord(volumes);
  EXPECT_TRUE(last.Finished);
  EXPECT_EQ(last.Result->Status, 200) << last.Result->BodyJson.value_or("");
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing a MiB of binary data. The
  // arguments are offset and length, both 1 << 20 = 1048576.
  EXPECT_TRUE(bytesAt(volumeDisk, 1 << 20, 1 << 20) == backup.bytes) << "the volume's bytes";
  EXPECT_EQ(bytesAt(volumeDisk, 0, 1 << 20), std::string(1 << 20, '\0')) << "nothing before it";
  EXPECT_TRUE(log->contains(basq::String("Restore of image backup volumes begins: " + storage), basq::LogInfo));

  last = lastRecord(ask("POST", "restore/imageBackupDisks", disksBody(storage).dump()));
  EXPECT_TRUE(last.Finished);
  EXPECT_EQ(last.Result->Status, 200) << last.Result->BodyJson.value_or("");
  // The volume's bytes are expected at the offset they had on the backed-up disk, although the
  // device table knows no volume on disk 4.
  EXPECT_TRUE(bytesAt(wholeDisk, 1 << 20, 1 << 20) == backup.bytes);
  EXPECT_TRUE(log->contains(basq::String("Restore of image backup disks begins: " + storage), basq::LogInfo));
}

// The machine's volume as an image plan's source and its disks, as a client
// reads them: what a volume lacks or what could not be read is null, never
// "" or -1, and a disk of unknown health has a null health.
TEST_F(ImageRestoreRoutes, SourceVolumesAndDisksAreWrittenAsClientsReadThem) {
  mount<Lampwick::Handlers::ImageSourceVolumesHandler>("imageSourceVolumes");
  mount<Lampwick::Handlers::StorageDevicesHandler>("storageDevices");
  const Answer volumes = ask("GET", "imageSourceVolumes");
  ASSERT_EQ(volumes.status, 200) << volumes.body;
  const json list = json::parse(volumes.body);
  bool seen = false;
  // The checks on "" and negative numbers run for each member of every listed volume, while the
  // full comparison below is made for the destination volume alone.
  for (const json& volume : list) {
    for (const auto& [key, value] : volume.items()) {
      EXPECT_NE(value, "") << key << " of " << volume.dump();
      // is_number comes first because get would throw on a string, a boolean or null.
      EXPECT_FALSE(value.is_number() && value.get<std::int64_t>() < 0) << key << " of " << volume.dump();
    }
    if (volume["volumeId"] != "\\\\?\\Volume{00000003-0000-0000-0000-000000000001}\\") continue;
    // Without this flag the test would also pass on a list that lacks the volume. The label line
    // below uses the raw string delimiter j because its text contains a closing parenthesis
    // followed by a quote, which would end a plain raw string.
    seen = true;
    // No label, no mount point, a file system whose free space cannot be read.
    EXPECT_EQ(volume, json::parse(R"({"volumeId":"\\\\?\\Volume{00000003-0000-0000-0000-000000000001}\\",)"
                                  R"j("label":null,"description":"Hidden system partition (on disk 3)",)j"
                                  R"("userFriendliestPath":null,"totalSpace":1048576,"freeSpace":null,)"
                                  R"("rawSize":1048576,"isLockedWithBitLocker":false})"));
  }
  EXPECT_TRUE(seen) << volumes.body;

  // Each call asks the route again, so the second one sees the rewritten device table. The values
  // keep the order in which the devices are listed.
  const auto healthOf = [&] {
    std::vector<json> health;
    for (const json& device : json::parse(ask("GET", "storageDevices").body)) health.push_back(device["health"]);
    return health;
  };
  EXPECT_EQ(healthOf(), (std::vector<json>{nullptr, nullptr}));
  // The same two disks, now with a health key: 1 is answered as "ok" and 2 as "riskOfFailure".
  // Above, where the key was absent, both were null.
  machine.write("devices.ini", "[disk.3]\npath=" + volumeDisk + "\nhealth=1\n[disk.4]\npath=" + wholeDisk +
                                   "\nhealth=2\n");
  EXPECT_EQ(healthOf(), (std::vector<json>{"ok", "riskOfFailure"}));
}

TEST_F(ImageRestoreRoutes, RefusalsBeforeTheRestoreAreOneErrorEvent) {
  ASSERT_FALSE(HasFailure());
  // A missing member and an empty one are different cases: these two bodies lack a member
  // altogether, while the table below also sends an empty uri.
  json noUri = volumesBody(storage, revisionId);
  noUri.erase("backupStorageUri");
  json noMappings = disksBody(storage);
  noMappings.erase("diskMappings");
  const struct {
    std::string target, body;
    int status;
    std::string code, message;  // message: "" to skip
  } cases[] = {
      {"restore/imageBackupVolumes", noUri.dump(), 400, "invalidRequestData", ""},
      {"restore/imageBackupDisks", noMappings.dump(), 400, "invalidRequestData", ""},
      {"restore/imageBackupVolumes", volumesBody("", revisionId).dump(), 400, "invalidRequestData",
       "backupStorageUri must be set"},
      {"restore/imageBackupDisks", disksBody("").dump(), 400, "invalidRequestData", "backupStorageUri must be set"},
      {"restore/imageBackupVolumes", volumesBody(storage, "nosuch").dump(), 404, "invalidImageBackupRevision",
       "Image backup revision not found."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const Answer stream = ask("POST", c.target, c.body);
    // One event is both the first and the last, so no progress was reported before the refusal. It
    // is asserted because the next line reads events[0].
    ASSERT_EQ(stream.events.size(), 1u) << stream.body;
    const auto record = ModelUtil::ParseModelJson<Model::TaskProgress>(stream.events[0]);
    EXPECT_TRUE(record.Finished);
    EXPECT_EQ(record.Result->Status, c.status);
    const json error = json::parse(record.Result->BodyJson.value_or("{}"))["error"];
    EXPECT_EQ(error["code"], c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(error["message"], c.message);
    }
  }
  // 4 << 20 is the whole 4 MiB file, so after all five refusals both disks must still be zero from
  // end to end.
  EXPECT_EQ(bytesAt(volumeDisk, 0, 4 << 20), std::string(4 << 20, '\0')) << "nothing was written";
  EXPECT_EQ(bytesAt(wholeDisk, 0, 4 << 20), std::string(4 << 20, '\0'));
}

// A mapped drive is the user's: the helper gets the share it reaches.
TEST_F(UnelevatedImageRestoreRoutes, TheHelperGetsTheRequestWithTheStorageOnItsShare) {
  ASSERT_FALSE(HasFailure());
  machine.write("drives.ini", "[drives]\nC=" + machine.hostFolder("") + "\nD=/\nN=//nas/backups\n");
  for (const char* target : {"restore/imageBackupVolumes", "restore/imageBackupDisks"}) {
    SCOPED_TRACE(target);
    // The target's ending picks the body, since the two routes take different mappings.
    const bool volumes = std::string(target).ends_with("Volumes");
    const json body = volumes ? volumesBody("file:///N:/images", revisionId) : disksBody("file:///N:/images");
    const Answer answer = ask("POST", target, body.dump());
    EXPECT_EQ(answer.code(), "adminAccessRequired") << answer.body;
    ASSERT_TRUE(answer.adminBody);
    // Apart from the uri the helper's body equals the client's, with one addition: the password
    // that the request left out appears as an explicit null. The comparison is made on parsed
    // JSON, so the order of members does not matter.
    json expected = body;
    expected["backupStorageUri"] = "file://nas/backups/images";
    expected["backupEncryptionPassword"] = nullptr;
    EXPECT_EQ(json::parse(*answer.adminBody), expected);
  }
}

}  // namespace
