/*
 * Builds one small folder layout after another on the local disk and checks what inspectStorage
 * reports when asked for the standard, the file-copy and the file-ZIP format. A table pairs each
 * layout with two expected states; the loop at the end gives each row a fresh Place, lets the row
 * fill it and then inspects it three times. File-copy and file-ZIP share one expected column, so a
 * layout must give the same answer for both.
 */
#include "strx/StorageContents.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "basq/LocalFileSystem.h"
#include "basq/Path.h"
#include "strx/BackupStorageProperties.h"
#include "strxtest/TempDir.h"

using basq::CURI;
using basq::P;
using namespace strx;
namespace fs = std::filesystem;

namespace {

struct Place {
  strxtest::TempDir dir;
  P<basq::IFileSystem> files = new basq::CFileSystem();
  // Only named here, not created: the row "nothing" needs it missing, and the row "a file" puts a
  // file at this very path.
  fs::path folder = dir.path() / "storage";

  CURI uri(const fs::path& p) const { return CURI(basq::fromHostPath(p.string()), false); }
  // Makes the missing parents first, so touching 12/3 gives the storage folder, the folder 12 and
  // the one-byte file 3 in one call.
  void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  }
  void properties(const char* format) {
    fs::create_directories(folder);
    CBackupStorageProperties p;
    p.setBackupFormat(backupFormatToInt(format));
    p.setDataVersion(1);
    p.storeInFile(files, uri(folder / CBackupStorageProperties::getDefaultFilename().toUTF8()));
  }
};

TEST(StorageContents, WhatAFolderHoldsForEachFormatAsked) {
  using S = StorageFolderState;
  struct Case {
    const char* what;
    std::function<void(Place&)> make;
    S standard;  // asked for a data-based storage
    S fileCopy;  // asked for a file-copy storage
  };
  const Case cases[] = {
      {"nothing", [](Place&) {}, S::absent, S::absent},
      {"a file", [](Place& p) { p.touch(p.folder); }, S::notAFolder, S::notAFolder},
      {"an empty folder", [](Place& p) { fs::create_directories(p.folder); }, S::empty, S::empty},
      {"a first run cut off after the properties file",
       [](Place& p) {
         p.properties("standard");
         // What the properties file's atomic writing leaves beside it.
         p.touch(p.folder / "__storageProperties__.tmp");
       },
       S::begun, S::notAStorage},
      {"a first run cut off while it wrote the properties file",
       [](Place& p) {
         fs::create_directories(p.folder);
         // The hexadecimal part has 16 digits in this name and 12 in the next. Neither may count
         // as a foreign file, or the folder would be notAStorage instead of begun.
         p.touch(p.folder / ".__storageProperties__.~0123456789abcdef.tmp");
         p.touch(p.folder / ".__storageProperties__.~0123456789ab.tmp");
       },
       S::begun, S::notAStorage},
      {"the properties file of another format alone", [](Place& p) { p.properties("image"); }, S::notAStorage,
       S::notAStorage},
      {"a data-based storage",
       [](Place& p) {
         p.properties("standard");
         p.touch(p.folder / "index");
         p.touch(p.folder / "0" / "1");
       },
       S::storage, S::notAStorage},
      {"a storage's files without their index",
       [](Place& p) {
         p.properties("standard");
         // A numbered file inside a numbered folder is a trace of stored data; the later row with
         // a plain file named 42 shows that the number alone is not enough.
         p.touch(p.folder / "12" / "3");
       },
       S::lostIndex, S::notAStorage},
      {"a write cache without the index", [](Place& p) { p.touch(p.folder / "writeCache" / "x"); }, S::lostIndex,
       S::notAStorage},
      {"an index beside another format's properties",
       [](Place& p) {
         p.properties("image");
         // The index makes the difference: the same properties file without it, a few rows up,
         // gives notAStorage.
         p.touch(p.folder / "index");
       },
       S::otherFormat, S::notAStorage},
      {"something else", [](Place& p) { p.touch(p.folder / "notes.txt"); }, S::notAStorage, S::notAStorage},
      {"a file named as a stored folder", [](Place& p) { p.touch(p.folder / "42"); }, S::notAStorage, S::notAStorage},
      {"a file-copy storage", [](Place& p) { p.touch(p.folder / "params"); }, S::notAStorage, S::storage},
      {"a file-copy storage whose parameters file lives in its fallback copy only",
       [](Place& p) { p.touch(p.folder / "fallback" / "params"); }, S::notAStorage, S::storage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Place p;
    c.make(p);
    EXPECT_EQ(inspectStorage(*p.files, p.uri(p.folder), backupFormatStandard), c.standard);
    EXPECT_EQ(inspectStorage(*p.files, p.uri(p.folder), backupFormatFileCopy), c.fileCopy);
    EXPECT_EQ(inspectStorage(*p.files, p.uri(p.folder), backupFormatFileZIP), c.fileCopy);
  }
}

}  // namespace
