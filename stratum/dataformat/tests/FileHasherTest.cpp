/*
 * Drives CFileHasher over a file held in an in-memory file system and checks the stream infos it
 * leaves against two other computations, the oracle digests and a CDiffDataAnalyzer fed the same
 * bytes. A hasher advances by work() calls until isFinished(), and between two calls it can be
 * stored and rebuilt from its state. The hashers of one test share the fixture's params and fs, so
 * a failure switched on in fs lasts until the test resets it. Further tests cover skipped,
 * failing, shrinking and kept streams, and state data that must be refused.
 */
#include <gtest/gtest.h>

#include "DeltaTestSupport.h"
#include "FormatTestHelpers.h"
#include "basq/Log.h"
#include "strx/DiffDataAnalyzer.h"
#include "strx/EngineErrors.h"
#include "strx/FileHasher.h"

namespace strx {
namespace {

using basq::P;
using basq::String;
using strxtest::CMemoryBackupFileSystem;
using strxtest::hexOf;
using strxtest::randomText;

const CBackupPath kPath(u"|:p|/srv/file.bin");

// GoogleTest builds a new fixture for each test, so limits set on params and failures set on fs do
// not reach the next one.
struct HasherFixture : ::testing::Test {
  P<CBackupParams> params = strxtest::nullCipherParams();
  P<CMemoryBackupFileSystem> fs{new CMemoryBackupFileSystem()};

