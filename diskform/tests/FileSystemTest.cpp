// Extent files and descriptors through the machine's file system.

#include <gtest/gtest.h>

#include <filesystem>

#include "TestSupport.h"
#include "basq/LocalFileSystem.h"
#include "basq/Log.h"
#include "diskform/VMDKDescriptorAccessor.h"
#include "diskform/VMDKLowLevelFileStream.h"
#include "diskform/VMDKNewExtentFile.h"
#include "diskform/VMDKOnDemandExtentFile.h"
#include "diskform/VMDKSparseExtentFile.h"

using namespace diskform;
using basq::String;
using Buffer = basq::TBuffer<unsigned char>;

using difftest::uriOf;
namespace {

// The host path as the file system's URI (drive C: is the host's root).

}  // namespace

TEST(VMDKFiles, CreateOpenAndReadBack) {
  difftest::TempDir dir;
  basq::P<basq::IFileSystem> fs = basq::CFileSystem::getDefault();
  const basq::CURI uri = uriOf(dir.file("a.vmdk"));
  Buffer zeros(2048);
  createEmptyVMDKSparseExtentFile(fs, uri, true, 10, 128, zeros, nullptr, 0, Buffer());
  // An empty compressed extent is 128 sectors up to the end of its data area plus a trailer of 3
  // sectors, hence 131.
  EXPECT_EQ(std::filesystem::file_size(dir.file("a.vmdk")), 131u * 512);
  basq::P<basq::IIOStream> s = openVMDKFileStream(fs, uri, basq::IIOStream::accessRead);
  EXPECT_EQ(s->getLength(), 131 * 512);
  EXPECT_EQ(s->getURI(), uri);
  basq::P<CVMDKGrainTableCache> cache = new CVMDKGrainTableCache;
  basq::P<CVMDKSparseExtentFile> e =
      new CVMDKSparseExtentFile(s, basq::IIOStream::accessRead, 0, 6, cache, nullptr, nullptr, nullptr, {}, Buffer());
  EXPECT_EQ(e->getCapacityBytes(), 10 * 65536);
  // The extent was built on this stream, so it is released before the stream is closed. After
  // close() the stream object still exists through s, but asking it for its length throws.
  e = nullptr;
  s->close();
  EXPECT_THROW(s->getLength(), basq::CIOError);
}

TEST(VMDKFiles, FailedCreationLeavesNoFile) {
  difftest::TempDir dir;
  basq::P<basq::IFileSystem> fs = basq::CFileSystem::getDefault();
  // The capture has to exist before the failing call, because the test also checks that the
  // failure was logged with the name of the operation.
  basq::P<basq::CLogCapture> log = new basq::CLogCapture;
  Buffer zeros(2048);
  // The directory "missing" is not created beforehand, so this creation fails at the path itself,
  // before there is a file to remove.
  EXPECT_THROW(createEmptyVMDKSparseExtentFile(fs, uriOf(dir.file("missing/a.vmdk")), false, 10, 128, zeros, nullptr, 0,
                                               Buffer()),
               basq::CError);
  EXPECT_TRUE(log->contains("Error in CVMDKDisk::createEmptySparseExtentFile ('"));
  // A descriptor too big for its area fails after the file was made.
  basq::P<CVMDKDescriptor> big = new CVMDKDescriptor;
  // The value alone is 2000 bytes, far more than the single 512-byte sector given for the
  // descriptor in the next call.
  big->setValue("x", String(std::string(2000, 'y')), false, true);
  EXPECT_THROW(createEmptyVMDKSparseExtentFile(fs, uriOf(dir.file("b.vmdk")), false, 10, 128, zeros, big, 1, Buffer()),
               basq::CError);
  // A creation that fails halfway must take its own file away again, or a later open would find a
  // broken extent under this name.
  EXPECT_FALSE(std::filesystem::exists(dir.file("b.vmdk")));
}

