// The storage system records in their XML form and as taken from a machine
// of the test's own: disk images partitioned by sfdisk and sgdisk.

#include <gtest/gtest.h>
#include <wx/xml/xml.h>

#include <fstream>
#include <memory>

#include "basq/Error.h"
#include "basq/LocalFileSystem.h"
#include "strx/StorageSystemInfo.h"
#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"
#include "strxtest/TestMachine.h"

using basq::P;
using basq::String;
using namespace strx;
using strxtest::mustRunTool;
using strxtest::shellQuote;

namespace {

basq::CURI fileURI(const std::string& hostPath) {
  return basq::CURI(basq::TPathImpl<basq::CUnixPathTraits>(String::fromUTF8(hostPath), true), true);
}

// Gathers values that are easy to lose in XML: numbers beyond 32 bits, -1 for unknown, a non-ASCII
// name, markup characters, an empty signature and a disk without partitions or extents.
P<CStorageSystemInfo> sample() {
  P<CStorageSystemInfo> info = new CStorageSystemInfo();
  // 3 times 2^40 is 3298534883328. The shift has to start from an int64_t, as shifting a 32-bit
  // int by 40 is undefined.
  P<CDiskInfo> disk = new CDiskInfo("{0A1B2C3D-0000-4000-8000-000000000001}", 3 * (int64_t{1} << 40), 4096,
                                    "\\\\.\\PhysicalDrive0");
  // With the top bit set, the flags are negative as int64_t and appear in the XML as
  // -9223372036854775807.
  disk->getPartitions().add(new CPartitionInfo(1 << 20, int64_t{5} << 32, 0, -1, -1, String(u"Basic data \u00e4"),
                                               "{EBD0A0A2-B9E5-4433-87C0-68B6B72699C7}", int64_t(0x8000000000000001ull)));
  // An MBR partition sits next to a GPT one on the same disk, so one record covers both sets of
  // attributes; the fields of the other scheme are empty or -1.
  disk->getPartitions().add(new CPartitionInfo(512, 1024, 1, 7, 1, "", "", -1));
  disk->getMetaExtents().add(new CDiskExtentInfo(0, 512, disk->getSignature(), disk->getDevicePath()));
  info->getDisks().add(disk);
  info->getDisks().add(new CDiskInfo("", 1 << 20, 512, "\\\\.\\PhysicalDrive1"));
  // The control character is already a question mark once the constructor returns, so the writer
  // does not meet a character XML 1.0 cannot hold. The characters <&>" remain and have to be
  // escaped.
  P<CVolumeInfo> v = new CVolumeInfo("\\\\?\\Volume{1}\\", 123456789012, "NTFS", String(u"Da\x01ta <&>\""), 4096, -1,
                                     -1, 1, 1, 0, -1, 1, 0, 0);
  v->getMountPoints().add("C:\\mnt\\data\\");
  v->getMountPoints().add("E:\\");
  v->getDiskExtents().add(new CDiskExtentInfo(1 << 20, 5000, "sig", "\\\\.\\PhysicalDrive0"));
  info->getVolumes().add(v);
  return info;
}

std::string xmlText(const CStorageSystemInfo& info) {
  strxtest::TempDir dir;
  info.storeInXMLFile(basq::CFileSystem::getDefault().get(), fileURI(dir.file("s.xml")));
  return strxtest::readFile(dir.file("s.xml"));
}

P<CStorageSystemInfo> parse(const std::string& xml) {
  strxtest::TempDir dir;
  strxtest::writeFile(dir.file("s.xml"), xml);
  return CStorageSystemInfo::loadFromXMLFile(basq::CFileSystem::getDefault().get(), fileURI(dir.file("s.xml")));
}

// Returns the error's text, or "accepted" if the layout loads. Callers search the result for the
// expected message, so a layout accepted by mistake fails that search. Exceptions other than
// basq::CError pass through and fail the test.
std::string errorOf(const std::string& xml) {
  try {
    parse(xml);
  } catch (const basq::CError& e) {
    return e.what();
  }
  return "accepted";
}

}  // namespace

