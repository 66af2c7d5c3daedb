// Locations that outlive drive letters, on a machine of the test's own whose
// volumes are folders.

#include <gtest/gtest.h>

#include <filesystem>

#include "basq/Error.h"
#include "strx/VolumeBasedURI.h"
#include "strxtest/TestMachine.h"

using basq::CURI;
using basq::String;
using strx::CVolumeBasedURI;

namespace {

// The trailing backslash belongs to the ID. The same text goes into devices.ini and is expected
// again in the error message.
const char kID[] = "\\\\?\\Volume{0000abcd-0000-0000-0000-000000000001}\\";

basq::CVolumeID volumeID() { return basq::CVolumeID::fromString(kID); }

// Provides one volume backed by a host folder in which only "data" exists, mounted at E: when a
// test starts. Tests move or remove the mount point with mountAt.
class VolumeBasedLocation : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = machine.hostFolder("vol");
    std::filesystem::create_directories(folder + "/data");
    mountAt("E:\\");
  }
  // Writes the volume's whole entry anew. An empty mount leaves out the mount line, so the volume
  // still exists but has no drive letter.
  void mountAt(const std::string& mount) {
    machine.write("devices.ini", "[volume.d]\nid=" + std::string(kID) + "\nfolder=" + folder + "\n" +
                                     (mount.empty() ? "" : "mount=" + mount + "\n"));
  }
  strxtest::CTestMachine machine;
  std::string folder;
};

TEST_F(VolumeBasedLocation, ALocalFolderFollowsItsVolume) {
  // Only "data" exists on the volume, so the deeper folders show that a location can be made for a
  // path that is not there yet. The volume is found through the mount point, and the rest is kept
  // with forward slashes and without a scheme.
  CVolumeBasedURI loc = CVolumeBasedURI::fromURI(CURI(basq::TPathImpl<basq::CWindowsPathTraits>(u"E:\\data\\new\\deeper", true), false));
  EXPECT_EQ(loc.getVolumeID(), volumeID());
  EXPECT_EQ(loc.getRelativeURIOnVolumeOrAbsoluteURI().getPath(), String("data/new/deeper"));
  EXPECT_FALSE(loc.getRelativeURIOnVolumeOrAbsoluteURI().hasScheme());
  EXPECT_EQ(loc.getURI().toFilePath().toString(), String("E:\\data\\new\\deeper"));

  mountAt("F:\\");  // the drive letter changed
  // The same object is asked again without being rebuilt, so getURI has to look up the current
  // mount point on each call instead of keeping the drive letter.
  EXPECT_EQ(loc.getURI().toFilePath().toString(), String("F:\\data\\new\\deeper"));

  mountAt("");  // no mount point: the device path, while the folder is there
  CVolumeBasedURI data(volumeID(), CURI(String("data")));
  std::string deviceText;
  // Converting the device path may succeed or throw. Either text has to name the volume, so both
  // outcomes end up in deviceText for one check.
  try {
    deviceText = data.getURI().toFilePath().toString().toUTF8();
  } catch (const basq::CError& e) {
    deviceText = e.what();
  }
  EXPECT_NE(deviceText.find("Volume{0000abcd"), std::string::npos) << deviceText;
  try {
    loc.getURI();  // "data\new\deeper" does not exist
    ADD_FAILURE() << "found a folder that is not there";
  } catch (const basq::CError& e) {
    EXPECT_NE(std::string(e.what()).find("Unable find volume '" + std::string(kID) + "'."), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("CVolumeBasedURI::getURI"), std::string::npos) << e.what();
  }
}

TEST_F(VolumeBasedLocation, OtherLocationsStayAbsolute) {
  EXPECT_TRUE(CVolumeBasedURI::fromURI(CURI()).isEmpty());
  // A share, a web address and a cloud folder have no local volume to follow, so the volume ID
  // stays invalid and getURI returns the whole URI, normalized.
  for (const char* text : {"file://server/share/backups", "https://dav.example/remote.php/backups", "dropbox:/Backups"}) {
    SCOPED_TRACE(text);
    CVolumeBasedURI loc = CVolumeBasedURI::fromURI(CURI(String(text)));
    EXPECT_FALSE(loc.getVolumeID().isValid());
    EXPECT_EQ(loc.getURI(), CURI(String(text)).toNormalized());
  }
}

TEST_F(VolumeBasedLocation, TheConstructorKeepsTheInvariant) {
  // With a valid volume ID the URI has to be relative to that volume, so a leading slash or a
  // scheme is refused. No volume together with an empty URI is allowed.
  EXPECT_THROW(CVolumeBasedURI(volumeID(), CURI(String("/data"))), basq::CInvalidArgError);
  EXPECT_THROW(CVolumeBasedURI(volumeID(), CURI(String("https://host/data"))), basq::CInvalidArgError);
  EXPECT_NO_THROW(CVolumeBasedURI(basq::CVolumeID(), CURI()));
  CVolumeBasedURI a(volumeID(), CURI(String("data/x"))), b(volumeID(), CURI(String("data/x")));
  EXPECT_EQ(a, b);
  // Equality takes in the volume as well as the path: this ID differs from kID only in its last
  // digit.
  EXPECT_NE(a, CVolumeBasedURI(basq::CVolumeID::fromString("\\\\?\\Volume{0000abcd-0000-0000-0000-000000000002}\\"),
                               CURI(String("data/x"))));
}

}  // namespace
