/*
 * Checks two stored records, the properties of a storage and the base folders of a backup run, in
 * memory streams and in files. Streams are written or read field by field by hand, so a changed
 * layout fails here even when store() and load() still agree with each other. The file tests then
 * make writes fail at chosen calls and damage stored bytes, and look at what is left and what the
 * error says.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "StreamHelpers.h"
#include "basq/Error.h"
#include "basq/LocalFileSystem.h"
#include "basq/Path.h"
#include "basq/URI.h"
#include "strx/BackupRunBaseFoldersOrVolumeRoots.h"
#include "strx/BackupStorageProperties.h"
#include "strx/EngineErrors.h"
#include "strxtest/FailingDoubles.h"
#include "strxtest/MemoryFileSystem.h"
#include "strxtest/TempDir.h"

using basq::String;
using strx::CBackupRunBaseFoldersOrVolumeRoots;
using strx::CBackupStorageProperties;

namespace {

TEST(BackupStorageProperties, DefaultsAndNameOrder) {
  CBackupStorageProperties p;
  EXPECT_EQ(p.getBackupFormat(), strx::backupFormatStandard);
  EXPECT_EQ(p.getDataVersion(), 0);
  EXPECT_EQ(p.getMinReadDataVersion_Deprecated(), 0);
  EXPECT_EQ(CBackupStorageProperties::getDefaultFilename(), String("__storageProperties__"));

  p.setBackupFormat(strx::backupFormatImage);
  p.setDataVersion(3);
  strxtest::MemStream m;
  p.store(m.out);
  // The layout is a version byte 1, an int32 count, then name and value strings ordered by name,
  // with numbers as decimal text. The deprecated minimum version was not set, so it is not written
  // and the count is 2, though its getter answers 0.
  basq::CDataInStream& in = m.rewind();
  EXPECT_EQ(in.readUInt8(), 1);
  EXPECT_EQ(in.readInt32(), 2);
  EXPECT_EQ(in.readString(), String("backupFormat"));
  EXPECT_EQ(in.readString(), String("image"));
  EXPECT_EQ(in.readString(), String("dataVersion"));
  EXPECT_EQ(in.readString(), String("3"));
  EXPECT_EQ(in.getRemaining(), 0);

  p.setMinReadDataVersion_Deprecated(-2);
  CBackupStorageProperties back;
  strxtest::MemStream m2;
  p.store(m2.out);
  back.load(m2.rewind());
  EXPECT_EQ(back.getBackupFormat(), strx::backupFormatImage);
  EXPECT_EQ(back.getDataVersion(), 3);
  EXPECT_EQ(back.getMinReadDataVersion_Deprecated(), -2);
}

TEST(BackupStorageProperties, KeepsUnknownPropertiesAndLaterDuplicates) {
  strxtest::MemStream m;
  // The count covers three entries, but two share a name: the later value 9 wins and only two are
  // stored again. The unknown zzz survives and moves behind dataVersion, since storing orders by
  // name.
  m.out.writeUInt8(1).writeInt32(3);
  m.out.writeString("zzz").writeString("kept");
  m.out.writeString("dataVersion").writeString("1");
  m.out.writeString("dataVersion").writeString("9");
  CBackupStorageProperties p;
  p.load(m.rewind());
  EXPECT_EQ(p.getDataVersion(), 9);
  strxtest::MemStream out;
  p.store(out.out);
  basq::CDataInStream& in = out.rewind();
  in.readUInt8();
  EXPECT_EQ(in.readInt32(), 2);
  EXPECT_EQ(in.readString(), String("dataVersion"));
  in.readString();
  EXPECT_EQ(in.readString(), String("zzz"));
  EXPECT_EQ(in.readString(), String("kept"));
}

TEST(BackupStorageProperties, RefusedStreamsLeaveNoProperties) {
  CBackupStorageProperties p;
  // This value must be gone after the refused load, leaving the default 0. The base folders record
  // behaves the other way and keeps its content when a load is refused.
  p.setDataVersion(4);
  strxtest::MemStream m;
  m.out.writeUInt8(2);
  try {
    p.load(m.rewind());
    FAIL();
  } catch (const strx::CStreamFormatError& e) {
    EXPECT_EQ(e.getMessage(), String("Invalid backup storage properties version 2"));
    EXPECT_EQ(e.getCode(), 1);
    EXPECT_EQ(e.getProps().size(), 0u);
  }
  EXPECT_EQ(p.getDataVersion(), 0);

  strxtest::MemStream big;
  // The count promises a hundred million entries with no bytes behind it, and has to end in a
  // format error.
  big.out.writeUInt8(1).writeInt32(100000000);
  EXPECT_THROW(p.load(big.rewind()), strx::CStreamFormatError);

  strxtest::MemStream none;
  // A negative count is not refused here but reads as no properties, so the format falls back to
  // standard.
  none.out.writeUInt8(1).writeInt32(-5);
  p.load(none.rewind());
  EXPECT_EQ(p.getBackupFormat(), strx::backupFormatStandard);

  p.setDataVersion(1);
  strxtest::MemStream badFormat;
  badFormat.out.writeUInt8(1).writeInt32(1).writeString("backupFormat").writeString("tape");
  // load() takes an unknown format name as plain text; it is refused only when getBackupFormat()
  // has to translate it. loadFromFile() is stricter, as the damaged-file test shows.
  p.load(badFormat.rewind());
  EXPECT_THROW(p.getBackupFormat(), basq::CInvalidArgError);
}

TEST(BackupStorageProperties, FileIsReplacedWhole) {
  strxtest::TempDir dir;
  // This folder is one of the two entries counted at the end of the test, so the count of 2 leaves
  // no room for a staged file beside the properties.
  std::filesystem::create_directories(dir.path() / "root");
  ::setenv("WINSIM_ROOT", (dir.path() / "root").c_str(), 1);
  basq::P<basq::CFileSystem> fs = basq::CFileSystem::getDefault();
  basq::CURI uri(basq::fromHostPath(dir.file("__storageProperties__")), false);

  CBackupStorageProperties p;
  p.setBackupFormat(strx::backupFormatFileCopy);
  p.setDataVersion(2);
  p.storeInFile(fs.get(), uri);
  basq::P<CBackupStorageProperties> back = CBackupStorageProperties::loadFromFile(fs.get(), uri);
  EXPECT_EQ(back->getBackupFormat(), strx::backupFormatFileCopy);
  EXPECT_EQ(back->getDataVersion(), 2);

  p.setDataVersion(5);
  // The second store meets an existing file and has to replace it.
  p.storeInFile(fs.get(), uri);
  EXPECT_EQ(CBackupStorageProperties::loadFromFile(fs.get(), uri)->getDataVersion(), 5);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);  // root and the file

  basq::CURI missing(basq::fromHostPath(dir.file("none")), false);
  EXPECT_ANY_THROW(CBackupStorageProperties::loadFromFile(fs.get(), missing));
}

// A storage in memory holding properties of data version 2.
basq::P<strxtest::CMemoryFileSystem> storageWithVersion2(const basq::CURI& uri) {
  basq::P<strxtest::CMemoryFileSystem> storage = new strxtest::CMemoryFileSystem;
  storage->ensureFolderExists(uri.getParent(), 0777);
  CBackupStorageProperties old;
  old.setDataVersion(2);
  old.storeInFile(storage, uri);
  return storage;
}

// On a storage of its own (staged through the file system's own calls), a
// store that fails at any write, flush, close or the final rename leaves
// the stored properties whole, and no staged file behind.
TEST(BackupStorageProperties, AFailedStoreOnAStorageKeepsTheOldFile) {
  const basq::CURI folder(String("file:///S:/storage")), uri = folder << String("__storageProperties__");
  CBackupStorageProperties next;
  next.setDataVersion(5);
  for (auto kind : {strxtest::StreamCall::write, strxtest::StreamCall::flush, strxtest::StreamCall::close}) {
    SCOPED_TRACE(strxtest::nameOf(kind));
    // Each n starts from a fresh storage of version 2, so what one failed store leaves behind
    // cannot influence the next. The count returned must lead to at least 1 in the end, or the
    // loop would pass for a kind of call the store does not make.
    const int struck = strxtest::forEachNthCall([&](int n) -> int {
      basq::P<strxtest::CMemoryFileSystem> storage = storageWithVersion2(uri);
      basq::P<strxtest::CFailingFileSystem> fs = new strxtest::CFailingFileSystem(storage);
      fs->failNth(kind, n);
      try {
        next.storeInFile(fs, uri);
      } catch (const basq::CError&) {
        // The checks read the underlying storage directly instead of going through the failing
        // wrapper, whose planned failure might otherwise hit the check.
        EXPECT_EQ(CBackupStorageProperties::loadFromFile(storage, uri)->getDataVersion(), 2) << n;
        basq::P<basq::IFolderContentsIterator> it = storage->getFolderContents(folder);
        EXPECT_TRUE(it->nextItem());
        EXPECT_EQ(it->getItemName(), String("__storageProperties__"));
        if (it->nextItem()) ADD_FAILURE() << "staged file left: " << it->getItemName().toUTF8();
      }
      return fs->getCount(kind);
    });
    EXPECT_GE(struck, 1);
  }
  basq::P<strxtest::CMemoryFileSystem> storage = storageWithVersion2(uri);
  basq::P<strxtest::CFailingFileSystem> fs = new strxtest::CFailingFileSystem(storage);
  // By the time of the rename the new content is already written, so this is the last step that
  // can fail, and version 2 must still be the one that loads.
  fs->failNth(strxtest::FileSystemCall::moveFileOrFolder, 1);
  EXPECT_THROW(next.storeInFile(fs, uri), basq::CFileSystemError);
  EXPECT_EQ(CBackupStorageProperties::loadFromFile(storage, uri)->getDataVersion(), 2);
}

// A damaged properties file names itself as damaged, whatever part of it
// broke: the format's name, the data version or the record itself.
TEST(BackupStorageProperties, ADamagedFileSaysSo) {
  const basq::CURI folder(String("file:///S:/storage")), uri = folder << String("__storageProperties__");
  basq::P<strxtest::CMemoryFileSystem> storage = storageWithVersion2(uri);
  CBackupStorageProperties written;
  written.setBackupFormat(strx::backupFormatStandard);
  written.setDataVersion(2);
  written.storeInFile(storage, uri);
  basq::P<basq::IIOStream> in = storage->createStream(uri, basq::IIOStream::accessRead, basq::IIOStream::flagNone);
  std::string bytes(4096, '\0');
  // Cuts the buffer to the count actually read, so the searches and the cut below work on the
  // file's own bytes.
  bytes.resize(static_cast<size_t>(in->readLax(bytes.data(), static_cast<int64_t>(bytes.size()))));
  in = nullptr;
  // Strings are stored as little-endian UTF-16, so an ASCII character is followed by a zero byte:
  // "2" becomes 32 00 in hex. That also keeps the search from matching the binary count.
  auto utf16 = [](const std::string& ascii) {
    std::string units;
    for (char c : ascii) units += std::string{c, '\0'};
    return units;
  };
  // Each row replaces the first occurrence of one byte sequence by another. In the last row the
  // sequence is the whole file, replaced by its first nine bytes: the version byte, the four bytes
  // of the count and four more, too few for the two properties it announces.
  const struct {
    const char* what;
    std::string from, to;
  } cases[] = {
      {"a format name with a flipped bit", utf16("standard"), utf16("st?ndard")},
      {"a data version that is no number", utf16("2"), utf16("x")},
      {"a cut record", bytes, bytes.substr(0, 9)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string damaged = bytes;
    const size_t at = damaged.find(c.from);
    ASSERT_NE(at, std::string::npos);
    damaged.replace(at, c.from.size(), c.to);
    // Truncating matters for the cut record: without it the old tail would remain behind the nine
    // new bytes and the file would be whole again.
    basq::P<basq::IIOStream> out = storage->createStream(
        uri, basq::IIOStream::accessWrite, basq::TFlags<basq::IIOStream::Flags>(basq::IIOStream::flagCreate) | basq::IIOStream::flagTruncate);
    out->write(damaged.data(), static_cast<int64_t>(damaged.size()));
    out->close();
    try {
      CBackupStorageProperties::loadFromFile(storage, uri);
      ADD_FAILURE() << "loaded";
    } catch (const strx::CStreamFormatError& e) {
      EXPECT_NE(e.getMessage().find(u"The storage's properties file '"), String::npos) << e.getMessage().toUTF8();
      EXPECT_NE(e.getMessage().find(u"' is damaged: "), String::npos) << e.getMessage().toUTF8();
    }
  }
}

TEST(BackupRunBaseFolders, RoundTripLegacyAndRefusal) {
  CBackupRunBaseFoldersOrVolumeRoots r;
  EXPECT_FALSE(r.getLegacyVolumeRoots());
  strxtest::MemStream legacy;
  // Legacy data starts directly with the count, without version byte or flag. Loading it sets the
  // legacy flag, and storing afterwards writes the current layout with that flag kept as true.
  legacy.out.writeInt32(2).writeString("C:\\").writeString("D:\\");
  r.loadLegacyData(legacy.rewind());
  EXPECT_TRUE(r.getLegacyVolumeRoots());
  ASSERT_EQ(r.getFolders().getCount(), 2u);
  EXPECT_EQ(r.getFolders()[1], String("D:\\"));

  strxtest::MemStream m;
  r.store(m.out);
  basq::CDataInStream& in = m.rewind();
  EXPECT_EQ(in.readUInt8(), 1);
  EXPECT_TRUE(in.readBool());
  EXPECT_EQ(in.readInt32(), 2);
  EXPECT_EQ(in.readString(), String("C:\\"));

  CBackupRunBaseFoldersOrVolumeRoots back;
  // Shows that load() replaces the list: appending would give three folders instead of two.
  back.getFolders().add("old");
  back.load(m.rewind());
  EXPECT_TRUE(back.getLegacyVolumeRoots());
  EXPECT_EQ(back.getFolders().getCount(), 2u);

  // A count larger than the stream can hold and a negative one are both refused, unlike the
  // negative count of the properties record, and the folders already loaded stay.
  for (int32_t claimed : {0x7fffffff, -1}) {
    strxtest::MemStream bad;
    bad.out.writeUInt8(1).writeBool(false).writeInt32(claimed);
    EXPECT_THROW(back.load(bad.rewind()), strx::CStreamFormatError);
    EXPECT_EQ(back.getFolders().getCount(), 2u);
  }
  strxtest::MemStream v0;
  v0.out.writeUInt8(0);
  try {
    back.load(v0.rewind());
    FAIL();
  } catch (const strx::CStreamFormatError& e) {
    EXPECT_EQ(e.getMessage(), String("Invalid backup run base folder or volume roots data version: 0."));
    EXPECT_EQ(e.getCode(), 1);
  }
  EXPECT_TRUE(back.getLegacyVolumeRoots());
  EXPECT_EQ(back.getFolders()[0], String("C:\\"));
}

}  // namespace
