/*
 * Runs legacy staging files and legacy backup state files through the classes that read them, and
 * checks what arrives in the database, in memory and on disk. A Python script writes most of the
 * inputs, so the readers meet bytes that their own writers did not make. A staging file goes
 * through a stager's commit into the database, and the tables are then dumped as text and compared
 * whole. A state file is loaded into an object, compared, stored again and compared byte for byte.
 * Error cases check the message and also that nothing changed.
 */
#include <gtest/gtest.h>

#include <string>

#include "StateDBTestHelpers.h"
#include "basq/Error.h"
#include "basq/Files.h"
#include "reliq/DigestManager.h"
#include "strx/BackupParams.h"
#include "strx/EngineErrors.h"
#include "strx/LegacyBackupHistoryStager.h"
#include "strx/LegacyBackupState.h"
#include "tabula/SQLiteTransaction.h"

namespace strx {
namespace {

using WindowsPath = CLegacyBackupHistoryStager::WindowsPath;

// The high nibble comes first, so byte 0x1f becomes "1f"; the script gets the bytes in this form
// as one argument.
std::string hexOf(const basq::TBuffer<unsigned char>& b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < b.getUsed(); ++i) {
    s += digits[b[i] >> 4];
    s += digits[b[i] & 15];
  }
  return s;
}

// The start time of 5000000 differs from the 1000000 expected on item 42, so a copy that kept this
// value would fail the check.
CFolderIndexMetaInfo sampleMeta() {
  CFolderIndexMetaInfo info;
  info.setSize(100000);
  info.setBackupStartTime(basq::CTime::fromMicros(5000000));
  return info;
}

// Its bytes go to the script as the metadata to embed, and its length is the expected length(data)
// of an item row, so the expectations follow the stored format instead of a fixed number.
basq::TBuffer<unsigned char> storedMeta(const CFolderIndexMetaInfo& info) {
  basq::CBufferStream stream;
  basq::CDataOutStream out(stream);
  info.store(out);
  return stream.getBuffer();
}

// Members are initialised in declaration order: staging is built from stagingHost, which in turn
// needs fx, so their order must stay.
struct LegacyRunState : ::testing::Test {
  strxtest::StateDBFixture fx;
  std::string stagingHost = fx.dir.file("historyDBStaging");
  WindowsPath staging{basq::fromHostPath(stagingHost)};
  basq::P<reliq::IDigestType> blockType = CBackupParams().getBlockDigestType();

