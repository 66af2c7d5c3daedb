// Requests of the Google Drive storage as the Drive server records them:
// copy and move sequences, the stream's uploads and downloads, retries and
// refreshes on the service's failures.

#include <algorithm>
#include <gtest/gtest.h>

#include <cstring>

#include "GoogleDriveTestSupport.h"
#include "basq/Error.h"
#include "basq/Log.h"
#include "basq/Stream.h"
#include "reliq/Digests.h"
#include "skyvault/GoogleDriveStream.h"

using basq::CError;
using basq::CFileSystemError;
using basq::CURI;
using basq::P;
using basq::String;
using gdrivetest::SignedInDrive;
using gdrivetest::count;
using gdrivetest::idOf;
using gdrivetest::readAll;
using gdrivetest::storeBytes;

namespace {

std::string errorText(const std::function<void()>& f, int* problem = nullptr) {
  try {
    f();
  } catch (const CFileSystemError& e) {
    if (problem) *problem = e.getProblem();
    return e.toString().toUTF8();
  } catch (const CError& e) {
    if (problem) *problem = -1;
    return e.toString().toUTF8();
  }
  return "<no error>";
}

// Bytes i*7+13 mod 251, at most perRead of them per read.
class CPatternInStream : public basq::CBase, public virtual basq::IInStream {
 public:
  CPatternInStream(int64_t length, int64_t perRead) : m_length(length), m_perRead(perRead) {}
  static unsigned char at(int64_t i) { return static_cast<unsigned char>((i * 7 + 13) % 251); }
  int64_t getLength() override { return m_length; }
  int64_t getPosition() override { return m_pos; }
  CURI getURI() override { return CURI(); }
  void seek(int64_t p) override { m_pos = p; }
  P<basq::IStreamLock> lockRange(int64_t, int64_t, LockType) override { return nullptr; }
  void close() override {}
  void read(void* b, int64_t n) override {
    if (readLax(b, n) != n) throw basq::CIOError(basq::CIOError::unexpectedEndOfData);
  }
  int64_t readLax(void* b, int64_t n) override {
    const int64_t k = std::min({n, m_perRead, m_length - m_pos});
    auto* out = static_cast<unsigned char*>(b);
    for (int64_t i = 0; i < k; ++i) out[i] = at(m_pos + i);
    m_pos += k;
    return k;
  }
  int64_t readAvailable(void* b, int64_t n) override { return readLax(b, n); }
  bool waitReadable(basq::CTimeSpan) override { return true; }
  bool isEndOfStream() override { return m_pos >= m_length; }
  bool isEndOfStream_NonBlocking() override { return m_pos >= m_length; }

 private:
  int64_t m_length, m_perRead, m_pos = 0;
};

// A long run of the 251-byte period of CPatternInStream, read fast, with the
// MD5 of what was read (from the last seek to 0).
class CLongPatternInStream : public CPatternInStream {
 public:
  explicit CLongPatternInStream(int64_t length) : CPatternInStream(length, INT64_MAX), m_length(length) {
    for (int i = 0; i < 251 * 4096; ++i) m_period.push_back(char(at(i)));
    seek(0);
  }
  void seek(int64_t p) override {
    m_pos = p;
    if (p == 0) m_digest = reliq::CDigestType_MD5().createDigest();
  }
  int64_t getPosition() override { return m_pos; }
  bool isEndOfStream() override { return m_pos >= m_length; }
  bool isEndOfStream_NonBlocking() override { return m_pos >= m_length; }
  int64_t readLax(void* b, int64_t n) override {
    int64_t k = std::min(n, m_length - m_pos);
    auto* out = static_cast<char*>(b);
    for (int64_t done = 0; done < k;) {
      const int64_t offset = m_pos % 251;
      const int64_t step = std::min<int64_t>(k - done, int64_t(m_period.size()) - offset);
      std::memcpy(out + done, m_period.data() + offset, size_t(step));
      done += step;
      m_pos += step;
    }
    m_digest->update(b, size_t(k));
    return k;
  }
  std::string md5() {
    m_digest->finish();
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < m_digest->getSize(); ++i)
      out += std::string{hex[m_digest->getResult()[i] >> 4], hex[m_digest->getResult()[i] & 15]};
    return out;
  }

