// The records of the machine, its devices, the service's status, backups
// found and reported, registration and rescue media: read from texts and
// written back.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "ModelTestSupport.h"
#include "RecordTable.h"

namespace {

using hgwytest::textOf;

// A case names a record, gives the texts read into it one after another, and then the text it must
// write. A leading "+" means the record's default object with the given keys replaced, and "!"
// means the error text. Sizes and times are cut toward zero (2.9 gives 2), stop at the top of
// their range (9223372036854775808 gives 9223372036854775807) and are 0 after null or a quoted
// number. progress instead keeps its 0.25 when null follows. A list is kept when its key is absent
// and emptied by null or [].
const std::vector<hgwytest::RecordCase> kCases = {
    // Devices.
    {"StorageDrive", {R"({"totalSpace":2.9})"}, R"(+{"totalSpace":2})"},
    {"StorageDrive", {R"({"freeSpace":5})", R"({"freeSpace":null})"}, R"(+{})"},
    {"StorageDrive", {R"({"freeSpace":"123"})"}, R"(+{})"},
    {"StorageDrive", {R"({"driveType":"floppy","isOsDrive":true})"}, R"(+{"driveType":"floppy","isOsDrive":true})"},
    {"StorageDrive", {"{}"},
     R"({"driveType":null,"freeSpace":0,"isLockedWithBitLocker":false,"isOsDrive":false,"label":"","rootPath":"",)"
     R"("totalSpace":0})"},
    {"StorageVolume", {R"({"isOsVolume":1})"}, "![json.exception.type_error.302] type must be boolean, but is number"},
    {"StorageDevice", {R"({"size":9223372036854775808,"health":"riskOfFailure"})"},
     R"(+{"size":9223372036854775807,"health":"riskOfFailure"})"},
    {"ImageSourceVolume", {R"({"rawSize":-1e3})"}, R"(+{"rawSize":-1000})"},
    {"ImageSourceVolume", {R"({"rawSize":-1.5e20})"}, R"(+{"rawSize":-1})"},  // "-1.5e+20"
    {"OsInfo", {"null"}, "null"},
    {"OsInfo", {R"({"osVersion":"10.0.19045"})"}, R"({"osVersion":"10.0.19045"})"},
    {"BurnDevice", {R"({"burnDeviceId":"E:","name":5})"},
     "![json.exception.type_error.302] type must be string, but is number"},

    // Rescue media.
    {"CreateRescueSystemRequest", {"{}"},
     R"({"architecture":null,"customDriverImportFolder":"","driverImport":null,"mediaType":null,)"
     R"("targetBurnDeviceId":"","targetUsbDrive":""})"},
    {"CreateRescueSystemRequest", {R"({"mediaType":"usbDrive","architecture":"x64","driverImport":"noImport"})"},
     R"(+{"mediaType":"usbDrive","architecture":"x64","driverImport":"noImport"})"},
    {"BurnDeviceStatus", {R"({"mediaStatus":null})"}, R"({"mediaStatus":null})"},
    {"BurnDeviceStatus", {R"({"mediaStatus":"ok"})", R"({"mediaStatus":null})"}, R"({"mediaStatus":null})"},

    // The service's status.
    {"BackupServiceStatus", {"null"}, "null"},
    {"BackupServiceStatus", {"{}"},
     R"({"activePlanId":"","automaticComputerShutdownTime":0,"pauseReasons":null,"shutdownAbortId":"","state":null})"},
    {"BackupServiceStatus", {R"({"pauseReasons":{"stealth":true}})"},
     R"(+{"pauseReasons":{"computerSleep":false,"pausedByClient":false,"stealth":true}})"},
    {"BackupServiceStatus", {R"({"state":"paused","automaticComputerShutdownTime":"1700000000"})"},
     R"(+{"state":"paused"})"},
    {"LogEntry", {R"({"unixTime":12.75,"text":"Restored 3 files"})"}, R"({"text":"Restored 3 files","unixTime":12})"},
    {"LogEntry", {R"({"unixTime":12})", R"({"unixTime":null})"}, R"({"text":"","unixTime":0})"},
    {"LogEntry", {R"({"unixTime":"12"})"}, R"({"text":"","unixTime":0})"},

    // Backups found, stored and reported.
    {"DetectedBackup", {R"({"planType":"image","encrypted":true,"storageFormat":"imageGrist"})"},
     R"({"backupStorageUri":"","encrypted":true,"planNameIfAvailable":"","planType":"image",)"
     R"("storageFormat":"imageGrist"})"},
    {"ImageBackupDisk", {R"({"volumeIds":["a","b"]})", "{}"}, R"(+{"volumeIds":["a","b"]})"},
    {"ImageBackupDisk", {R"({"volumeIds":["a"]})", R"({"volumeIds":[]})"}, "+{}"},
    {"ImageBackupDisk", {R"({"volumeIds":["a"]})", R"({"volumeIds":null})"}, "+{}"},
    {"ImageBackupDisk", {R"({"size":-1})"}, R"(+{"size":-1})"},
    {"BackupLocation", {"null"}, "null"},
    {"BackupLocation", {R"({"uri":"file:///D:/b"})"}, R"({"uri":"file:///D:/b"})"},
    {"BackupReportInfo", {R"({"errorCount":-1,"backupEndTime":1700000000})"},
     R"(+{"errorCount":-1,"backupEndTime":1700000000})"},
    {"BackupStats", {R"({"backupCount":3,"hardLinkCount":2.5})"}, R"(+{"backupCount":3,"hardLinkCount":2})"},
    {"ZaravoZedgress", {R"({"progress":true})"}, "![json.exception.type_error.302] type must be number, but is boolean"},
    {"ZaravoZedgress", {R"({"progress":3})"},
     R"({"action":null,"progress":3.0,"totalSourceSize":0,"totalSourceSizeDone":0})"},
    {"ZaravoZedgress", {R"({"progress":0.25,"action":"working"})", R"({"progress":null})"},
     R"(+{"progress":0.25,"action":"working"})"},
    {"BackupStorageDetails", {"null"}, "null"},
    {"BackupStorageDetails", {"{}"}, R"({"encrypted":false})"},

    // Registration and logins.
    {"RegisterPlanWithServiceRequest", {R"({"storageUrl":"u"})"}, R"({"controlFolder":"","plan":null,"storageUrl":"u"})"},
    {"RegisterPlanWithServiceRequest", {R"({"plan":{"name":"a"}})", R"({"plan":null})"},
     R"({"controlFolder":"","plan":)" +
         [] {
           // The nested plan is built here rather than spelled out, so a new Plan field does not
           // break this case. Its name still has to be "a", because the null that follows does not
           // clear a nested record.
           Ziza::Plan plan;
           plan.setKnownToBeNotNull(true);
           plan.setName("a");
           return textOf(plan);
         }() +
         R"(,"storageUrl":""})"},
    {"DeregisterPlanFromServiceRequest", {R"({"planId":"p"})"}, R"({"controlFolder":"","planId":"p"})"},
    {"BackupLocationAndCredentials", {R"({"uri":"u"})"}, R"({"encryptionPassword":"","loginInfo":[],"uri":"u"})"},
    {"VerifyLoginResponse", {R"({"loginOk":1})"}, "![json.exception.type_error.302] type must be boolean, but is number"},

    // The in-app channel and the configuration.
    {"VorInetMenuItem", {"null"}, "null"},
    {"VorInetMenuItem", {R"({"menuItemId":"updateCheck","label":"Nach Updates suchen"})"},
     R"({"label":"Nach Updates suchen","menuItemId":"updateCheck"})"},
    {"BackupConfig", {R"({"uiMode":"rescueSystem"})"}, R"({"uiMode":"rescueSystem"})"},
};

TEST(MachineRecords, ReadAndWriteBack) { hgwytest::checkCases(kCases); }

TEST(MachineRecords, OneChangeWritesTheFullObject) {
  // An untouched record is null as a whole; the first setter call makes it an object with all its
  // fields, defaults included.
  Ziza::OsInfo os;
  EXPECT_EQ(textOf(os), "null");
  os.setOsVersion("10.0.22631");
  EXPECT_EQ(textOf(os), R"({"osVersion":"10.0.22631"})");

  Ziza::StorageDevice device;
  device.setIsOsDevice(true);
  EXPECT_TRUE(device.isIsOsDevice());
  EXPECT_EQ(textOf(device), R"({"health":null,"isOsDevice":true,"label":"","logicalDeviceName":"","serialNumber":"",)"
                            R"("size":0,"storageDeviceId":""})");

  Ziza::CreateRescueSystemRequest request;
  EXPECT_EQ(textOf(request), "null");
  // The flag makes an object out of a record without a field being set. That is how {} differs
  // from null: both hold defaults, but only one is written as an object.
  request.setKnownToBeNotNull(true);
  EXPECT_EQ(textOf(request), hgwytest::flaggedDefaultText<Ziza::CreateRescueSystemRequest>());

  Ziza::ImageBackupDisk disk;
  // -1 is an ordinary size here; it is neither clamped nor refused.
  disk.setSize(-1);
  EXPECT_EQ(textOf(disk), R"({"diskSignature":"","displayLabel":"","size":-1,"volumeIds":[]})");

  Ziza::VerifyLoginResponse login;
  login.setKnownToBeNotNull(true);
  EXPECT_EQ(textOf(login), R"({"loginOk":false,"userIfKnown":""})");
}

// Counters near 2^62, and progress figures that python writes in its own
// shortest form: both sides must agree on every digit.
TEST(MachineRecords, NumbersSurviveTheTextExactly) {
  Ziza::BackupStats stats;
  // The cast comes first because 1 is an int, and shifting a 32-bit int by 62 is undefined.
  const std::int64_t big = std::int64_t(1) << 62;
  // Doubles near 2^62 are at least 512 apart, so a counter that passed through a double would lose
  // these small offsets. Each field gets its own offset, which also exposes two fields that were
  // swapped; the calls follow the order of the keys list in the python script below.
  stats.setProcessedFileCount(big + 1);
  stats.setProcessedFileSize(big + 2);
  stats.setBackupFileCount(big + 3);
  stats.setBackupFullFileSize(big + 4);
  stats.setBackupChangedFileSize(big + 5);
  stats.setDeletedFileCount(big + 6);
  stats.setHardLinkCount(big + 7);
  stats.setImageFullVolumeSize(big + 8);
  stats.setImageChangedVolumeSize(big + 9);
  stats.setImageWrittenPayloadSize(big + 10);
  stats.setImageWrittenOverheadSize(big + 11);
  stats.setBackupCount(big + 12);
  stats.setBackupRunTimeSeconds(big + 13);
  stats.setBackupPrepareTimeSeconds(big + 14);
  // The one negative counter, checked on its own in python, covers the sign with a magnitude just
  // above 2^62.
  stats.setBackupErrorCount(-big - 15);
  const std::string text = textOf(stats);
  // Reading and writing again must give the same text, before python looks at the values.
  EXPECT_EQ(textOf(Ziza::BackupStats(text)), text);
  // python reads every number as an exact integer and finds each in place.
  strxtest::TempDir dir;
  strxtest::writeFile(dir / "stats.json", text);
  // enumerate starts at 0, so key number i must hold b + i + 1: processedFileCount is 2^62 + 1 and
  // backupPrepareTimeSeconds 2^62 + 14. len(v)==15 counts these 14 keys and backupErrorCount, so a
  // field added to BackupStats needs its place in the setters, the list and the count.
  EXPECT_EQ(strxtest::mustRunTool(
                "python3 -c 'import json,sys; v=json.load(open(sys.argv[1])); b=2**62; "
                "keys=[\"processedFileCount\",\"processedFileSize\",\"backupFileCount\",\"backupFullFileSize\","
                "\"backupChangedFileSize\",\"deletedFileCount\",\"hardLinkCount\",\"imageFullVolumeSize\","
                "\"imageChangedVolumeSize\",\"imageWrittenPayloadSize\",\"imageWrittenOverheadSize\","
                "\"backupCount\",\"backupRunTimeSeconds\",\"backupPrepareTimeSeconds\"]; "
                "ok=all(v[k]==b+i+1 for i,k in enumerate(keys)) and v[\"backupErrorCount\"]==-b-15 and len(v)==15; "
                "print(ok)' " +
                strxtest::shellQuote(dir / "stats.json")),
            "True\n");

  // Every figure reads in python as the same double; written, the texts are
  // the same but for whole numbers from 1e15 to 1e16, which the JSON
  // library writes with an exponent ("1e+15") and python in full.
  for (double progress : {0.0, -1.0, 0.1, 1.0 / 3.0, 0.4375, 1e15, 1e16, 1.5e-7, 1e-5, 1e-4, 123456789.125,
                          5e-324, 1.7976931348623157e308, -0.0}) {
    // The values cover the edges: 5e-324 is the smallest positive double, 1.7976931348623157e308
    // the largest finite one, 1.0 / 3.0 has no short decimal form, and -0.0 must keep its sign.
    Ziza::ZaravoZedgress zedgress;
    zedgress.setKnownToBeNotNull(true);
    zedgress.setProgress(progress);
    const std::string written = textOf(zedgress);
    SCOPED_TRACE(written);
    // -0.0 == 0.0 holds, so this comparison cannot see a lost sign; the repr comparison in python
    // can.
    EXPECT_EQ(Ziza::ZaravoZedgress(written).getProgress(), progress);
    char hex[64];
    // %a writes the double exactly in hexadecimal, so python gets the reference value without any
    // decimal rounding. Even the longest such text for a finite double is well under 64
    // characters.
    std::snprintf(hex, sizeof hex, "%a", progress);
    strxtest::writeFile(dir / "progress.json", written);
    // Comparing repr texts rather than numbers also requires a float: a written 0 would be read as
    // an int, with repr 0 instead of 0.0.
    EXPECT_EQ(strxtest::mustRunTool("python3 -c 'import json,sys; v=json.load(open(sys.argv[1]))[\"progress\"]; "
                                    "print(repr(v)==repr(float.fromhex(sys.argv[2])))' " +
                                    strxtest::shellQuote(dir / "progress.json") + " " + hex),
              "True\n");
    // Only 1e15 lies in the range where the two notations differ; 1e16 gets an exponent from both.
    if (progress != 1e15) {
      EXPECT_EQ(hgwytest::pythonCanonical(written), written);
    }
  }
}

}  // namespace