TEST(StorageSystemInfoXML, WritesEveryAttributeAndReadsBackTheSameRecord) {
  P<CStorageSystemInfo> info = sample();
  const std::string xml = xmlText(*info);
  // Equal text after a second pass shows only that reader and writer agree with each other; a
  // mistake made by both would go unseen, which is why another parser reads the file below.
  EXPECT_EQ(xmlText(*parse(xml)), xml);
  EXPECT_EQ(info->getVolumes()[0]->getLabel(), String(u"Da?ta <&>\""));

  // An independent reader sees the same values, in the writer's order.
  strxtest::TempDir dir;
  strxtest::writeFile(dir.file("s.xml"), xml);
  // iter() walks in document order, so the partitions and extents of a disk are printed before the
  // next disk. Mount points have no attributes; their text is printed as a list at the end.
  std::string py = mustRunTool(
      "python3 -c \"import sys, xml.etree.ElementTree as E; r=E.parse(sys.argv[1]).getroot(); print(r.tag); "
      "[print(e.tag, list(e.attrib.items())) for e in r.iter() if e is not r]; "
      "print([m.text for m in r.iter('mount-point')])\" " +
      shellQuote(dir.file("s.xml")));
  // Backslashes are doubled twice, once by Python's repr and once by the C++ literal, so eight
  // here stand for two in the value.
  EXPECT_EQ(py,
            "storage-system\n"
            "disk [('signature', '{0A1B2C3D-0000-4000-8000-000000000001}'), ('size-bytes', '3298534883328'), "
            "('sector-size-bytes', '4096'), ('device-path', '\\\\\\\\.\\\\PhysicalDrive0')]\n"
            "partition [('start-bytes', '1048576'), ('size-bytes', '21474836480'), ('hidden', '0'), "
            "('mbr-type', '-1'), ('mbr-boot', '-1'), ('gpt-name', 'Basic data \xc3\xa4'), "
            "('gpt-type', '{EBD0A0A2-B9E5-4433-87C0-68B6B72699C7}'), ('gpt-flags', '-9223372036854775807')]\n"
            "partition [('start-bytes', '512'), ('size-bytes', '1024'), ('hidden', '1'), ('mbr-type', '7'), "
            "('mbr-boot', '1'), ('gpt-name', ''), ('gpt-type', ''), ('gpt-flags', '-1')]\n"
            "meta-extents []\n"
            "disk-extent [('start-bytes', '0'), ('size-bytes', '512'), "
            "('disk-signature', '{0A1B2C3D-0000-4000-8000-000000000001}'), "
            "('disk-device-path', '\\\\\\\\.\\\\PhysicalDrive0')]\n"
            "disk [('signature', ''), ('size-bytes', '1048576'), ('sector-size-bytes', '512'), "
            "('device-path', '\\\\\\\\.\\\\PhysicalDrive1')]\n"
            "meta-extents []\n"
            "volume [('id', '\\\\\\\\?\\\\Volume{1}\\\\'), ('size-bytes', '123456789012'), ('filesystem', 'NTFS'), "
            "('label', 'Da?ta <&>\"'), ('cluster-size-bytes', '4096'), ('total-space-bytes', '-1'), "
            "('free-space-bytes', '-1'), ('simple-partition-volume', '1'), ('probably-local', '1'), "
            "('probably-fixed-medium', '0'), ('probably-optical-disc', '-1'), ('probably-internal', '1'), "
            "('probably-boot-code-only', '0'), ('locked-with-bit-locker', '0')]\n"
            "mount-point []\n"
            "mount-point []\n"
            "disk-extent [('start-bytes', '1048576'), ('size-bytes', '5000'), ('disk-signature', 'sig'), "
            "('disk-device-path', '\\\\\\\\.\\\\PhysicalDrive0')]\n"
            "['C:\\\\mnt\\\\data\\\\', 'E:\\\\']\n");
}