 private:
  int64_t m_length, m_pos = 0;
  std::string m_period;
  P<reliq::IDigest> m_digest;
};

}  // namespace

TEST(GoogleDriveRequests, CopySequences) {
  SignedInDrive d;
  d.fs->ensureFolderExists(SignedInDrive::uri("/root/f/sub"), 0);
  storeBytes(d, "/root/f/src", "source");
  storeBytes(d, "/root/f/old", "old");
  const std::string src = idOf(d, "src"), old = idOf(d, "old"), f = idOf(d, "f");
  // Every ID cached: one POST.
  size_t n = d.server.requestCount();
  d.fs->copyFile(SignedInDrive::uri("/root/f/src"), SignedInDrive::uri("/root/f/copy"), false);
  EXPECT_EQ(d.server.requests(n), (std::vector<std::string>{"POST /drive/v2/files/" + src + "/copy"}));
  const std::string copy = idOf(d, "copy");
  EXPECT_EQ(d.server.tree()[copy]["parents"][0]["id"].asString(), f);
  n = d.server.requestCount();
  EXPECT_TRUE(d.fs->fileExists(SignedInDrive::uri("/root/f/copy")));
  EXPECT_EQ(d.server.requests(n), (std::vector<std::string>{"GET /drive/v2/files/" + copy}));
  EXPECT_EQ(readAll(d, "/root/f/copy"), "source");
  // Onto an existing file: refused without overwrite, before any request.
  n = d.server.requestCount();
  int problem = 0;
  EXPECT_NE(errorText([&] { d.fs->copyFile(SignedInDrive::uri("/root/f/src"), SignedInDrive::uri("/root/f/old"), false); },
                      &problem).find("Google Drive copy destination already exists"), std::string::npos);
  EXPECT_EQ(problem, 2);
  EXPECT_EQ(d.server.requestCount(), n);
  // With overwrite: the destination's metadata, its DELETE, the copy.
  d.fs->copyFile(SignedInDrive::uri("/root/f/src"), SignedInDrive::uri("/root/f/old"), true);
  EXPECT_EQ(d.server.requests(n), (std::vector<std::string>{"GET /drive/v2/files/" + old, "DELETE /drive/v2/files/" + old,
                                                            "POST /drive/v2/files/" + src + "/copy"}));
  EXPECT_EQ(readAll(d, "/root/f/old"), "source");
  // Onto a folder: refused after its metadata, nothing deleted.
  n = d.server.requestCount();
  EXPECT_NE(errorText([&] { d.fs->copyFile(SignedInDrive::uri("/root/f/src"), SignedInDrive::uri("/root/f/sub"), true); },
                      &problem).find("already exists and is a folder"), std::string::npos);
  EXPECT_EQ(problem, 2);
  EXPECT_EQ(count(d.server.requests(n), "DELETE"), 0);
  // A missing source: not found, the destination examined but kept.
  EXPECT_NE(errorText([&] { d.fs->copyFile(SignedInDrive::uri("/root/f/none"), SignedInDrive::uri("/root/f/old"), true); },
                      &problem).find("Google Drive object not found."), std::string::npos);
  EXPECT_EQ(problem, 1);
  EXPECT_TRUE(d.fs->fileExists(SignedInDrive::uri("/root/f/old")));
  // Onto itself, after normalisation: refused before any request.
  EXPECT_NE(errorText([&] { d.fs->copyFile(SignedInDrive::uri("/root/f/src"), SignedInDrive::uri("/root/f/./src"), true); },
                      &problem).find("cannot be the same as the source"), std::string::npos);
  EXPECT_EQ(problem, 6);
}

