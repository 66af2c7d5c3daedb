// The stored bytes of records, read back by an independent decoder.

#include <gtest/gtest.h>

#include <string>

#include "basq/Stream.h"
#include "strx/AccountStatus.h"
#include "strx/FolderIndexMetaInfo.h"
#include "strx/FolderItem.h"
#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"

namespace strx {
namespace {

using basq::CTime;
using basq::IFileInfoBase;

// Stores the record in memory, saves the bytes to a temporary file and returns the text the Python
// script prints for them. The kind picks the layout and must match the record's type. The
// temporary folder lasts until the return, so the file is there while the script runs.
template <class T>
std::string decode(const char* kind, const T& record) {
  basq::CBufferStream stream;
  basq::CDataOutStream out(stream);
  record.store(out);
  strxtest::TempDir dir;
  const std::string file = dir.file("record.bin");
  strxtest::writeFile(file, std::string(reinterpret_cast<const char*>(stream.getBuffer().data()),
                                        static_cast<size_t>(stream.getLength())));
  auto r = strxtest::runTool("python3 foundation/tests/records_golden.py " + std::string(kind) + " " + strxtest::shellQuote(file));
  // EXPECT is needed here, since the fatal ASSERT macros work only in functions returning void.
  EXPECT_EQ(r.exitCode, 0);
  return r.out;
}

TEST(RecordBytesTest, FolderItem) {
  CFolderItem item(IFileInfoBase::typeFile, u"Bild \u00e4.jpg", 123456789012, CTime::fromMicros(1700000000123456));
  // This value must not reach the bytes: the decoder shows the largest 64-bit integer where 5
  // would stand.
  item.setLastBackupStartTime_NonPersistent(CTime::fromMicros(5));
  EXPECT_EQ(decode("folderItem", item),
            "version=1\nname=Bild \u00e4.jpg\ntype=1\nfaulty=False\nsize=123456789012\n"
            "modified=1700000000123456\nlastBackupStart=9223372036854775807\n");
}

TEST(RecordBytesTest, AccountStatusWithChests) {
  CAccountStatus status;
  // The shift needs a 64-bit operand; the result is 1099511627776.
  status.setTotalSpace(1LL << 40);
  status.getChests().add(CChestStatus(3, u"Home", 1000));
  status.getChests().add(CChestStatus());
  EXPECT_EQ(decode("account", status),
            "version=1\ntotal=1099511627776\ncount=2\n"
            "chest0.version=1\nchest0.id=3\nchest0.name=Home\nchest0.used=1000\n"
            "chest1.version=1\nchest1.id=-1\nchest1.name=\nchest1.used=0\n");
}

// An untouched object stores -1 for size and IDs, and the largest 64-bit integer for its times.
TEST(RecordBytesTest, FolderIndexMetaInfoDefaults) {
  EXPECT_EQ(decode("meta", CFolderIndexMetaInfo()),
            "version=1\ntype=0\nsize=-1\ncreated=9223372036854775807\nmodified=9223372036854775807\n"
            "reserved=9223372036854775807\nvolume=-1\nidOnVolume=-1\nbackupStart=9223372036854775807\n"
            "backupEnd=9223372036854775807\nhadError=False\nflags=0\n");
}

}  // namespace
}  // namespace strx
