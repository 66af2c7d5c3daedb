// The records of the machine, its devices, the service's status, backups
// found and reported, registration and rescue media: read from texts and
// written back.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ModelTestSupport.h"
#include "RecordTable.h"

namespace {

using hgwytest::textOf;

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
};

TEST(MachineRecords, ReadAndWriteBack) { hgwytest::checkCases(kCases); }

TEST(MachineRecords, OneChangeWritesTheFullObject) {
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
  request.setKnownToBeNotNull(true);
  EXPECT_EQ(textOf(request), hgwytest::flaggedDefaultText<Ziza::CreateRescueSystemRequest>());
}

}  // namespace