  // ASSERT_EQ inside a helper returns from the helper alone, so the calling test goes on after a
  // failed script run.
  void python(const std::string& kind, const std::string& name, const std::string& file) {
    strxtest::ToolResult r = strxtest::runTool("python3 statedb/tests/legacy_state.py " + kind + " " + name + " " +
                                               strxtest::shellQuote(file) + " " + hexOf(storedMeta(sampleMeta())));
    ASSERT_EQ(r.exitCode, 0) << name;
  }
  // The default limit is 200 MiB (200 × 1024 × 1024), far above what these tests store. Each call
  // makes a new stager over the same path, so a commit through it works from the file and not from
  // what an earlier stager held in memory.
  basq::P<CLegacyBackupHistoryStager> stager(int64_t limit = 209715200) {
    return new CLegacyBackupHistoryStager(staging, blockType.get(), false, limit);
  }
  // Rows that a commit can change, as sqlite3 prints them.
  std::string rows() {
    // Each part is ordered so that the text can be compared whole. The join leaves out a cache row
    // whose stream is gone, so such a leftover would not show here.
    return fx.sqlite(
        "SELECT 'item', pathID, length(data) FROM itemInfo ORDER BY pathID; "
        "SELECT 'stream', pathID, name, size, blockSize, blockDigestID, fullDigestID, hex(fullDigest), containerType, "
        "containerID, batchOffset FROM streamInfo ORDER BY pathID, name; "
        "SELECT 'cache', s.pathID, s.name, c.size FROM blockHashCache c JOIN streamInfo s USING (streamID) "
        "ORDER BY s.pathID, s.name;");
  }
};

TEST_F(LegacyRunState, AStagingFileWrittenByPythonIsCommittedAndStaysUntilTheOwnerDeletesIt) {
  python("staging", "good", stagingHost);
  basq::P<CBackupStateDB> db = fx.open();
  // Rows that the staged records replace or remove.
  CFolderIndexMetaInfo old;
  old.setSize(7);
  // The expected text has no row for path 41, so the commit must have removed this one.
  db->storeItemInfo(41, &old);
  stager()->commit(*db);
  const std::string meta = std::to_string(storedMeta(sampleMeta()).getUsed());
  const std::string digestA(80, 'A'), digestB(80, 'B');
  // The full digests are 40 bytes, hence 80 hex characters. The cache size 89 is 9 bytes plus two
  // blocks of 40, a 4-byte sum and a 36-byte digest each. Path 42 repeats the streams of path 40
  // but has no cache line.
  EXPECT_EQ(rows(), "item|40|" + meta + "\nitem|42|" + meta + "\n" + "stream|40||100000|65536|4|5|" + digestA +
                        "|1|D-item-1|-1\n" + "stream|40|winmeta|120|-1|4|5|" + digestB + "|2|F-batch-B-1|64\n" +
                        "stream|42||100000|65536|4|5|" + digestA + "|1|D-item-1|-1\n" +
                        "stream|42|winmeta|120|-1|4|5|" + digestB + "|2|F-batch-B-1|64\n" + "cache|40||89\n");
  CFolderIndexMetaInfo copied;
  ASSERT_TRUE(db->loadItemInfo(42, copied));
  EXPECT_EQ(copied.getBackupStartTime().toMicros(), 1000000);
  EXPECT_EQ(copied.getBackupEndTime().toMicros(), 2000000);
  EXPECT_TRUE(copied.getHadError());
  CDataItemBlockHashes hashes(blockType.get());
  ASSERT_TRUE(db->loadStreamBlockHashCache(db->findStreamID(40, ""), hashes));
  ASSERT_EQ(hashes.getBlockCount(), 2);
  uint32_t sum = 0;
  const unsigned char* digest = nullptr;
  // Block 1 is the second of the two, and index 35 is the last byte of its digest, so a record
  // read short or shifted would show.
  hashes.getBlock(1, sum, digest);
  EXPECT_EQ(sum, 0x0A0B0C0Du);
  EXPECT_EQ(digest[35], 0x22);
  // The rows become durable with the owner's checkpoint, which deletes the
  // file; until then a crash must find it again.
  EXPECT_TRUE(basq::fileExists(staging));
}

TEST_F(LegacyRunState, OurStagerWritesWhatTheCommitReadsAndStopsStoringHashesAtItsLimit) {
  basq::P<CBackupStateDB> db = fx.open();
  CDataItemBlockHashes hashes(blockType.get());
  unsigned char digest[36] = {};
  for (uint32_t i = 0; i < 50; ++i) {
    digest[0] = static_cast<unsigned char>(i);
    hashes.addBlock(i * 7, digest);
  }
  // Old cache entries that the dropped hashes must remove.
  CFolderIndexMetaInfo meta = sampleMeta();
  for (int64_t path : {50, 51}) {
    basq::TArray<CBackupStateDB::StreamInfo> infos;
    infos.resize(1);
    infos[0].name = "";
    infos[0].size = 5;
    db->storeStreamInfos(path, infos);
    // The cache entry needs the stream ID that storeStreamInfos has just written into infos[0], so
    // these two calls cannot change places.
    db->storeStreamBlockHashCache(infos[0].streamID, &hashes);
  }
  {
    basq::P<CLegacyBackupHistoryStager> s = stager(100);  // one record of hashes fits
    for (int64_t path : {50, 51}) {
      s->storeItemInfo(path, &meta);
      basq::TArray<CBackupStateDB::StreamInfo> infos;
      infos.resize(1);
      infos[0].name = "";
      infos[0].size = 123;
      infos[0].containerType = 1;
      infos[0].containerID = "D-x";
      s->storeStreamInfos(path, infos);
      EXPECT_GT(infos[0].streamID, 2) << "the provisional ID is the entry's position";
      s->storeStreamBlockHashCache(infos[0].streamID, &hashes);
    }
    // The first record, 9 + 50 × 40 = 2009 bytes, was taken although the limit is 100, and the
    // second added nothing. The limit stops further hashes once it is passed; it does not cap a
    // single record.
    EXPECT_EQ(s->getTotalBlockHashesSize(), 9 + 50 * 40);
    s->commit(*db);
  }
  // Fields that were not set appear with their defaults: -1 for block size and batch offset, 255
  // for both digest IDs. Path 51 has its new stream but no cache line, because its old entry went
  // and its new hashes were dropped.
  EXPECT_EQ(rows(), "item|50|" + std::to_string(storedMeta(meta).getUsed()) + "\nitem|51|" +
                        std::to_string(storedMeta(meta).getUsed()) +
                        "\nstream|50||123|-1|255|255||1|D-x|-1\nstream|51||123|-1|255|255||1|D-x|-1\ncache|50||2009\n");

  // A stager over an existing file goes on at its end.
  {
    // The first commit left the file in place, so the next one replays the records of 50 and 51
    // and then this removal. The scope ends this stager before another opens the file.
    basq::P<CLegacyBackupHistoryStager> s = stager();
    s->storeItemInfo(50, nullptr);
  }
  stager()->commit(*db);
  EXPECT_EQ(fx.sqliteNumber("SELECT count(*) FROM itemInfo WHERE pathID=50"), 0);
  EXPECT_EQ(fx.sqliteNumber("SELECT count(*) FROM itemInfo WHERE pathID=51"), 1);
}

TEST_F(LegacyRunState, BadStagingFilesChangeNothingAndStay) {
  // A null domain, as for "cut", means that a CError may come with any domain, code and message.
  struct Case {
    const char* name;
    const char* domain;
    int64_t code;
    const char* message;
  } cases[] = {
      {"version-2", "streamformat", 1, "Unknown backup history stage file version."},
      {"other-digest", "streamformat", 0,
       "CLegacyBackupHistoryStager cannot read backup history stage file. File uses different type of block digest."},
      {"unknown-stream", "streamformat", 0,
       "Internal error: CLegacyBackupHistoryStager::commitStreamBlockHashes got block hashes with stream id that was "
       "not encountered before."},
      {"unknown-type", "", -1, "Internal error: unknown history stager record type."},
      {"cut", nullptr, 0, nullptr},
  };
  basq::P<CBackupStateDB> db = fx.open();
  for (const Case& c : cases) {
    python("staging", c.name, stagingHost);
    // This transaction is committed even after the error, so a commit that failed to undo its own
    // writes would leave rows behind.
    tbla::CSQLiteTransaction outer(db.get());  // the bootstrapper's open run transaction
    try {
      stager()->commit(*db);
      ADD_FAILURE() << c.name;
    } catch (const basq::CError& e) {
      if (c.domain) {
        EXPECT_EQ(e.getDomain(), c.domain) << c.name;
        EXPECT_EQ(e.getCode(), c.code) << c.name;
        EXPECT_EQ(e.getMessage(), c.message) << c.name;
      }
    }
    outer.commit();
    EXPECT_EQ(rows(), "") << c.name;
    EXPECT_TRUE(basq::fileExists(staging)) << c.name;
  }
  python("staging", "version-2", stagingHost);
  // Here the constructor alone must throw, before a commit is asked for.
  EXPECT_THROW(stager(), CStreamFormatError);
  // A header-only file commits nothing.
  python("staging", "header-only", stagingHost);
  stager()->commit(*db);
  EXPECT_EQ(rows(), "");

  CDataItemBlockHashes otherType(reliq::CDigestManager::get().getType("md5").get());
  EXPECT_THROW(stager()->storeStreamBlockHashCache(1, &otherType), basq::CInvalidArgError);
}

TEST_F(LegacyRunState, BackupStateFiles) {
  const std::string host = fx.dir.file("backupState");
  const WindowsPath path{basq::fromHostPath(host)};
  python("backupstate", "good", host);
  CLegacyBackupState state;
  state.load(path);
  EXPECT_TRUE(state.getVolumeRoots()->getLegacyVolumeRoots());
  ASSERT_EQ(state.getVolumeRoots()->getFolders().size(), 2u);
  EXPECT_EQ(state.getVolumeRoots()->getFolders()[1], basq::String("WIN:D:\\Data"));
  const std::string data(reinterpret_cast<const char*>(state.getBackuperStateData()->getData()),
                         state.getBackuperStateData()->getUsed());
  EXPECT_EQ(data, std::string("\x0c\x01\x01\x09", 4) + "backuper state bytes");
  EXPECT_EQ(state.newBackuperStateInStream()->in().readUInt8(), 12);

  // What we store reads back the same, byte for byte.
  const std::string again = fx.dir.file("again");
  state.store(basq::fromHostPath(again));
  EXPECT_EQ(strxtest::readFile(again), strxtest::readFile(host));

  python("backupstate", "no-folders", host);
  // The object still holds two folders from the first load, so this also checks that a load
  // replaces the contents and does not add to them.
  state.load(path);
  EXPECT_TRUE(state.getVolumeRoots()->getFolders().isEmpty());
  EXPECT_EQ(state.getBackuperStateData()->getUsed(), 0u);

  // These versions lie on either side of 4, the first byte of the file stored at the end of this
  // test.
  for (int version : {3, 5}) {
    python("backupstate", "version-" + std::to_string(version), host);
    try {
      state.load(path);
      ADD_FAILURE() << version;
    } catch (const CStreamFormatError& e) {
      EXPECT_EQ(e.getCode(), 1);
      EXPECT_EQ(e.getMessage().toUTF8(),
                "Invalid backup controller state data version (legacy data): " + std::to_string(version) + ".");
    }
  }
  EXPECT_EQ(state.getBackuperStateData()->getUsed(), 0u) << "a refused file leaves the state as it was";

  CLegacyBackupState empty;
  try {
    empty.store(basq::fromHostPath(fx.dir.file("none")));
    ADD_FAILURE();
  } catch (const basq::CError& e) {
    EXPECT_EQ(e.getMessage(), "CLegacyBackupState cannot store because no backuper state data was specified.");
  }
  empty.newBackuperStateOutStream()->out().writeString("x");
  empty.store(basq::fromHostPath(fx.dir.file("some")));
  // The length 11 is given because the literal holds zero bytes, at which a plain C string would
  // end.
  EXPECT_EQ(strxtest::readFile(fx.dir.file("some")), std::string("\x04\0\0\0\0\x01\0\0\0x\0", 11));
}

}  // namespace
}  // namespace strx