TEST(StorageSystemInfoXML, ReaderDefaultsAndRefusals) {
  const std::string head = "<?xml version=\"1.0\"?><storage-system>";
  // Left open on purpose: each use appends its own id and closes the tag. It holds the numeric
  // attributes a volume cannot do without.
  const std::string vol =
      "<volume size-bytes=\"1\" cluster-size-bytes=\"2\" total-space-bytes=\"3\" simple-partition-volume=\"0\"";
  // An unknown element and a disk stand between the two volumes, so the reader has to pick
  // children by name, skip what it does not know and still keep the volumes in their order.
  P<CStorageSystemInfo> minimal = parse(head + vol + " id=\"v\"/><other/><disk size-bytes=\"9\" sector-size-bytes=\"512\">"
                                        "<partition start-bytes=\"0\" size-bytes=\"1\" hidden=\"0\" mbr-type=\"7\" "
                                        "mbr-boot=\"0\" gpt-flags=\"-1\"/></disk>" + vol + " id=\"w\"/></storage-system>");
  ASSERT_EQ(minimal->getVolumes().size(), 2u);
  ASSERT_EQ(minimal->getDisks().size(), 1u);
  const CVolumeInfo& v = *minimal->getVolumes()[0];
  // Optional numbers that are missing read as -1, meaning unknown and not 0, and missing texts
  // read as empty.
  EXPECT_EQ(v.getFreeSpaceBytes(), -1);
  for (int32_t flag : {v.getProbablyLocal(), v.getProbablyFixedMedium(), v.getProbablyOpticalDisc(),
                       v.getProbablyInternal(), v.getProbablyBootCodeOnly(), v.getLockedWithBitLocker()})
    EXPECT_EQ(flag, -1);
  EXPECT_TRUE(v.getFileSystem().isEmpty() && v.getLabel().isEmpty());
  EXPECT_TRUE(minimal->getDisks()[0]->getPartitions()[0]->getGPTName().isEmpty());
  EXPECT_EQ(minimal->findVolumeByID("w"), minimal->getVolumes()[1]);
  // The lookup is case-sensitive and answers null when no volume has the ID.
  EXPECT_EQ(minimal->findVolumeByID("W"), nullptr);

  // The bodies leave out one required attribute or leave it empty, which counts as missing. When
  // several are absent, as in the partition with only a size, the error names start-bytes. An
  // empty volume id is reported with the message of the CVolumeInfo constructor instead.
  struct Bad {
    std::string body, message;
  } cases[] = {
      {"<volume id=\"v\" cluster-size-bytes=\"2\" total-space-bytes=\"3\" simple-partition-volume=\"0\"/>",
       "Invalid volume node in storage system info XML. 'size-bytes' attribute missing or empty."},
      {"<volume id=\"v\" size-bytes=\"1\" cluster-size-bytes=\"2\" total-space-bytes=\"\" simple-partition-volume=\"0\"/>",
       "Invalid volume node in storage system info XML. 'total-space-bytes' attribute missing or empty."},
      {"<volume id=\"\" size-bytes=\"1\" cluster-size-bytes=\"2\" total-space-bytes=\"3\" simple-partition-volume=\"0\"/>",
       "id must not be empty"},
      {"<disk sector-size-bytes=\"512\"/>", "Invalid disk node in storage system info XML. 'size-bytes' attribute missing or empty."},
      {"<disk size-bytes=\"1\"/>", "Invalid disk node in storage system info XML. 'sector-size-bytes' attribute missing or empty."},
      {"<disk size-bytes=\"1\" sector-size-bytes=\"512\"><partition start-bytes=\"0\" size-bytes=\"1\" hidden=\"0\" "
       "mbr-type=\"7\" mbr-boot=\"0\"/></disk>",
       "Invalid partition node in XML layout. 'gpt-flags' attribute missing or empty."},
      {"<disk size-bytes=\"1\" sector-size-bytes=\"512\"><partition size-bytes=\"1\"/></disk>",
       "Invalid partition node in XML layout. 'start-bytes' attribute missing or empty."},
      {"<disk size-bytes=\"1\" sector-size-bytes=\"512\"><meta-extents><disk-extent start-bytes=\"1\"/></meta-extents></disk>",
       "Invalid disk extent node in storage system info XML. 'size-bytes' attribute missing or empty."},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_NE(errorOf(head + c.body + "</storage-system>").find(c.message), std::string::npos)
        << errorOf(head + c.body + "</storage-system>");
  }
  // XML that parses but has the wrong root gets a different message from text that is not XML at
  // all.
  EXPECT_NE(errorOf("<?xml version=\"1.0\"?><storage/>").find("Invalid root in storage system info XML file '"),
            std::string::npos);
  EXPECT_NE(errorOf("not xml <").find("Error loading storage system layout from '"), std::string::npos);
}

