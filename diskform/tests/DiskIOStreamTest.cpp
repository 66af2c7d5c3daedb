/*
 * Checks that a virtual disk can be used as an ordinary stream: positions, reads at the end,
 * refused operations and the state after close. One stream wraps a disk the test created, and a
 * second opens the same files by URI to show that the data was kept.
 */
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "basq/LocalFileSystem.h"
#include "diskform/VMDKDiskIOStream.h"

using namespace diskform;
using basq::String;

TEST(DiskIOStream, StreamContract) {
  difftest::TempDir dir;
  basq::P<basq::IFileSystem> fs = basq::CFileSystem::getDefault();
  const basq::CURI uri(String("C:" + dir.file("s.vmdk")));
  basq::P<CVMDKDisk> disk = CVMDKDisk::create(fs, uri, {.minSizeBytes = 1, .fileSizeLimit = -1});
  basq::P<CVMDKDiskIOStream> s = new CVMDKDiskIOStream(disk);
  const int64_t size = s->getLength();
  // The requested single byte is raised to the smallest disk size, 8 MiB.
  EXPECT_EQ(size, 8388608);
  basq::CDataOutStream out(*s);
  s->seek(size - 10);
  out.writeUInt64(0x1122334455667788ull);
  s->seek(size - 10);
  unsigned char buf[100];
  // The 100 bytes asked for are cut to the 10 left: the 8 just written, lowest byte first, and 2
  // more.
  EXPECT_EQ(s->readLax(buf, 100), 10);
  EXPECT_EQ(buf[0], 0x88);
  EXPECT_TRUE(s->isEndOfStream());
  EXPECT_EQ(s->readLax(buf, 1), 0);
  EXPECT_EQ(difftest::ioErrorCode([&] { s->read(buf, 1); }), 4);
  EXPECT_EQ(difftest::ioErrorCode([&] { s->seek(size + 1); }), 7);
  // The end itself is a valid position, one past it is not, and the failed seek does not move the
  // stream.
  EXPECT_EQ(s->getPosition(), size);
  // The size of a disk is fixed, so even its current length is refused.
  EXPECT_EQ(difftest::ioErrorCode([&] { s->setLength(size); }), 13);
  try {
    s->lockRange(0, 1, basq::IStreamBase::lockShared);
    FAIL();
  } catch (const basq::CFileSystemError& e) {
    EXPECT_EQ(e.getProblem(), basq::CFileSystemError::notSupported);
    ASSERT_TRUE(e.getCause());
    EXPECT_EQ(e.getCause()->getMessage(), "VMDK Disk I/O stream does not support lockRange.");
  }
  EXPECT_TRUE(s->createWriteBarrier());
  s->close();
  // A second close must be harmless.
  s->close();
  EXPECT_EQ(s->getURI(), disk->getMainFileURI());
  EXPECT_EQ(difftest::ioErrorCode([&] { s->getLength(); }), 10);
  EXPECT_EQ(difftest::ioErrorCode([&] { s->setLength(1); }), 10);
  EXPECT_EQ(difftest::ioErrorCode([&] { s->flush(); }), 10);
  disk = nullptr;

  basq::P<CVMDKDiskIOStream> reopened = new CVMDKDiskIOStream(fs, uri, basq::IIOStream::accessRead, String());
  reopened->seek(size - 10);
  basq::CDataInStream in(*reopened);
  EXPECT_EQ(in.readUInt64(), 0x1122334455667788ull);
}
