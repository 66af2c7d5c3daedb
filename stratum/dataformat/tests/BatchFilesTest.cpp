/*
 * Checks the stored bytes of begin run files, data batches and data item headers. Files are read
 * back by the library's own readers and also by a separate Python decoder, so a mistake shared by
 * writer and reader still shows. Writers are stored, rebuilt from their saved state and stored
 * again, and the results must agree. For batches sealed on workers, a plain CDataBatchWriter first
 * makes the expected files, which the uploaded ones must equal byte for byte. Damaged records must
 * be refused with an exception.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "FormatTestHelpers.h"
#include "basq/Error.h"
#include "reliq/DigestManager.h"
#include "strx/BeginRunFile.h"
#include "strx/CompressEncrypt.h"
#include "strx/DataBatch.h"
#include "strx/DataItemHeader.h"
#include "strx/EngineErrors.h"
#include "strx/PieceWorkers.h"
#include "strxtest/DataItemTools.h"
#include "strxtest/MemoryStorage.h"

using basq::P;
using basq::String;
using strxtest::bytesText;
using strxtest::Flat;
using strxtest::textBytes;

namespace {

// Writes the bytes to a temporary file, runs the Python decoder on it and returns its output as a
// map of names to text, which is why the tests compare numbers through std::to_string. The script
// path is relative, so the tests have to run from the directory that contains dataformat.
Flat decode(const std::string& kind, const basq::TBuffer<unsigned char>& bytes) {
  strxtest::TempDir dir;
  strxtest::writeFile(dir.file("f"), bytesText(bytes));
  strxtest::ToolResult r =
      strxtest::runTool("python3 dataformat/tests/batch_files.py " + kind + " " + strxtest::shellQuote(dir.file("f")));
  // A fatal assertion cannot be used in a function that returns a value, so a failed tool run is
  // recorded and the parsing still goes on.
  EXPECT_EQ(r.exitCode, 0) << kind;
  return strxtest::parseFlat(r.out);
}

// Gives two lower-case digits per byte, high half first, so the byte 0x1a becomes 1a. The loop
// variable is unsigned, which keeps both table indexes within 0 to 15.
std::string md5Hex(const std::string& s) {
  auto d = reliq::CDigestManager::get().getType(u"md5")->digestOf(s.data(), s.size());
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : d) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

// One case has no paths at all, the other a negative time and a path with a space in it.
TEST(BeginRunFile, OutsideReaderAndRoundTrips) {
  P<strx::CBackupParams> params = strxtest::nullCipherParams();
  struct Case {
    std::vector<const char*> paths;
    int64_t micros;
  } cases[] = {{{}, 1700000000000001}, {{"\\\\?\\C:\\Users\\a", "\\\\?\\D:\\x y"}, -3}};
  for (const Case& c : cases) {
    strx::CBeginRunFileWriter writer(params.get());
    writer.getRunInfo().setBeginTime(basq::CTime::fromMicros(c.micros));
    for (const char* p : c.paths) writer.getRunInfo().addRootFolderPath(strx::CBackupPath::fromBackupPathString(String(p)));
    basq::TBuffer<unsigned char> first = strxtest::storedBytes([&](basq::CDataOutStream& o) { writer.store(o); });
    basq::TBuffer<unsigned char> second = strxtest::storedBytes([&](basq::CDataOutStream& o) { writer.store(o); });
    EXPECT_EQ(bytesText(first), bytesText(second));  // a whole file again, not appended

    Flat f = decode("beginrun", first);
    EXPECT_EQ(f["version"], "1");
    EXPECT_EQ(f["beginTime"], std::to_string(c.micros));
    // This has to be fatal: the loop below looks up one decoded path for each expected one.
    ASSERT_EQ(f["paths.count"], std::to_string(c.paths.size()));
    for (size_t i = 0; i < c.paths.size(); ++i) EXPECT_EQ(f["paths." + std::to_string(i)], c.paths[i]);

    strx::CBeginRunFileReader reader;
    strxtest::InBytes in(first);
    // The file was written with the null cipher, yet the reader still needs a key cache, since
    // load() refuses a null one.
    reader.load(in.in, strxtest::keyCache().get());
    EXPECT_EQ(reader.getRunInfo().getBeginTime().toMicros(), c.micros);
    EXPECT_EQ(reader.getRunInfo().getRootFolderPaths().size(), c.paths.size());

    // A writer rebuilt from its state stores the same plain bytes.
    basq::TBuffer<unsigned char> state = strxtest::storedBytes([&](basq::CDataOutStream& o) { writer.storeState(o); });
    strxtest::InBytes stateIn(state);
    strx::CBeginRunFileWriter resumed(params.get(), stateIn.in);
    basq::TBuffer<unsigned char> third = strxtest::storedBytes([&](basq::CDataOutStream& o) { resumed.store(o); });
    EXPECT_EQ(decode("beginrun", third), f);
  }
}

TEST(BeginRunFile, RefusedRecords) {
  // Builds a record by hand with a version, the time 5 and a path count, but no paths behind the
  // count.
  auto record = [](int32_t version, int32_t count) {
    return strxtest::storedBytes([&](basq::CDataOutStream& o) {
      o.writeInt32(version);
      o.writeInt64(5);
      o.writeInt32(count);
    });
  };
  strx::CBeginRunInfo info;
  try {
    info.loadFromBuffer(record(2, 0));
    FAIL();
  } catch (const strx::CStreamFormatError& e) {
    EXPECT_EQ(e.getMessage(), String("Unsupported version in begin run info data: 2"));
    EXPECT_EQ(e.getCode(), 1);
  }
  // A path count the record cannot hold is refused before anything is sized.
  EXPECT_THROW(info.loadFromBuffer(record(1, 0x7fffffff)), strx::CStreamFormatError);
  // The second record holds the time 5 in front of its refused count, yet the failed load must not
  // leave that time in info.
  EXPECT_EQ(info.getBeginTime().isValid(), false);
}

// Follows three entries through a batch: plain data, a named stream with no data, and a file name
// with a two-byte UTF-8 character. The decoder must find each entry at the offset noted while
// writing.
TEST(DataBatchFile, OutsideReaderSeesHeaderEntriesAndOffsets) {
  P<strx::CBackupParams> params = strxtest::nullCipherParams();
  strx::CDataBatchWriter writer(params.get());
  struct Entry {
    const char* file;
    const char* stream;
    std::string data;
  } entries[] = {{"a.txt", "", std::string(10, 'a')}, {"b", "Zone.Identifier", ""}, {"c \xc3\xa9", "s", "12345"}};
  std::vector<int> offsets;
  for (const Entry& e : entries) {
    // Taken before the entry is added, the size so far is the offset at which that entry will
    // begin, so the first is 0.
    offsets.push_back(writer.getTotalDataSize());
    writer.addData(String(e.file), String(e.stream), textBytes(e.data));
  }
  EXPECT_EQ(writer.getHeader().getEntryCount(), 3);
  // Only the data counts here, 10 + 0 + 5 bytes, without names and lengths. The writer's own
  // getTotalDataSize() is a different figure, the position in the content.
  EXPECT_EQ(writer.getHeader().getTotalDataSize(), 15);
  basq::TBuffer<unsigned char> file = strxtest::storedBytes([&](basq::CDataOutStream& o) { writer.store(o); });
  Flat f = decode("batch", file);
  EXPECT_EQ(f["headerVersion"], "1");
  EXPECT_EQ(f["entryCount"], "3");
  EXPECT_EQ(f["totalDataSize"], "15");
  EXPECT_EQ(f["compress"], "1");
  ASSERT_EQ(f["entries.count"], "3");
  for (size_t i = 0; i < 3; ++i) {
    std::string k = "entries." + std::to_string(i) + ".";
    EXPECT_EQ(f[k + "offset"], std::to_string(offsets[i]));
    EXPECT_EQ(f[k + "file"], entries[i].file);
    EXPECT_EQ(f[k + "stream"], entries[i].stream);
    EXPECT_EQ(f[k + "md5"], md5Hex(entries[i].data));
  }

  // Our reader: sequentially, and by offset.
  strx::CDataBatchReader reader;
  strxtest::InBytes in(file);
  reader.load(in.in, strxtest::keyCache().get());
  EXPECT_EQ(reader.getHeader().getEntryCount(), 3);
  for (const Entry& e : entries) {
    ASSERT_TRUE(reader.next());
    EXPECT_EQ(reader.getCurrFilename(), String(e.file));
    EXPECT_EQ(bytesText(reader.getCurrData()), e.data);
  }
  // The end is reported by a false return, not by an exception.
  EXPECT_FALSE(reader.next());
  EXPECT_EQ(reader.getCurrFilename(), String(entries[2].file));  // unchanged at the end
  // The offsets noted while writing also serve as seek targets: from the second one, next() must
  // deliver the second entry, although the reader had already reached the end.
  reader.seek(offsets[1]);
  ASSERT_TRUE(reader.next());
  EXPECT_EQ(reader.getCurrStreamID(), String("Zone.Identifier"));

  // Rebuilt from its state, the writer holds the same batch.
  basq::TBuffer<unsigned char> state = strxtest::storedBytes([&](basq::CDataOutStream& o) { writer.storeState(o); });
  strxtest::InBytes stateIn(state);
  strx::CDataBatchWriter resumed(params.get(), stateIn.in);
  EXPECT_EQ(decode("batch", strxtest::storedBytes([&](basq::CDataOutStream& o) { resumed.store(o); })), f);
  // Clearing has to reset the header's counts together with the content, or the next batch would
  // begin with the figures of the last.
  resumed.clear();
  EXPECT_EQ(resumed.getHeader().getEntryCount(), 0);
  EXPECT_EQ(resumed.getTotalDataSize(), 0);
}

// Parts sealed while a run's blocks are kept for reuse take blocks that
// earlier parts left dirty: each stored batch is still exactly the file a
// writer of its entries stores, and what waits for reuse stays within its
// bound.
TEST(DataBatchFile, BatchesSealedInReusedDirtyBlocksAreTheFilesOfTheirEntries) {
  P<strx::CBackupParams> params = strxtest::nullCipherParams();
  const int32_t partSize = 1 << 20;
  params->setPartFinishUncompressedDataSize(partSize);
  std::vector<std::string> data;
  // The 40 entries grow from 60,000 to 87,300 bytes, 2,946,000 in all. With a part limit of
  // 1,048,576 bytes that makes two full parts and a remainder.
  for (unsigned i = 0; i < 40; ++i) data.push_back(strxtest::randomContent(size_t(60000 + 700 * i), i));
  // What each part holds and its stored file, made before any reuse.
  std::vector<std::string> expected;
  {
    strx::CDataBatchWriter writer(params.get());
    for (size_t i = 0; i < data.size(); ++i) {
      writer.addData(String("f" + std::to_string(i)), String(), textBytes(data[i]));
      // The creator below has to cut its parts by the same rule, closing a part with the entry
      // that reaches the limit, for the files to match one to one.
      if (writer.getTotalDataSize() >= partSize || i + 1 == data.size()) {
        expected.push_back(bytesText(strxtest::storedBytes([&](basq::CDataOutStream& o) { writer.store(o); })));
        writer.clear();
      }
    }
  }
  ASSERT_GE(expected.size(), 3u);

  const size_t bound = size_t(24) << 20;
  basq::CLargeBlockReuse reuse(bound);
  // Each buffer is filled with a nonzero byte and freed at the end of its round, which leaves used
  // blocks of several sizes waiting for reuse. A part that took its size from the block instead of
  // its content would then store wrong bytes.
  for (size_t bytes : {size_t(partSize), size_t(partSize) + 4096, size_t(partSize) / 2, size_t(5) << 20}) {
    basq::TBuffer<unsigned char> dirty;
    dirty.setUsedForOverwrite(bytes);
    std::memset(dirty.getData(), 0xA5, bytes);
  }
  // Without any block held back here, the rest of the test would say nothing about reuse.
  ASSERT_GT(basq::detail::heldLargeBlockBytes(), 0u);
  P<strxtest::CMemoryBackupStorage> storage(new strxtest::CMemoryBackupStorage());
  P<strx::CPieceWorkers> workers(new strx::CPieceWorkers(3));
  P<strx::CDataBatchCreator> creator(new strx::CDataBatchCreator(storage.get(), params.get(), u"rev", workers.get()));
  for (size_t i = 0; i < data.size(); ++i) {
    creator->addData(String("f" + std::to_string(i)), String(), textBytes(data[i]));
    // Checked after every entry, because the bound must hold while parts are being sealed and not
    // just at the end.
    EXPECT_LE(basq::detail::heldLargeBlockBytes(), bound);
  }
  creator->finish();
  // The stored files can be compared only after this, as a part sealed on a worker is uploaded by
  // its commit.
  workers->commitAll();
  EXPECT_LE(basq::detail::heldLargeBlockBytes(), bound);
  ASSERT_EQ(storage->files.size(), expected.size());
  size_t part = 0;
  // This relies on the file names iterating in the order in which the parts were made.
  for (const auto& [name, file] : storage->files) {
    SCOPED_TRACE(name.toUTF8());
    EXPECT_EQ(file.bytes.size(), expected[part].size());
    // The comparison is wrapped in EXPECT_TRUE so that a mismatch does not print a whole part of
    // about a megabyte; the size check above gives a first hint instead.
    EXPECT_TRUE(file.bytes == expected[part]);
    ++part;
  }
}

// Entries whose data stays in its own buffer until the part is sealed
// store the very files that copied entries do: sealed directly, on
// workers, on a worker that failed (its commit seals again), and resumed
// from a state saved between them; a shared buffer is let go once its
// part is sealed.
TEST(DataBatchFile, EntriesKeptInTheirOwnBuffersStoreAsCopiedOnes) {
  P<strx::CBackupParams> params = strxtest::nullCipherParams();
  const int32_t partSize = 1 << 18;
  params->setPartFinishUncompressedDataSize(partSize);
  std::vector<std::string> data;
  // Every third entry is tiny and the others grow steadily, so small and large data alternate
  // within a part. The last one has 4096 + 9000 * 29 = 265,096 bytes, more than the part limit of
  // 262,144, and so fills a part by itself.
  for (unsigned i = 0; i < 30; ++i)
    data.push_back(strxtest::randomContent(i % 3 == 0 ? size_t(100 + i) : size_t(4096 + 9000 * i), i));
  const auto name = [](size_t i) { return String("f" + std::to_string(i)); };
  std::vector<P<basq::TBuffer<unsigned char>>> buffers;
  // These references are the test's own, and each buffer's count must be back to this single one
  // once its part is sealed.
  for (const std::string& d : data) buffers.push_back(new basq::TBuffer<unsigned char>(textBytes(d)));

  std::vector<std::string> expected;
  std::string expectedState;
  {
    strx::CDataBatchWriter writer(params.get());
    for (size_t i = 0; i < data.size(); ++i) {
      writer.addData(name(i), String(), textBytes(data[i]));
      // Entries 0 to 5 hold 124,587 data bytes, well below the part limit, so the state is taken
      // from a first part that is still open and has all six entries.
      if (i == 5)
        expectedState = bytesText(strxtest::storedBytes([&](basq::CDataOutStream& o) { writer.storeState(o); }));
      if (writer.getTotalDataSize() >= partSize || i + 1 == data.size()) {
        expected.push_back(bytesText(strxtest::storedBytes([&](basq::CDataOutStream& o) { writer.store(o); })));
        writer.clear();
      }
    }
  }
  ASSERT_GE(expected.size(), 3u);

  {
    SCOPED_TRACE("sealed directly, and resumed from a state");
    strx::CDataBatchWriter writer(params.get());
    std::vector<std::string> stored;
    for (size_t i = 0; i < data.size(); ++i) {
      // Passing a counted pointer picks the overload that can keep the buffer itself, while the
      // expected files above were made from data passed by reference.
      writer.addData(name(i), String(), basq::PC<basq::TBuffer<unsigned char>>(buffers[i]));
      if (i == 5) {
        const basq::TBuffer<unsigned char> state =
            strxtest::storedBytes([&](basq::CDataOutStream& o) { writer.storeState(o); });
        // The saved state must not show where the bytes were kept: shared buffers are written out
        // at their places, which gives the same state as copied data.
        EXPECT_TRUE(bytesText(state) == expectedState);
        strxtest::InBytes in(state);
        strx::CDataBatchWriter resumed(params.get(), in.in);
        // The resumed writer holds the former shared bytes in its own content, so its size has to
        // come out equal although it is made up differently.
        EXPECT_EQ(resumed.getTotalDataSize(), writer.getTotalDataSize());
      }
      if (writer.getTotalDataSize() >= partSize || i + 1 == data.size()) {
        // Storing joins the shared buffers into the content first, so this covers sealing without
        // workers.
        stored.push_back(bytesText(strxtest::storedBytes([&](basq::CDataOutStream& o) { writer.store(o); })));
        writer.clear();
      }
    }
    EXPECT_TRUE(stored == expected);
  }

  // The fault function runs on several worker threads at once, so the counter has to be atomic.
  std::atomic<int> computes{0};
  P<strx::CPieceWorkers> failing(new strx::CPieceWorkers(3));
  failing->setWorkerFault([&computes] {
    // The old value is tested, so the first, third and fifth calls throw and the ones between them
    // succeed. Failed and good parts thus mix in one run, and a failed one has to be sealed again
    // by its commit.
    if (computes++ % 2 == 0) throw basq::CError(u"worker fault", basq::String(), -1);
  });
  P<strx::CPieceWorkers> workers(new strx::CPieceWorkers(3));
  // Both worker sets must give the same files, whether or not a worker failed on the way.
  for (strx::CPieceWorkers* w : {workers.get(), failing.get()}) {
    SCOPED_TRACE(w == failing.get() ? "on failing workers" : "on workers");
    P<strxtest::CMemoryBackupStorage> storage(new strxtest::CMemoryBackupStorage());
    P<strx::CDataBatchCreator> creator(new strx::CDataBatchCreator(storage.get(), params.get(), u"rev", w));
    for (size_t i = 0; i < data.size(); ++i)
      creator->addData(name(i), String(), basq::PC<basq::TBuffer<unsigned char>>(buffers[i]));
    creator->finish();
    w->commitAll();
    ASSERT_EQ(storage->files.size(), expected.size());
    size_t part = 0;
    for (const auto& [file, stored] : storage->files) {
      SCOPED_TRACE(file.toUTF8());
      EXPECT_TRUE(stored.bytes == expected[part]);
      ++part;
    }
    // The creator is still alive here, so the buffers must have been let go by sealing and
    // committing the parts and not by its destruction.
    for (const auto& b : buffers) EXPECT_EQ(b->getRefCount(), 1);
  }
  // If the fault was never called, the pass on failing workers would have proved nothing.
  EXPECT_GT(computes.load(), 0);
}

// An empty batch is a valid file that has no first entry, while a wrong version and an overlong
// entry must be refused.
TEST(DataBatchFile, EmptyAndDamagedBatches) {
  P<strx::CBackupParams> params = strxtest::nullCipherParams();
  strx::CDataBatchWriter empty(params.get());
  basq::TBuffer<unsigned char> file = strxtest::storedBytes([&](basq::CDataOutStream& o) { empty.store(o); });
  strx::CDataBatchReader reader;
  {
    strxtest::InBytes in(file);
    reader.load(in.in, strxtest::keyCache().get());
    EXPECT_FALSE(reader.next());
  }
  basq::TBuffer<unsigned char> badVersion(file);
  // The header version is the first byte of the file, in front of the compressed content, so it
  // can be changed without touching the rest.
  badVersion[0] = 2;
  strxtest::InBytes in(badVersion);
  try {
    reader.load(in.in, strxtest::keyCache().get());
    FAIL();
  } catch (const strx::CStreamFormatError& e) {
    EXPECT_EQ(e.getMessage(), String("Internal error: unknown data batch header version."));
  }

  // An entry whose length runs past the content: refused, nothing sized.
  basq::TBuffer<unsigned char> plain = strxtest::storedBytes([&](basq::CDataOutStream& o) {
    o.writeString(u"f");
    o.writeString(u"s");
    // The entry claims 2,147,483,632 bytes of data, but only three follow.
    o.writeInt32(0x7ffffff0);
    o.write("abc", 3);
  });
  basq::TBuffer<unsigned char> forged = strxtest::storedBytes([&](basq::CDataOutStream& o) {
    strx::CDataBatchHeader().store(o);
    basq::TBuffer<unsigned char> s1, s2;
    // The entry is packed like real content, so the outer layers read without error and only the
    // length inside is wrong.
    strx::compressEncrypt(o, params.get(), plain, s1, s2);
  });
  strx::CDataBatchReader victim;
  strxtest::InBytes forgedIn(forged);
  // Loading succeeds, as it just unpacks the content; the entry is parsed and refused in next().
  victim.load(forgedIn.in, strxtest::keyCache().get());
  EXPECT_THROW(victim.next(), strx::CStreamFormatError);
}

// Works out the exact size of a stored header, then reads it whole, without its part sizes, and
// with one damage at a time.
TEST(DataItemHeader, StoredFormAndChecks) {
  strx::CDataItemHeader h;
  h.setItemUniqueNum(0x1a);
  h.setPartCount(3);
  h.setBaseDataItemID(u"base");
  for (int64_t s : {100, 200, 5}) h.getPartPayloadSizes().add(s);
  basq::TBuffer<unsigned char> bytes = strxtest::storedBytes([&](basq::CDataOutStream& o) { h.store(o); });
  // Header length: the fixed fields, the string, the count and the sizes.
  uint32_t length;
  // The length lies at offset 1, behind the version byte, and so is copied out instead of being
  // read through an unaligned pointer.
  std::memcpy(&length, bytes.getData() + 1, 4);
  // The fixed fields take 48 bytes, the base ID 12 (a four-byte count and four two-byte
  // characters), the size count 4 and the three sizes 24, which makes 88. The length counts itself
  // but not the version byte, so the whole header has 89 bytes.
  EXPECT_EQ(length, 4u + 8 + 4 + 4 + 4 + 8 + 8 + 8 + (4 + 2 * 4) + 4 + 3 * 8);
  EXPECT_EQ(bytes.getUsed(), 1 + length);
  strx::CDataItemHeader read;
  {
    strxtest::InBytes in(bytes);
    read.load(in.in, true);
  }
  EXPECT_EQ(read.getItemUniqueNum(), 0x1au);
  EXPECT_EQ(read.getPartCount(), 3);
  EXPECT_EQ(read.getBaseDataItemID(), String("base"));
  EXPECT_EQ(read.getPartPayloadSizes().size(), 3u);
  EXPECT_EQ(read.getPayloadOffset(), -1);

  // Without the sizes it stops behind the base ID, even when they are cut off.
  basq::TBuffer<unsigned char> cut(bytes.getData(), bytes.getUsed() - 20);
  {
    strxtest::InBytes in(cut);
    read.load(in.in, false);
    EXPECT_EQ(read.getBaseDataItemID(), String("base"));
    // The same object held three sizes from the load before, so this load also has to empty the
    // old list.
    EXPECT_TRUE(read.getPartPayloadSizes().isEmpty());
  }
  struct Bad {
    const char* label;
    size_t at;
    std::vector<unsigned char> bytes;
  } bad[] = {
      {"version 2", 0, {2}},
      {"length off by one", 1, {static_cast<unsigned char>(length + 1)}},
      {"size count past the end", 1 + length - 3 * 8 - 4, {0xff, 0xff, 0xff, 0x7f}},
  };
  for (const Bad& b : bad) {
    // Each case starts from a fresh copy, so a refusal can come only from its own damage.
    basq::TBuffer<unsigned char> damaged(bytes);
    std::memcpy(damaged.getData() + b.at, b.bytes.data(), b.bytes.size());
    strxtest::InBytes in(damaged);
    EXPECT_THROW(read.load(in.in, true), basq::CError) << b.label;
  }
}

}  // namespace