TEST(StorageSystemInfoXML, BestMountPointIsTheShortestFirst) {
  CVolumeInfo v("v", 1, "", "", 1, 1, 1, 1, 1, 1, 1, 1, 1, 1);
  EXPECT_TRUE(v.getBestMountPoint().isEmpty());
  v.getMountPoints().add("C:\\mnt\\a\\");
  v.getMountPoints().add("E:\\");
  v.getMountPoints().add("F:\\");
  EXPECT_EQ(v.getBestMountPoint(), String("E:\\"));
}

// Disks as image files, partitioned by the outside tools; the records must
// say what those tools say.
TEST(StorageSystemInfoXML, FromTheSystemMatchesSfdisk) {
  strxtest::CTestMachine machine;
  strxtest::TempDir disks;
  const std::string mbr = disks.file("mbr.img"), gpt = disks.file("gpt.img"), blank = disks.file("blank.img");
  // Each image is 64 MiB, or 67108864 bytes. The third gets no partition table and stands for a
  // disk that was never set up.
  for (const std::string& d : {mbr, gpt, blank}) mustRunTool("truncate -s 64M " + shellQuote(d));
  // sfdisk counts in sectors of 512 bytes: start 2048 is byte 1048576, and 20480 sectors are
  // 10485760 bytes. Its types are hex, so 83 has to come back as 0x83.
  mustRunTool("printf 'label: dos\\nlabel-id: 0x1234abcd\\nstart=2048, size=20480, type=7, bootable\\n"
              "start=22528, size=8192, type=83\\n' | sfdisk -q " + shellQuote(mbr));
  // The sgdisk type code 0700 is Microsoft basic data, which the record reports as the GUID
  // beginning with EBD0A0A2.
  mustRunTool("sgdisk -o -U 11111111-2222-3333-4444-555555555555 -n 1:2048:+16M -c 1:Data -t 1:0700 " + shellQuote(gpt) +
              " >/dev/null");
  // The volume's offset and length are those of the first partition on disk 0, so they must change
  // together with the sfdisk input. The description has to be written before fromSystem() is
  // called.
  machine.write("devices.ini", "[disk.0]\npath=" + mbr + "\n[disk.1]\npath=" + gpt + "\n[disk.2]\npath=" + blank +
                                   "\n[volume.a]\nid=\\\\?\\Volume{0000000a-0000-0000-0000-000000000001}\\\ndisk=0\n"
                                   "offset=1048576\nlength=10485760\nfilesystem=NTFS\nlabel=Da\x01ta\nmount=E:\\\n"
                                   "mount=C:\\mnt\\a\\\n");

  P<CStorageSystemInfo> info = CStorageSystemInfo::fromSystem();
  // The checks below rely on the images coming first and in the order of their numbers; further
  // disks are allowed.
  ASSERT_GE(info->getDisks().size(), 3u);
  const CDiskInfo& d0 = *info->getDisks()[0];
  // An MBR signature is the label ID as bare lowercase hex digits, whereas a GPT disk reports its
  // GUID in braces.
  EXPECT_EQ(d0.getSignature(), String("1234abcd"));
  EXPECT_EQ(d0.getSizeBytes(), 64 << 20);
  EXPECT_EQ(d0.getSectorSizeBytes(), 512);
  ASSERT_EQ(d0.getPartitions().size(), 2u);
  EXPECT_EQ(d0.getPartitions()[0]->getStartBytes(), 2048 * 512);
  EXPECT_EQ(d0.getPartitions()[0]->getSizeBytes(), 20480 * 512);
  EXPECT_EQ(d0.getPartitions()[0]->getMBRType(), 7);
  EXPECT_EQ(d0.getPartitions()[0]->getMBRBoot(), 1);
  EXPECT_EQ(d0.getPartitions()[1]->getMBRType(), 0x83);
  EXPECT_EQ(d0.getPartitions()[1]->getMBRBoot(), 0);
  EXPECT_EQ(d0.getPartitions()[1]->getGPTFlags(), -1);
  ASSERT_FALSE(d0.getMetaExtents().isEmpty());
  // An MBR lies in the first sector, so the space outside the partitions has to begin at byte 0.
  EXPECT_EQ(d0.getMetaExtents()[0]->getStartBytes(), 0);

  const CDiskInfo& d1 = *info->getDisks()[1];
  EXPECT_EQ(d1.getSignature(), String("{11111111-2222-3333-4444-555555555555}"));
  ASSERT_EQ(d1.getPartitions().size(), 1u);
  EXPECT_EQ(d1.getPartitions()[0]->getGPTName(), String("Data"));
  EXPECT_EQ(d1.getPartitions()[0]->getGPTType(), String("{EBD0A0A2-B9E5-4433-87C0-68B6B72699C7}"));
  EXPECT_EQ(d1.getPartitions()[0]->getMBRType(), -1);
  EXPECT_EQ(d1.getPartitions()[0]->getStartBytes(), 2048 * 512);

  const CDiskInfo& d2 = *info->getDisks()[2];
  // A disk without a partition table is still listed, but with an empty signature and neither
  // partitions nor extents.
  EXPECT_TRUE(d2.getSignature().isEmpty());
  EXPECT_TRUE(d2.getPartitions().isEmpty() && d2.getMetaExtents().isEmpty());

  P<CVolumeInfo> v = info->findVolumeByID("\\\\?\\Volume{0000000a-0000-0000-0000-000000000001}\\");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->getLabel(), String("Da?ta"));
  EXPECT_EQ(v->getSizeBytes(), 10485760);
  EXPECT_EQ(v->getSimplePartitionVolume(), 1);
  EXPECT_EQ(v->getBestMountPoint(), String("E:\\"));
  ASSERT_EQ(v->getDiskExtents().size(), 1u);
  EXPECT_EQ(v->getDiskExtents()[0]->getStartBytes(), 1048576);
  // The extent carries the signature of the disk it lies on, which ties the volume to disk 0.
  EXPECT_EQ(v->getDiskExtents()[0]->getDiskSignature(), String("1234abcd"));

  basq::TArray<basq::CVolumePointer> only;
  only.add(basq::CVolumePointer(basq::CVolumeID::fromString("\\\\?\\Volume{0000000a-0000-0000-0000-000000000001}\\")));
  P<CStorageSystemInfo> some = CStorageSystemInfo::fromVolumes(only);
  // Starting from one volume brings in only the disk beneath it, not the other two images.
  ASSERT_EQ(some->getDisks().size(), 1u);
  EXPECT_EQ(some->getDisks()[0]->getSignature(), String("1234abcd"));
  ASSERT_EQ(some->getVolumes().size(), 1u);

  CStorageSystemInfo empty;
  // A disk that cannot be found is reported by the return value, without an exception, and leaves
  // the list empty.
  EXPECT_FALSE(empty.tryAddDiskInfo("\\\\.\\PhysicalDrive9"));
  EXPECT_TRUE(empty.getDisks().isEmpty());
}