// A write to an extent has to change the content ID in a different file, the one with the
// descriptor. The updater links the two: it knows the descriptor object and the URI of its file,
// and the extent is handed the updater.
TEST(VMDKFiles, SeparateDescriptorGetsTheNewContentID) {
  difftest::TempDir dir;
  basq::P<basq::IFileSystem> fs = basq::CFileSystem::getDefault();
  const basq::CURI main = uriOf(dir.file("disk.vmdk"));
  // The descriptor names its extents relative to itself, so the name is resolved against the
  // parent of the main file. The result is in normalized form, which is why the expected URI is
  // normalized as well.
  const basq::CURI extentURI = vmdkFileReferenceToURI(main.getParent(), "disk-s001.vmdk");
  EXPECT_EQ(extentURI, uriOf(dir.file("disk-s001.vmdk")).toNormalized());
  Buffer zeros(2048);
  createEmptyVMDKSparseExtentFile(fs, extentURI, false, 10, 128, zeros, nullptr, 0, Buffer());
  const std::string text = "CID=11\ncreateType=\"twoGbMaxExtentSparse\"\n\nRW 1280 SPARSE \"disk-s001.vmdk\"\n";
  // The zero bytes after the text give the CID line room to grow. The size check further down
  // relies on them: the rewrite must leave the file at its old length.
  std::string padded = text + std::string(200, '\0');
  difftest::writeFileBytes(dir.file("disk.vmdk"), padded.data(), padded.size());

  basq::P<basq::IIOStream> ds = openVMDKFileStream(fs, main, basq::IIOStream::accessRead);
  basq::P<CVMDKDescriptor> descriptor = CVMDKDescriptorAccessor(ds, basq::IIOStream::accessRead).getDescriptor();
  // Gives up the reading stream before the updater, which gets a URI and not a stream, has to open
  // the same file for its change.
  ds = nullptr;
  basq::P<CVMDKContentIDUpdater> updater = new CVMDKContentIDUpdater(fs, main, descriptor);
  basq::P<basq::IIOStream> es = openVMDKFileStream(fs, extentURI, basq::IIOStream::accessReadWrite);
  basq::P<CVMDKGrainTableCache> cache = new CVMDKGrainTableCache;
  basq::P<CVMDKSparseExtentFile> e = new CVMDKSparseExtentFile(es, basq::IIOStream::accessReadWrite, 0, 6, cache,
                                                               nullptr, updater, nullptr, {}, Buffer());
  e->write("abc", 3);
  const uint32_t first = descriptor->getContentID();
  // The text "CID=11" is read as hexadecimal, so the old value is 0x11 and not eleven.
  EXPECT_NE(first, 0x11u);
  e->write("def", 3);
  EXPECT_EQ(descriptor->getContentID(), first);  // once per updater
  e = nullptr;
  EXPECT_EQ(std::filesystem::file_size(dir.file("disk.vmdk")), padded.size());
  ds = openVMDKFileStream(fs, main, basq::IIOStream::accessRead);
  // Reading the file afresh shows that the new ID reached the disk and not just the descriptor
  // object in memory.
  EXPECT_EQ(CVMDKDescriptorAccessor(ds, basq::IIOStream::accessRead).getDescriptor()->getContentID(), first);

  // Switched off, changes leave the ID alone.
  basq::P<CVMDKContentIDUpdater> quiet = new CVMDKContentIDUpdater(fs, main, descriptor);
  // This needs a new updater, since the first one has already made its one change and would stay
  // quiet anyway. The switch is set before the extent's first write.
  quiet->setContentIDUpdatesEnabled(false);
  es = openVMDKFileStream(fs, extentURI, basq::IIOStream::accessReadWrite);
  e = new CVMDKSparseExtentFile(es, basq::IIOStream::accessReadWrite, 0, 6, cache, nullptr, quiet, nullptr, {},
                                Buffer());
  e->write("xyz", 3);
  EXPECT_FALSE(quiet->getContentIDChanged());
}

// While the file does not exist, a placeholder answers reads with zeros. The first write through
// an object opened for writing creates the real extent, and later objects open that file directly.
TEST(OnDemandExtentFile, FileAppearsAtTheFirstChange) {
  difftest::TempDir dir;
  basq::P<basq::IFileSystem> fs = basq::CFileSystem::getDefault();
  const basq::CURI uri = uriOf(dir.file("od.vmdk"));
  basq::P<CVMDKDescriptor> descriptor = new CVMDKDescriptor;
  descriptor->setContentID(5);
  // The descriptor lives elsewhere; this updater writes nothing.
  basq::P<CVMDKContentIDUpdater> updater = new CVMDKContentIDUpdater(fs, uriOf(dir.file("main.vmdk")), descriptor);
  updater->setContentIDUpdatesEnabled(false);
  basq::P<CVMDKGrainTableCache> cache = new CVMDKGrainTableCache;
  // Builds a new object over the same URI at each call. Whether the file exists at that moment
  // decides if a placeholder is used: the first read-only object needs one, the one made after the
  // write does not.
  auto make = [&](basq::IIOStream::Access access) {
    return basq::P<CVMDKOnDemandExtentFile>(new CVMDKOnDemandExtentFile(fs, uri, access, 0, 128, 4100, 512, false,
                                                                        6, nullptr, cache, updater, nullptr, {},
                                                                        Buffer(), Buffer()));
  };
  auto readOnly = make(basq::IIOStream::accessRead);
  EXPECT_TRUE(readOnly->getPlaceholderInUse());
  Buffer b(100);
  // Filled with ones so that the zero found afterwards must come from the read and not from a
  // fresh buffer.
  b.fill(1);
  readOnly->seek(3000);
  readOnly->read(b.getData(), 100);
  EXPECT_EQ(b[0], 0);
  EXPECT_FALSE(readOnly->isGrainWrittenAndIndependentOfParent());
  // The refused write must not create the file as a side effect, which the next line checks.
  EXPECT_THROW(readOnly->write("x", 1), basq::CError);
  EXPECT_FALSE(std::filesystem::exists(dir.file("od.vmdk")));

  auto e = make(basq::IIOStream::accessReadWrite);
  // 70000 is 4464 bytes into the second 65536-byte grain, so the write also has to cope with an
  // earlier grain that was never written.
  e->seek(70000);
  e->write("hello", 5);
  EXPECT_FALSE(e->getPlaceholderInUse());
  // The position survives the change from placeholder to real file: 70000 plus the 5 bytes
  // written.
  EXPECT_EQ(e->getPosition(), 70005);
  EXPECT_EQ(e->getGrainSizeSectors(), 128);
  EXPECT_EQ(e->getURI(), uri);
  e->flushChanges();
  // Releases the writer before the file is opened again, so the next object depends on what is on
  // disk.
  e = nullptr;
  auto again = make(basq::IIOStream::accessRead);
  EXPECT_FALSE(again->getPlaceholderInUse());
  char text[6] = {};
  again->seek(70000);
  again->read(text, 5);
  EXPECT_STREQ(text, "hello");
  // 4,100 sectors of 128-sector grains: 32 grains in the file.
  basq::P<basq::IIOStream> s = openVMDKFileStream(fs, uri, basq::IIOStream::accessRead);
  basq::CDataInStream in(s);
  CVMDKSparseExtentHeader h;
  h.load(in);
  // 4100 / 128 gives 32 whole grains, and 32 * 128 = 4096; the last 4 sectors are not part of the
  // capacity in the header.
  EXPECT_EQ(h.getCapacitySectors(), 4096u);
}