TEST(GoogleDriveRequests, MoveSequences) {
  SignedInDrive d;
  d.fs->ensureFolderExists(SignedInDrive::uri("/root/f/sub"), 0);
  storeBytes(d, "/root/f/a", "a's bytes");
  const std::string a = idOf(d, "a"), f = idOf(d, "f"), sub = idOf(d, "sub");
  // A rename: PATCH asking for the title only; the new name is listed afresh.
  size_t n = d.server.requestCount();
  d.fs->moveFileOrFolder(SignedInDrive::uri("/root/f/a"), SignedInDrive::uri("/root/f/b"), false);
  EXPECT_EQ(d.server.requests(n), (std::vector<std::string>{"PATCH /drive/v2/files/" + a + "?fields=title"}));
  EXPECT_FALSE(d.fs->pathExists(SignedInDrive::uri("/root/f/a")));
  n = d.server.requestCount();
  EXPECT_TRUE(d.fs->fileExists(SignedInDrive::uri("/root/f/b")));
  EXPECT_EQ(count(d.server.requests(n), "GET /drive/v2/files?"), 1);
  // Into another folder under the same name: the answer's ID is kept.
  n = d.server.requestCount();
  d.fs->moveFileOrFolder(SignedInDrive::uri("/root/f/b"), SignedInDrive::uri("/root/f/sub/b"), false);
  const auto moved = d.server.requests(n);
  ASSERT_GE(moved.size(), 1u);
  EXPECT_EQ(moved.back(), "PATCH /drive/v2/files/" + a + "?addParents=" + sub + "&removeParents=" + f);
  n = d.server.requestCount();
  EXPECT_TRUE(d.fs->fileExists(SignedInDrive::uri("/root/f/sub/b")));
  EXPECT_EQ(count(d.server.requests(n), "GET /drive/v2/files?"), 0);
  EXPECT_EQ(readAll(d, "/root/f/sub/b"), "a's bytes");
  // Both at once.
  d.fs->moveFileOrFolder(SignedInDrive::uri("/root/f/sub/b"), SignedInDrive::uri("/root/f/c"), false);
  EXPECT_EQ(d.server.requests().back(),
            "PATCH /drive/v2/files/" + a + "?addParents=" + f + "&removeParents=" + sub + "&fields=title");
  EXPECT_EQ(d.server.tree()[a]["title"].asString(), "c");
  int problem = 0;
  EXPECT_NE(errorText([&] { d.fs->moveFileOrFolder(SignedInDrive::uri("/root/f/c"), SignedInDrive::uri("/root"), false); },
                      &problem).find("Google Drive move destination already exists"), std::string::npos);
  // A folder is moved like a file; a title with quotes and non-ASCII text stays one JSON string.
  d.fs->moveFileOrFolder(SignedInDrive::uri("/root/f/sub"), SignedInDrive::uri("/root/f/s\"u'b \xc3\xa9"), false);
  EXPECT_EQ(d.server.tree()[sub]["title"].asString(), "s\"u'b \xc3\xa9");
  EXPECT_TRUE(d.fs->folderExists(SignedInDrive::uri("/root/f/s\"u'b \xc3\xa9")));
}

// An overwriting move deletes the destination first. When that DELETE's
// answer is lost after the service did it, its retry meets 404: the move
// goes on, instead of failing with the destination deleted and the source
// left beside it (how a storage lost its index).
TEST(GoogleDriveRequests, AnOverwritingMoveGoesOnWhenTheDeleteOfItsDestinationLostItsAnswer) {
  SignedInDrive d;
  skyvaulttest::TestClock clock;
  d.fs->createFolder(SignedInDrive::uri("/root/f"), 0);
  storeBytes(d, "/root/f/index", "old index");
  storeBytes(d, "/root/f/index.new", "new index");
  const std::string old = idOf(d, "index");
  d.server.control("/_control/fail?match=DELETE%20/drive/v2/files/" + old + "&mode=drop-after");
  const size_t n = d.server.requestCount();
  d.fs->moveFileOrFolder(SignedInDrive::uri("/root/f/index.new"), SignedInDrive::uri("/root/f/index"), true);
  EXPECT_EQ(count(d.server.requests(n), "DELETE /drive/v2/files/" + old), 2);
  EXPECT_EQ(readAll(d, "/root/f/index"), "new index");
  EXPECT_FALSE(d.fs->pathExists(SignedInDrive::uri("/root/f/index.new")));
}