// A layout nested past the XML loader's bound is refused with the reason,
// never built; one past its size is refused unread.
TEST(StorageSystemInfoXML, ALayoutNestedPastTheLoadersBoundOrPastItsSizeIsRefused) {
  // 300 levels lie just beyond the bound of 256, while a million would exhaust the stack of a
  // loader that recursed for each element. Even that text is only about 7 million bytes, at seven
  // per level, so it stays under the size limit and it is the depth that gets refused.
  for (size_t depth : {size_t(300), size_t(100000), size_t(1000000)}) {
    SCOPED_TRACE(depth);
    std::string xml = "<storage-system>";
    for (size_t i = 0; i < depth; ++i) xml += "<v>";
    for (size_t i = 0; i < depth; ++i) xml += "</v>";
    const std::string error = errorOf(xml + "</storage-system>");
    EXPECT_NE(error.find("Error loading storage system layout from '"), std::string::npos) << error;
    EXPECT_NE(error.find("XML parsing error: 'elements nested deeper than 256 levels' at line 1"), std::string::npos)
        << error;
  }
  std::string large = xmlText(*sample());
  // Pads the document to one byte over the limit with a comment placed behind the 16 characters of
  // the root tag. The 8 subtracted are the characters around the spaces, "<!--" and "x-->". A
  // document of 1000 bytes would get 16777217 - 1000 - 8 = 16776209 spaces.
  large.insert(large.find("<storage-system>") + 16,
               "<!--" +
                   std::string(static_cast<size_t>(CStorageSystemInfo::kMaxXMLFileBytes) + 1 - large.size() - 8, ' ') +
                   "x-->");
  ASSERT_EQ(large.size(), static_cast<size_t>(CStorageSystemInfo::kMaxXMLFileBytes) + 1);
  const std::string error = errorOf(large);
  EXPECT_NE(error.find("holds more than 16777216 bytes"), std::string::npos) << error.substr(0, 300);
  // Removing the x takes away exactly one byte and leaves the comment properly closed, so the same
  // document now sits at the limit and must load.
  large.erase(large.find("x-->"), 1);
  EXPECT_EQ(errorOf(large), "accepted") << "at the bound it reads";
}