  void setStreams(std::vector<std::pair<String, std::string>> streams) {
    // Replaces the whole stream list and creates the file entry if it is not there yet. With an
    // empty list the file still exists but has no streams.
    fs->files[kPath.getPath()].streams = std::move(streams);
  }
  P<CFileHasher> hasher(const basq::TArray<String>* skip = nullptr) {
    return P<CFileHasher>(new CFileHasher(params, fs, kPath, skip));
  }
  // Steps to the end; with resume, stores and reloads after every call.
  P<CFileHasher> run(P<CFileHasher> h, bool resume, int* calls = nullptr) {
    int n = 0;
    while (!h->isFinished()) {
      h->work();
      ++n;
      if (resume) {
        // The rebuilt hasher gets neither the path nor the skip list again, so whatever it needs
        // beyond params and fs has to come out of the stored bytes. The state is also taken after
        // the last call, which means a finished hasher must reload as finished or the loop would
        // go on.
        strxtest::InBytes in(strxtest::storedBytes([&](basq::CDataOutStream& out) { h->storeState(out); }));
        h = new CFileHasher(params, fs, in.in);
      }
    }
    if (calls) *calls = n;
    return h;
  }
};

TEST_F(HasherFixture, FullDigestsEqualThePythonOracleAndTheAnalyzer) {
  const std::string main = randomText((1 << 20) + 77, 1), meta = randomText(5000, 2);
  setStreams({{String(), main}, {u"winmeta", meta}});
  // The default 64 KiB blocks, then a digest memory so small that the
  // block size grows with the stream.
  for (int64_t memory : {int64_t(0x1000000), int64_t(36 * 5)}) {
    SCOPED_TRACE(memory);
    // Set before the hasher is made, since the block size follows from this limit. The main stream
    // has 2^20 + 77 bytes, which is 16 full blocks of 64 KiB and one of 77 bytes; the small limit
    // must force larger blocks than that.
    params->setMaxBlockDigestMemory(memory);
    for (bool resume : {false, true}) {
      P<CFileHasher> h = run(hasher(), resume);
      const auto& infos = h->getStreamInfos();
      ASSERT_EQ(infos.size(), 2u);
      EXPECT_EQ(infos[0].name, String());
      EXPECT_EQ(infos[1].name, String(u"winmeta"));
      EXPECT_EQ(infos[0].size, int64_t(main.size()));
      EXPECT_EQ(infos[0].blockSize, params->calcBlockSize(int64_t(main.size())));
      EXPECT_EQ(h->getHashedDataSize(), int64_t(main.size() + meta.size()));
      if (memory != 0x1000000) {
        EXPECT_GT(infos[0].blockSize, 65536);
      }
      for (size_t i = 0; i < 2; ++i) {
        const std::string& bytes = i == 0 ? main : meta;
        const auto& info = infos[i];
        // The oracle is given the block size the hasher chose, because the full digest is built
        // from block digests and so changes with the block boundaries.
        strxtest::OracleDigests o = strxtest::oracleDigests(bytes, info.blockSize);
        EXPECT_EQ(hexOf(info.fullDigest.getData(), info.fullDigest.getUsed()), o.full);
        P<CDiffDataAnalyzer> a(new CDiffDataAnalyzer(info.blockSize, params->getBlockDigestType(),
                                                     params->getFullDigestType(), nullptr));
        a->blockDiffed(0, int64_t(bytes.size()), strxtest::ubytes(bytes), int32_t(bytes.size()), nullptr, 0, nullptr,
                       nullptr);
        a->finish();
        EXPECT_EQ(a->getFullDigestData(), info.fullDigest);
      }
    }
  }
}

// The call counts follow from how a stream's end is noticed. A block shorter than 64 KiB ends its
// stream in the call that read it, while a full block needs another call that reads nothing. One
// last call finds no further stream. So "ab" plus "m" takes 1 + 1 + 1 = 3 calls, and a single full
// block takes 1 + 1 + 1 = 3 as well.
TEST_F(HasherFixture, StreamsAndSteps) {
  const std::string block = randomText(65536, 3);
  struct Case {
    const char* name;
    std::vector<std::pair<String, std::string>> streams;
    std::vector<String> skip;
    int calls;
    std::vector<std::pair<String, int64_t>> infos;
  } cases[] = {
      {"no streams", {}, {}, 1, {}},
      {"empty main stream", {{String(), ""}}, {}, 2, {{String(), 0}}},
      {"exactly one block: the second call reads nothing", {{String(), block}}, {}, 3, {{String(), 65536}}},
      {"a skipped stream is passed over in the same call",
       {{String(), "ab"}, {u"ads", "xyz"}, {u"winmeta", "m"}},
       {u"ads"},
       3,
       {{String(), 2}, {u"winmeta", 1}}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    setStreams(c.streams);
    // The hasher receives a pointer to this list, so the list is declared first and outlives the
    // hasher within the pass.
    basq::TArray<String> skip(c.skip);
    int calls = 0;
    P<CFileHasher> h = run(hasher(&skip), false, &calls);
    EXPECT_EQ(calls, c.calls);
    std::vector<std::pair<String, int64_t>> got;
    for (const auto& info : h->getStreamInfos()) got.emplace_back(info.name, info.size);
    EXPECT_EQ(got, c.infos);
    for (const auto& info : h->getStreamInfos()) EXPECT_EQ(info.blockSize, 65536);
  }
  // The empty stream's digest is that of no block digests.
  setStreams({{String(), ""}});
  P<CFileHasher> h = run(hasher(), false);
  EXPECT_EQ(hexOf(h->getStreamInfos()[0].fullDigest.getData(), 40), strxtest::oracleDigests("", 65536).full);
}

TEST_F(HasherFixture, StreamsThatCannotBeOpenedOrRead) {
  setStreams({{String(), "main"}, {u"ads", "xyz"}, {u"winmeta", "meta"}});
  {
    // A named stream that fails is left out with a warning.
    fs->failOpen = {u"ads"};
    basq::CLogCapture log;
    P<CFileHasher> h = run(hasher(), false);
    EXPECT_EQ(h->getStreamInfos().size(), 2u);
    EXPECT_TRUE(log.contains("opening sub stream 'ads' of file '|:p|/srv/file.bin'.", basq::LogWarning));
  }
  for (const String& failing : {String(), String(u"winmeta")}) {
    // The main stream and "winmeta" pass the error on; the next call goes
    // on with the following stream.
    fs->failOpen = {failing};
    // Stepped by hand because run() would let the exception out. The loop ends only if the
    // throwing call has already moved past the failing stream; a hasher that tried the same stream
    // again would throw forever.
    P<CFileHasher> h = hasher();
    bool threw = false;
    while (!h->isFinished()) {
      try {
        h->work();
      } catch (const basq::CIOError&) {
        threw = true;
      }
    }
    EXPECT_TRUE(threw);
    std::vector<String> names;
    for (const auto& info : h->getStreamInfos()) names.push_back(info.name);
    EXPECT_EQ(std::count(names.begin(), names.end(), failing), 0);
    // Three streams less the failing one: with "winmeta" failing, the main stream and "ads"
    // remain.
    EXPECT_EQ(names.size(), 2u);
  }
  // Still names "winmeta" from the last pass of the loop.
  fs->failOpen.clear();
  {
    // A read error ends the stream where it happened.
    setStreams({{String(), randomText(3 * 65536, 4)}});
    // Position 131082 lies ten bytes into the third block. That block is dropped as a whole, so
    // the reported size is the two complete blocks, 131072 bytes, and not 131082.
    fs->failReadAt = 2 * 65536 + 10;
    basq::CLogCapture log;
    P<CFileHasher> h = run(hasher(), false);
    fs->failReadAt = -1;
    ASSERT_EQ(h->getStreamInfos().size(), 1u);
    EXPECT_EQ(h->getStreamInfos()[0].size, 2 * 65536);
    EXPECT_TRUE(log.contains("reading from stream '' of file '|:p|/srv/file.bin'.", basq::LogWarning));
  }
}

// A kept stream's bytes and block hashes are those an analyzer given the
// bytes makes, whatever the number of blocks; a stream past the limit, one
// that failed to read and a resumed hasher keep neither.
TEST_F(HasherFixture, KeptStreamsComeWithTheBlockHashesOfTheirBytes) {
  // The limit is 196625 bytes, three blocks and 17 bytes. A stream of exactly that size is still
  // kept, and one of 196626 is not.
  const int64_t bs = 65536, limit = 3 * bs + 17;
  struct Case {
    const char* name;
    int64_t size;
    bool resume;
    int64_t failReadAt;
    bool kept;
  } cases[] = {
      {"empty", 0, false, -1, true},
      {"below one block", 1000, false, -1, true},
      {"exactly one block", bs, false, -1, true},
      {"several blocks", 3 * bs, false, -1, true},
      {"several blocks and a short one, at the limit", limit, false, -1, true},
      {"one byte past the limit", limit + 1, false, -1, false},
      {"a read that failed", 3 * bs, false, bs + 10, false},
      {"resumed", 3 * bs, true, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = randomText(size_t(c.size), 7);
    setStreams({{String(), bytes}, {u"winmeta", "m"}});
    // The one-byte "winmeta" stream ends long before position 65546, so the failure hits the main
    // stream and "winmeta" is still kept.
    fs->failReadAt = c.failReadAt;
    basq::CLogCapture log;
    P<CFileHasher> h = hasher();
    // Must be called before the first work(). On resume, run() swaps in rebuilt hashers that do
    // not get this call, which is why "winmeta" has no content then either.
    h->keepContentUpTo(limit);
    h = run(h, c.resume);
    fs->failReadAt = -1;
    ASSERT_EQ(h->getStreamInfos().size(), 2u);
    const CFileHasher::StreamInfo& info = h->getStreamInfos()[0];
    EXPECT_EQ(info.hasContent, c.kept);
    EXPECT_EQ(bool(info.blockHashes), c.kept);
    // The next stream starts afresh.
    EXPECT_EQ(h->getStreamInfos()[1].hasContent, !c.resume);
    // Without kept content blockHashes is null, and the checks below dereference it.
    if (!c.kept) continue;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.content->getData()), info.content->getUsed()), bytes);
    P<CDiffDataAnalyzer> a(
        new CDiffDataAnalyzer(info.blockSize, params->getBlockDigestType(), params->getFullDigestType(), nullptr));
    a->blockDiffed(0, c.size, strxtest::ubytes(bytes), int32_t(c.size), nullptr, 0, nullptr, nullptr);
    a->finish();
    // Compares the pointed-to hash lists, not the pointers, as hasher and analyzer each build
    // their own.
    EXPECT_EQ(*info.blockHashes, *a->getBlockHashes());
    EXPECT_EQ(info.fullDigest, a->getFullDigestData());
  }
}

// Two calls hash 2 * 65536 = 131072 bytes, then the file shrinks to 1000, so the position to
// resume from lies past the end. Loading does not throw: it warns, closes the stream and records
// it with the 131072 bytes already hashed.
TEST_F(HasherFixture, PausedStreamThatShrankKeepsWhatWasHashed) {
  const std::string main = randomText(4 * 65536, 5);
  setStreams({{String(), main}});
  P<CFileHasher> h = hasher();
  h->work();
  h->work();
  const basq::TBuffer<unsigned char> state = strxtest::storedBytes([&](basq::CDataOutStream& out) { h->storeState(out); });
  setStreams({{String(), main.substr(0, 1000)}});
  // Opened before the load because the warning is logged inside the constructor.
  basq::CLogCapture log;
  strxtest::InBytes in(state);
  P<CFileHasher> loaded(new CFileHasher(params, fs, in.in));
  EXPECT_TRUE(log.contains("CFileHasher state load: stream '' of file '|:p|/srv/file.bin' is too short.", basq::LogWarning));
  EXPECT_FALSE(loaded->isAnyStreamOpen());
  ASSERT_EQ(loaded->getStreamInfos().size(), 1u);
  EXPECT_EQ(loaded->getStreamInfos()[0].size, 2 * 65536);
  // The returned hasher can be ignored, as run() without resume steps the very object it was
  // given. The stream must not be added a second time.
  run(loaded, false);
  EXPECT_EQ(loaded->getStreamInfos().size(), 1u);
}

TEST_F(HasherFixture, LoadRefusesBadStates) {
  setStreams({{String(), randomText(100000, 6)}});
  P<CFileHasher> h = hasher();
  h->work();
  const basq::TBuffer<unsigned char> state = strxtest::storedBytes([&](basq::CDataOutStream& out) { h->storeState(out); });
  basq::TBuffer<unsigned char> v2 = state;
  // The first byte of the state is its version number.
  v2[0] = 2;
  strxtest::InBytes in(v2);
  try {
    CFileHasher loaded(params, fs, in.in);
    // Reached only if the constructor did not throw. FAIL() records the failure and returns from
    // the test, so the handler below does not see it.
    FAIL();
  } catch (const CStreamFormatError& e) {
    EXPECT_EQ(e.getCode(), 1);
    EXPECT_EQ(e.getMessage(), String("Internal error: invalid version number for CFileHasher state data."));
  }
  // A block digest type nobody knows: the type string follows the path.
  const std::string bytes(reinterpret_cast<const char*>(state.getData()), state.getUsed());
  // The text "md4-sha1" with a zero byte after each character, 8 * 2 = 16 bytes. The length is
  // given because the literal contains zeros. The zeros before 4 and 1 are written as \000, since
  // an octal escape takes up to three digits and \04 would be a single byte.
  const std::string typeID("m\0d\0004\0-\0s\0h\0a\0001\0", 16);
  const size_t at = bytes.find(typeID);
  // Stops the test here, as the write to unknown[at] below would otherwise be out of bounds.
  ASSERT_NE(at, std::string::npos);
  basq::TBuffer<unsigned char> unknown = state;
  // Overwriting one character keeps the length, so the rest of the state still sits where the
  // loader expects it.
  unknown[at] = 'x';
  strxtest::InBytes in2(unknown);
  try {
    CFileHasher loaded(params, fs, in2.in);
    FAIL();
  } catch (const CStreamFormatError& e) {
    EXPECT_EQ(e.getCode(), 0);
    EXPECT_EQ(e.getMessage(), String("Internal error loading CFileHasher state: unknown block digest type."));
  }
}

}  // namespace
}  // namespace strx