// The titles of the objects in the folder that are not trashed, with repeats.
std::vector<std::string> titlesIn(const SignedInDrive& d, const std::string& folderID) {
  std::vector<std::string> out;
  const Json::Value tree = d.server.tree();
  for (const std::string& id : tree.getMemberNames()) {
    const Json::Value& o = tree[id];
    if (o["labels"]["trashed"].asBool()) continue;
    for (const Json::Value& parent : o["parents"])
      if (parent["id"].asString() == folderID) out.push_back(o["title"].asString());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The index's write-back renames the staged copy onto "index" (DELETE, then
// PATCH). An answer to the PATCH that breaks off after the service renamed
// (inside its head, inside its body, or nothing at all), once or on every
// try: the move counts as done by what it changed (the moved object keeps
// its ID, so the old name is asked by a fresh listing), the folder holds one
// "index" with the new bytes, the staged name's removal removes nothing,
// and a later store of "index" replaces it instead of making a second one.
// Twenty write-backs in a row for each kind.
TEST(GoogleDriveRequests, AnIndexRenameWhoseAnswerBreaksOffIsDoneOnceAndLeavesOneIndex) {
  const struct {
    const char* mode;
    int count;
  } cases[] = {{"head-cut", 1}, {"cut", 1}, {"drop-after", 1}, {"head-cut", 1000}, {"drop-after", 1000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " x" + std::to_string(c.count));
    SignedInDrive d;
    skyvaulttest::TestClock clock;
    d.fs->createFolder(SignedInDrive::uri("/root/f"), 0);
    const std::string f = idOf(d, "f");
    storeBytes(d, "/root/f/index", "index 0");
    for (int i = 1; i <= 20; ++i) {
      SCOPED_TRACE(i);
      const std::string bytes = "index " + std::to_string(i);
      storeBytes(d, "/root/f/index.new", bytes);
      d.server.control("/_control/fail?match=PATCH%20/drive/v2/files/&mode=" + std::string(c.mode) +
                       "&count=" + std::to_string(c.count));
      d.fs->moveFileOrFolder(SignedInDrive::uri("/root/f/index.new"), SignedInDrive::uri("/root/f/index"), true);
      d.server.control("/_control/fail?clear=1");
      // What a staged update that gave up would do: nothing is there to remove.
      d.fs->deleteFile(SignedInDrive::uri("/root/f/index.new"), true);
      ASSERT_EQ(titlesIn(d, f), (std::vector<std::string>{"index"}));
      EXPECT_EQ(readAll(d, "/root/f/index"), bytes);
    }
    storeBytes(d, "/root/f/index", "stored over", true);
    EXPECT_EQ(titlesIn(d, f), (std::vector<std::string>{"index"}));
    EXPECT_EQ(readAll(d, "/root/f/index"), "stored over");
  }
}

// A new file's POST, or a copy's, whose answer broke off after the service
// made the file is retried only when the folder does not hold it: never a
// second object of the name.
TEST(GoogleDriveRequests, ARetriedUploadOrCopyMakesNoSecondObject) {
  for (const char* mode : {"head-cut", "cut", "drop-after"}) {
    SCOPED_TRACE(mode);
    SignedInDrive d;
    skyvaulttest::TestClock clock;
    d.fs->createFolder(SignedInDrive::uri("/root/f"), 0);
    const std::string f = idOf(d, "f");
    d.server.control("/_control/fail?match=POST%20/upload/drive/v2/files&mode=" + std::string(mode));
    storeBytes(d, "/root/f/a", "a's bytes");
    EXPECT_EQ(titlesIn(d, f), (std::vector<std::string>{"a"}));
    EXPECT_EQ(count(d.server.requests(), "POST /upload/drive/v2/files"), 1);
    EXPECT_EQ(readAll(d, "/root/f/a"), "a's bytes");
    d.server.control("/_control/fail?match=~%5EPOST%20/drive/v2/files/.*/copy&mode=" + std::string(mode));
    d.fs->copyFile(SignedInDrive::uri("/root/f/a"), SignedInDrive::uri("/root/f/b"), false);
    EXPECT_EQ(titlesIn(d, f), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(count(d.server.requests(), "/copy"), 1);
    EXPECT_EQ(readAll(d, "/root/f/b"), "a's bytes");
  }
}

TEST(GoogleDriveRequests, EnsureFolderExistsWaitsOnceForANewParent) {
  SignedInDrive d;
  skyvaulttest::TestClock clock;
  // The second folder POST is answered as if its new parent were not yet visible.
  d.server.control("/_control/fail?match=POST%20/drive/v2/files&status=404&reason=notFound&skip=1");
  const basq::CTime start = clock.now();
  EXPECT_TRUE(d.fs->ensureFolderExists(SignedInDrive::uri("/root/x/y"), 0));
  EXPECT_GE((clock.now() - start).toMillis(), 5000);
  EXPECT_LT((clock.now() - start).toMillis(), 15000);
  EXPECT_TRUE(d.fs->folderExists(SignedInDrive::uri("/root/x/y")));
  EXPECT_EQ(count(d.server.requests(), "POST /drive/v2/files"), 3);
  // An existing folder: no POST.
  const size_t n = d.server.requestCount();
  EXPECT_FALSE(d.fs->ensureFolderExists(SignedInDrive::uri("/root/x/y"), 0));
  EXPECT_EQ(count(d.server.requests(n), "POST"), 0);
}

TEST(GoogleDriveRequests, StreamCreatesWritesAndReadsBack) {
  SignedInDrive d;
  d.fs->createFolder(SignedInDrive::uri("/root/f"), 0);
  const CURI file = SignedInDrive::uri("/root/f/s.bin");
  // Missing, read only: refused by the stream itself.
  size_t n = d.server.requestCount();
  int problem = 0;
  EXPECT_NE(errorText([&] { d.fs->createStream(file, basq::IIOStream::accessRead, basq::IIOStream::flagNone); }, &problem)
                .find("File does not exist."), std::string::npos);
  EXPECT_EQ(problem, 1);
  EXPECT_EQ(count(d.server.requests(n), "upload"), 0);
  P<basq::IIOStream> s = d.fs->createStream(file, basq::IIOStream::accessReadWrite, basq::IIOStream::flagNone);
  n = d.server.requestCount();
  s->write("0123456789", 10);
  s->flush();
  auto requests = d.server.requests(n);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0], "POST /upload/drive/v2/files?uploadType=multipart");
  const std::string id = idOf(d, "s.bin");
  EXPECT_EQ(dynamic_cast<skyvault::CGoogleDriveStream*>(s.get())->getFileID().toUTF8(), id);
  s->seek(0);
  char back[10];
  s->read(back, 10);
  EXPECT_EQ(std::string(back, 10), "0123456789");
  // The read went to the download host with the bearer.
  const auto log = d.server.log();
  EXPECT_EQ(log.back()["path"].asString(), "/download/" + id);
  EXPECT_EQ(log.back()["host"].asString().rfind("localhost:", 0), 0u);
  EXPECT_EQ(log.back()["auth"].asString(), "Bearer at-first");
  // Written again: a PUT of the whole file to the new ID.
  n = d.server.requestCount();
  s->seek(0);
  s->write("abcdefghijkl", 12);
  s->flush();
  requests = d.server.requests(n);
  EXPECT_EQ(count(requests, "PUT /upload/drive/v2/files/" + id + "?uploadType=media"), 1);
  EXPECT_EQ(count(requests, "POST"), 0);
  s->close();
  EXPECT_EQ(readAll(d, "/root/f/s.bin"), "abcdefghijkl");
  // Part of an existing file: problem 9, nothing sent.
  P<basq::IIOStream> part = d.fs->createStream(file, basq::IIOStream::accessReadWrite, basq::IIOStream::flagNone);
  n = d.server.requestCount();
  EXPECT_NE(errorText([&] {
              part->seek(3);
              part->write("XY", 2);
              part->flush();
            }, &problem).find("Server does not support patching existing files"), std::string::npos);
  EXPECT_EQ(problem, 9);
  EXPECT_EQ(count(d.server.requests(n), "upload"), 0);
  EXPECT_EQ(readAll(d, "/root/f/s.bin"), "abcdefghijkl");
}

TEST(GoogleDriveRequests, StreamFlagsCreateAndDeleteOnClose) {
  SignedInDrive d;
  d.fs->createFolder(SignedInDrive::uri("/root/f"), 0);
  P<basq::IIOStream> s = d.fs->createStream(SignedInDrive::uri("/root/f/empty"), basq::IIOStream::accessRead,
                                            basq::IIOStream::flagCreate);
  EXPECT_EQ(d.server.requests().back(), "POST /upload/drive/v2/files?uploadType=multipart");
  EXPECT_EQ(d.server.tree()[idOf(d, "empty")]["fileSize"].asString(), "0");
  s->close();
  P<basq::IIOStream> t = d.fs->createStream(SignedInDrive::uri("/root/f/empty"), basq::IIOStream::accessRead,
                                            basq::IIOStream::flagDeleteOnClose);
  t->close();
  EXPECT_EQ(idOf(d, "empty"), "");
  EXPECT_FALSE(d.fs->pathExists(SignedInDrive::uri("/root/f/empty")));
  d.fs->ensureFileExists(SignedInDrive::uri("/root/f/made"));
  EXPECT_TRUE(d.fs->fileExists(SignedInDrive::uri("/root/f/made")));
}

TEST(GoogleDriveRequests, ASourceOfOneBytePerReadUploads) {
  SignedInDrive d;
  d.fs->createFolder(SignedInDrive::uri("/root/f"), 0);
  const int64_t size = 70000;
  P<basq::IBackgroundOp> op =
      d.fs->backgroundStore(SignedInDrive::uri("/root/f/trickle"), size, new CPatternInStream(size, 1), false, nullptr);
  ASSERT_TRUE(op->waitFinished(60000));
  op->throwErrorIfFailed();
  const std::string back = readAll(d, "/root/f/trickle");
  ASSERT_EQ(int64_t(back.size()), size);
  for (int64_t i = 0; i < size; ++i)
    if (static_cast<unsigned char>(back[size_t(i)]) != CPatternInStream::at(i)) FAIL() << "byte " << i;
  // A new file above 2^31-1 bytes is refused before anything is read.
  P<CPatternInStream> huge = new CPatternInStream(int64_t(1) << 31, 1 << 20);
  P<basq::IBackgroundOp> big = d.fs->backgroundStore(SignedInDrive::uri("/root/f/huge"), int64_t(1) << 31, huge, false, nullptr);
  ASSERT_TRUE(big->waitFinished(60000));
  int problem = 0;
  errorText([&] { big->throwErrorIfFailed(); }, &problem);
  EXPECT_EQ(problem, 6);
  EXPECT_EQ(huge->getPosition(), 0);
  EXPECT_FALSE(d.fs->pathExists(SignedInDrive::uri("/root/f/huge")));
}

// A file above 4 GiB replaced by one PUT of the bytes as they come (the
// server keeps only their size and MD5).
TEST(GoogleDriveRequests, AFileOf4AndAHalfGiBIsRewrittenByPUT) {
  SignedInDrive d;
  d.fs->createFolder(SignedInDrive::uri("/root/f"), 0);
  storeBytes(d, "/root/f/big", "small at first");
  d.server.control("/_control/set?discard=1");
  const int64_t size = (int64_t(9) << 29) + 12345;
  P<CLongPatternInStream> source = new CLongPatternInStream(size);
  const size_t n = d.server.requestCount();
  P<basq::IBackgroundOp> op = d.fs->backgroundStore(SignedInDrive::uri("/root/f/big"), size, source, true, nullptr);
  ASSERT_TRUE(op->waitFinished(600000));
  op->throwErrorIfFailed();
  EXPECT_EQ(d.server.requests(n).back(), "PUT /upload/drive/v2/files/" + idOf(d, "big") + "?uploadType=media");
  const Json::Value meta = d.server.tree()[idOf(d, "big")];
  EXPECT_EQ(meta["fileSize"].asString(), std::to_string(size));
  EXPECT_EQ(meta["md5Checksum"].asString(), source->md5());
  EXPECT_EQ(d.fs->getFileInfo(SignedInDrive::uri("/root/f/big"), true)->getSize(), size);
}

TEST(GoogleDriveRequests, NoBearerGoesToADownloadURLElsewhere) {
  // API on "localhost", downloads trusted on "localhost": the server names 127.0.0.1.
  SignedInDrive d("127.0.0.1", "localhost");
  d.fs->createFolder(SignedInDrive::uri("/root/f"), 0);
  storeBytes(d, "/root/f/x", "secret bytes");
  int problem = 0;
  errorText([&] { readAll(d, "/root/f/x"); }, &problem);
  EXPECT_EQ(problem, 5);
  for (const Json::Value& r : d.server.log())
    if (r["path"].asString().rfind("/download/", 0) == 0) {
      EXPECT_TRUE(r["auth"].isNull()) << r["auth"].asString();
    }
}

TEST(GoogleDriveRequests, RetriesOnRateLimitsAndBackendErrors) {
  SignedInDrive d;
  skyvaulttest::TestClock clock;
  d.fs->createFolder(SignedInDrive::uri("/root/f"), 0);
  const std::string f = idOf(d, "f");
  struct Case {
    const char* fail;
    int attempts;
  };
  const Case cases[] = {
      {"status=429&reason=rateLimitExceeded", 2},
      {"status=403&reason=userRateLimitExceeded", 2},
      {"status=500&reason=backendError", 2},
      {"status=400&reason=backendError&count=2", 3},
      {"mode=drop", 2},
      {"mode=cut", 2},
      {"mode=slow", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail);
    d.server.control(std::string("/_control/fail?match=GET%20/drive/v2/files/") + f + "&" + c.fail);
    const size_t n = d.server.requestCount();
    EXPECT_TRUE(d.fs->folderExists(SignedInDrive::uri("/root/f")));
    EXPECT_EQ(count(d.server.requests(n), "GET /drive/v2/files/" + f), c.attempts);
  }
  // A listing page cut mid-body is asked again.
  d.server.create(f, "x", false, "x");
  d.server.control("/_control/fail?match=GET%20/drive/v2/files%3F&mode=cut");
  const size_t n = d.server.requestCount();
  P<basq::IFolderContentsIterator> it = d.fs->getFolderContents(SignedInDrive::uri("/root/f"));
  ASSERT_TRUE(it->nextItem());
  EXPECT_EQ(it->getItemName().toUTF8(), "x");
  EXPECT_EQ(count(d.server.requests(n), "GET /drive/v2/files?"), 2);
  // A retried upload sends its whole body again.
  d.server.control("/_control/fail?match=POST%20/upload/&status=500&reason=backendError");
  storeBytes(d, "/root/f/retried", "all of the body");
  EXPECT_EQ(readAll(d, "/root/f/retried"), "all of the body");
  // So is a read whose download fails, on the thread that reads.
  d.server.control("/_control/fail?match=GET%20/download/&status=500&reason=backendError");
  const size_t r = d.server.requestCount();
  EXPECT_EQ(readAll(d, "/root/f/retried"), "all of the body");
  EXPECT_EQ(count(d.server.requests(r), "GET /download/"), 2);
  // A failure that does not pass: the operation ends with the mapped problem.
  d.server.control("/_control/fail?match=GET%20/drive/v2/files/" + f + "&status=503&reason=backendError&count=1000");
  int problem = 0;
  errorText([&] { d.fs->folderExists(SignedInDrive::uri("/root/f")); }, &problem);
  EXPECT_EQ(problem, 8);
  // quickCheckFolderAccessible does not wait.
  const size_t m = d.server.requestCount();
  errorText([&] { d.fs->quickCheckFolderAccessible(SignedInDrive::uri("/root/f")); }, &problem);
  EXPECT_EQ(count(d.server.requests(m), "GET /drive/v2/files/" + f), 1);
}

TEST(GoogleDriveRequests, ATokenExpiringMidRunIsRefreshedThroughTheProxy) {
  SignedInDrive d;
  d.fs->createFolder(SignedInDrive::uri("/root/f"), 0);
  storeBytes(d, "/root/f/a", "a");
  d.server.control("/_control/token?expire=at-first");
  storeBytes(d, "/root/f/b", "b");
  EXPECT_TRUE(d.fs->fileExists(SignedInDrive::uri("/root/f/a")));
  basq::CProps login;
  ASSERT_TRUE(d.logins->getLoginInfo(SignedInDrive::uri("/root"), login));
  std::string fresh = login.get("accessToken").toUTF8();
  EXPECT_NE(fresh, "at-first");
  EXPECT_EQ(login.get("refreshToken").toUTF8(), "rt-first");
  const auto log = d.server.log();
  int old = 0, renewed = 0;
  for (const Json::Value& r : log) {
    old += r["auth"].asString() == "Bearer at-first";
    renewed += r["auth"].asString() == "Bearer " + fresh;
  }
  EXPECT_GT(old, 0);
  EXPECT_GT(renewed, 0);
  // A download that meets the expired token is sent again with the new one.
  {
    P<basq::IIOStream> open = d.fs->createStream(SignedInDrive::uri("/root/f/a"), basq::IIOStream::accessRead,
                                                 basq::IIOStream::flagNone);
    d.server.control("/_control/token?expire=" + fresh);
    unsigned char byte = 0;
    open->read(&byte, 1);
    EXPECT_EQ(byte, 'a');
    ASSERT_TRUE(d.logins->getLoginInfo(SignedInDrive::uri("/root"), login));
    EXPECT_NE(login.get("accessToken").toUTF8(), fresh);
    // Also when the 401's body comes in pieces, the first too short to name
    // its reason.
    const std::string second = login.get("accessToken").toUTF8();
    d.server.control("/_control/token?expire=" + second);
    d.server.control("/_control/fail?match=GET%20/download/&mode=slow");
    open->seek(0);
    byte = 0;
    open->read(&byte, 1);
    EXPECT_EQ(byte, 'a');
    ASSERT_TRUE(d.logins->getLoginInfo(SignedInDrive::uri("/root"), login));
    EXPECT_NE(login.get("accessToken").toUTF8(), second);
    fresh = login.get("accessToken").toUTF8();
  }
  // Refused when the refresh token is no longer known.
  d.server.control("/_control/token?expire=" + fresh);
  d.logins->setLoginInfo(basq::CURISelector::fromURI(CURI("googledrive://ann@drive/"), true),
                         basq::CProps{{"accessToken", String(fresh)}, {"refreshToken", String("rt-unknown")}});
  int problem = 0;
  errorText([&] { d.fs->getFolderContents(SignedInDrive::uri("/root/f")); }, &problem);
  EXPECT_EQ(problem, 10);
}