// A layout is read from a storage anyone who can write it writes: a
// document type that would grow the tree, or a wide encoding, is refused,
// never expanded.
TEST(StorageSystemInfoXML, ALayoutWhoseTypeWouldGrowItOrOfAWideEncodingIsRefused) {
  // 190 references to an entity of 1 MiB would expand to 199229440 bytes from a document of little
  // more than 1 MiB, so the limit on the file's size would not stop it.
  std::string references;
  for (int i = 0; i < 190; ++i) references += " a" + std::to_string(i) + "=\"&e;\"";
  // The second case declares a default label that a parser would add to each volume lacking one;
  // it is refused even though the document has no volume. The last two only declare a wide
  // encoding, as their bytes are plain ASCII.
  const std::string cases[] = {
      "<!DOCTYPE storage-system [<!ENTITY e \"" + std::string(1 << 20, 'x') + "\">]>\n<storage-system" + references +
          "/>",
      "<!DOCTYPE storage-system [<!ATTLIST volume label CDATA \"" + std::string(4096, 'l') +
          "\">]>\n<storage-system/>",
      "<?xml version=\"1.0\" encoding=\"UCS-2\"?><storage-system/>",
      "<?xml version=\"1.0\" encoding=\"UTF-32LE\"?><storage-system/>",
  };
  for (const std::string& xml : cases) {
    // The first case is over a megabyte long, so the trace shows just its beginning.
    SCOPED_TRACE(xml.substr(0, 60));
    EXPECT_NE(errorOf(xml).find("Error loading storage system layout from '"), std::string::npos) << errorOf(xml);
  }
}
