// The file-copy storage: its parameters (decoded by python), the zipper and
// the storer, stored files and archives checked by unzip, 7z and python's
// zipfile, folder listings with their timelines, and moves.

#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "archiva/Zip.h"
#include "basq/Error.h"
#include "basq/LocalFileSystem.h"
#include "basq/StreamAdapters.h"
#include "strx/FileCopyStorage.h"
#include "strx/FileCopyStorer.h"
#include "strx/FileCopyZipper.h"
#include "strxtest/ForwardingFileSystem.h"
#include "strxtest/MemoryFileSystem.h"
#include "strxtest/MemoryUse.h"
#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"

namespace strx {
namespace {

using basq::CTime;
using basq::CTimeSpan;
using basq::CURI;
using basq::P;
using basq::String;
using strxtest::mustRunTool;
using strxtest::runTool;
using strxtest::shellQuote;

// The tests build host paths from the temporary folder, while the storage takes URIs, so each path
// goes through fromHostPath first.
CURI uriOf(const std::string& host) { return CURI(basq::fromHostPath(host), false); }
// This is a bare pointer with no reference taken for the caller, so the tests rely on the default
// file system staying alive while they use it.
basq::IFileSystem* localFS() { return basq::CFileSystem::getDefault().get(); }

// Writing leaves the position at the end of the buffer. The seek back to 0 is what lets a consumer
// read the bytes; without it the stream would look empty from the start. An empty string gives a
// valid stream that ends at once.
P<basq::CBufferStream> bytesStream(const std::string& bytes) {
  P<basq::CBufferStream> s = new basq::CBufferStream();
  s->write(bytes.data(), static_cast<int64_t>(bytes.size()));
  s->seek(0);
  return s;
}

// A result of 0 ends the loop, so short reads are fine and are simply appended. With this buffer,
// 200000 bytes take at least four reads.
std::string readAll(basq::IInStream* in) {
  std::string out;
  char buf[65536];
  while (int64_t n = in->readLax(buf, sizeof buf)) out.append(buf, static_cast<size_t>(n));
  return out;
}

// A Python script decodes the file, so its layout is checked by something other than the C++ code
// that wrote it. The script's path is relative, so the tests must be started in the directory that
// holds "chests". Text that does not parse is reported as a failure, but the function still
// returns and the caller's checks run on.
Json::Value decodeParams(const std::string& host) {
  const std::string out = mustRunTool("python3 chests/tests/file_copy_params.py " + shellQuote(host));
  Json::Value v;
  std::string errors;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  EXPECT_TRUE(reader->parse(out.data(), out.data() + out.size(), &v, &errors)) << errors;
  return v;
}

CStoragePath sp(const char* text) { return CStoragePath::fromNormalizedText(String(text)); }

// The assertion leaves only this helper, not the calling test. getResult is called for its side
// effect: it throws the error of a failed operation, so a failed store ends the test instead of
// passing unnoticed.
void run(const P<IOperation>& op) {
  ASSERT_TRUE(op->waitFinished(-1));
  op->getResult();
}

// Stores bytes at path the way the file backuper does: to a staging name,
// then moved into place.
void storeFile(CFileCopyStorage& storage, const CStoragePath& path, const std::string& bytes) {
  // The staging path is computed once and used by both steps, so the move finds exactly what the
  // upload wrote.
  const CStoragePath staging = storage.getStagingPath(path);
  P<basq::CBufferStream> source = bytesStream(bytes);
  // The second argument is the final name, not the staging name. In a ZIP storage it becomes the
  // name of the archive's entry, which must already be right because the move renames only the
  // archive. run waits for the end, so the local source stream outlives the upload.
  run(storage.beginUploadFile(staging, path.getName(), source.get(), static_cast<int64_t>(bytes.size())));
  run(storage.beginMoveFile(staging, path, IFileCopyStorage::MoveFlagShortNameWorkaround));
}

// Stores "A.txt", then "a.txt" as the file backuper would; the final move's
// operation.
P<IOperation> storeUnderAnotherCase(CFileCopyStorage& storage) {
  // The first file goes through upload and move completely, so "/A.txt" is in place before the
  // name in the other case is tried.
  storeFile(storage, sp("/A.txt"), "first");
  const CStoragePath staging = storage.getStagingPath(sp("/a.txt"));
  P<basq::CBufferStream> source = bytesStream("second");
  // Only the upload is waited for here. It must succeed, because the staging name does not collide
  // with anything; 6 is the length of "second".
  run(storage.beginUploadFile(staging, u"a.txt", source.get(), 6));
  // The move is returned without waiting or reading its result, so that the caller can check how
  // it fails.
  return storage.beginMoveFile(staging, sp("/a.txt"), IFileCopyStorage::MoveFlagShortNameWorkaround);
}

P<IFileCopyStorage::CFolderContentsAndTimeline> listFolder(CFileCopyStorage& storage, const CStoragePath& path,
                                                           bool create = false,
                                                           const basq::TSet<String>& finished = {}) {
  // getResult throws when the listing failed, so this helper suits only folders that exist or are
  // to be created. The check for a missing folder starts the operation itself.
  P<IOperation> op = storage.beginGetFolderContentsAndTimeline(path, create, finished);
  EXPECT_TRUE(op->waitFinished(-1));
  return basq::castTo<IFileCopyStorage::CFolderContentsAndTimeline>(op->getResult());
}

// ---- parameters ----

TEST(FileCopyStorageParamsTest, NewAndLegacyFoldersAsPythonReadsThem) {
  strxtest::TempDir dir;
  // One call must leave two readable parameter files, the main one and a copy under "fallback".
  // The loop below decodes both and expects the same values from each.
  CFileCopyStorage::ensureStorageFolderInitialized(localFS(), uriOf(dir / "zip"), backupFormatFileZIP, true, false);
  for (const char* file : {"zip/params", "zip/fallback/params"}) {
    const Json::Value p = decodeParams(dir / file);
    EXPECT_EQ(p["version"].asInt(), 0);
    EXPECT_EQ(p["maxNameLength"].asInt(), 247);
    EXPECT_EQ(p["charsToEscape"].asString(), "");
    EXPECT_TRUE(p["zipWrapped"].asBool());
    EXPECT_TRUE(p["compress"].asBool());
    EXPECT_FALSE(p["encrypt"].asBool());
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir / "zip/dataz"));
  EXPECT_TRUE(std::filesystem::is_empty(dir / "zip/dataz"));

  // A plain tree made before the parameters file gets the legacy ones.
  std::filesystem::create_directories(dir / "old/data");
  CFileCopyStorage::ensureStorageFolderInitialized(localFS(), uriOf(dir / "old"), backupFormatFileCopy, false, false);
  const Json::Value legacy = decodeParams(dir / "old/params");
  std::string expected;
  // This adds the codes 1 to 31 without 9, the tab, which makes 30 control characters. The ten
  // printable ones added next bring the set to 40. The comparison is of whole strings, so the
  // order counts as well as the content.
  for (char c = 1; c < 32; ++c)
    if (c != 9) expected += c;
  expected += "*/:<>?\\|\"'";
  EXPECT_EQ(legacy["charsToEscape"].asString(), expected);
  EXPECT_EQ(legacy["maxNameLength"].asInt(), 247);
  EXPECT_EQ(strxtest::readFile(dir / "old/params"), strxtest::readFile(dir / "old/fallback/params"));

  // Other choices for an existing storage are refused, naming both sides.
  try {
    // The folder was made with compression and without encryption, and this call asks for the
    // reverse. Both choices differ, so the error has to report the current compression as "true"
    // and the new encryption as "true".
    CFileCopyStorage::ensureStorageFolderInitialized(localFS(), uriOf(dir / "zip"), backupFormatFileZIP, false, true);
    ADD_FAILURE() << "changed choices accepted";
  } catch (const basq::CInvalidArgError& e) {
    EXPECT_EQ(e.getMessage(), u"File copy storage parameters file exists and it does not match the specified parameters.");
    std::vector<String> keys;
    // Only the property names are gathered here. The loop below requires each expected name to be
    // present but accepts further ones.
    for (const auto& [k, v] : e.getProps()) keys.push_back(k);
    for (const char* k : {"backupFolderURI", "currZipWrap", "newZipWrap", "currZIPCompress", "newZIPCompress",
                          "currZIPEncrypt", "newZIPEncrypt"})
      EXPECT_NE(std::find(keys.begin(), keys.end(), String(k)), keys.end()) << k;
    EXPECT_EQ(e.getProp(u"newZIPEncrypt"), u"true");
    EXPECT_EQ(e.getProp(u"currZIPCompress"), u"true");
  }
  // Compression for the plain format fails before anything is made.
  EXPECT_THROW(CFileCopyStorage::ensureStorageFolderInitialized(localFS(), uriOf(dir / "never"), backupFormatFileCopy,
                                                                true, false),
               basq::CInvalidArgError);
  // The arguments are checked before the disk is touched, so a refused call leaves no half-made
  // storage folder behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "never"));
  // A version the reader does not know, after two attempts.
  std::filesystem::create_directories(dir / "v1");
  // The explicit length of 4 is needed because the text contains zero bytes; built from the
  // literal alone, the string would end after its first byte. The four bytes are read with the
  // lowest first, which gives version 1.
  strxtest::writeFile(dir / "v1/params", std::string("\x01\0\0\0", 4));
  try {
    CFileCopyStorageParams::loadWithoutLegacyFallback(localFS(), uriOf(dir / "v1"));
    ADD_FAILURE() << "version 1 accepted";
  } catch (const basq::CError& e) {
    EXPECT_EQ(e.getMessage(), u"Unsupported version in file copy params file: 1");
  }
}

TEST(FileCopyStorageParamsTest, ALostParamsFileKeepsTheStoragesNaming) {
  strxtest::TempDir dir;
  CFileCopyStorage::ensureStorageFolderInitialized(localFS(), uriOf(dir / "s"), backupFormatFileCopy, false, false);
  // These bytes are the reference for the rest of the test: each repaired or newly made file must
  // match them exactly, not merely decode to the same values.
  const std::string original = strxtest::readFile(dir / "s/params");
  std::filesystem::remove(dir / "s/params");
  // The storage still escapes nothing: the copy in "fallback" holds.
  P<CFileCopyStorage> storage = new CFileCopyStorage(localFS(), uriOf(dir / "s"), uriOf(dir.str()),
                                                     backupFormatFileCopy, false, String(), nullptr);
  // The question mark tells the two rule sets apart. Under the legacy parameters it would be
  // escaped, so an unchanged name proves that the values came from the copy and not from the
  // legacy fallback.
  EXPECT_EQ(storage->getNameManager()->getNewestRevisionDestName(u"what?.txt"), u"what?.txt");
  EXPECT_EQ(strxtest::readFile(dir / "s/fallback/params"), original);
  // Constructing the storage needed only the copy. This call is the one expected to put the main
  // file back, byte for byte.
  CFileCopyStorage::ensureStorageFolderInitialized(localFS(), uriOf(dir / "s"), backupFormatFileCopy, false, false);
  EXPECT_EQ(strxtest::readFile(dir / "s/params"), original);
  EXPECT_EQ(decodeParams(dir / "s/params")["charsToEscape"].asString(), "");
  // Cut by a kill while a run rewrote it: the copy holds, and the next start
  // writes it whole again.
  strxtest::writeFile(dir / "s/params", original.substr(0, 2));
  // Two bytes are left, fewer than the version number takes. The loader has to treat such a file
  // like a missing one and go to the copy, even in the variant that knows no legacy values.
  EXPECT_EQ(CFileCopyStorageParams::loadWithoutLegacyFallback(localFS(), uriOf(dir / "s"))->getCharsToEscape(), u"");
  CFileCopyStorage::ensureStorageFolderInitialized(localFS(), uriOf(dir / "s"), backupFormatFileCopy, false, false);
  EXPECT_EQ(strxtest::readFile(dir / "s/params"), original);
  // Cut at the first start, before any data folder: made anew.
  std::filesystem::create_directories(dir / "first");
  strxtest::writeFile(dir / "first/params", "");
  CFileCopyStorage::ensureStorageFolderInitialized(localFS(), uriOf(dir / "first"), backupFormatFileCopy, false, false);
  // Here there is no copy to restore from, so the content is produced afresh. It equals the first
  // storage's file because both were made with the same choices.
  EXPECT_EQ(strxtest::readFile(dir / "first/params"), original);
  // Both gone: a legacy tree.
  std::filesystem::remove(dir / "s/params");
  std::filesystem::remove(dir / "s/fallback/params");
  // The maximum length is 247 for both legacy and new parameters, so it proves little alone. The
  // set of characters to escape, empty for a new storage, is what shows that the legacy values
  // were used.
  EXPECT_EQ(CFileCopyStorageParams::loadWithLegacyFallback(localFS(), uriOf(dir / "s"))->getMaxNameLength(), 247);
  EXPECT_FALSE(CFileCopyStorageParams::loadWithLegacyFallback(localFS(), uriOf(dir / "s"))->getCharsToEscape().empty());
}

TEST(FileCopyStorageParamsTest, FreeSpaceAndPasswordsOfSecretsFolders) {
  strxtest::TempDir dir;
  EXPECT_TRUE(CFileCopyStorage::hasReasonableFreeSpace(localFS(), uriOf(dir.str())));
  // A folder without a stored password gives an empty string, not an error.
  EXPECT_EQ(CFileCopyStorage::loadEncryptPasswordFromSecretsFolder(basq::fromHostPath(dir.str())), String());
}

// ---- zipper and storer ----

class CRecordingListener : public basq::CBase, public virtual basq::IDoneListener {
 public:
  // The listener keeps bare pointers to the log and its mutex, so both must outlive it. Several
  // listeners share one log, which is how the tests see the order in which jobs finished.
  CRecordingListener(std::vector<std::string>* log, std::mutex* mutex, std::string tag)
      : m_log(log), m_mutex(mutex), m_tag(std::move(tag)) {}
  void onDone(const basq::CError* error) override {
    // The entry is written before the signal is set, and both happen under the lock. A test that
    // wakes from done therefore finds this listener's entry already in the log.
    std::lock_guard<std::mutex> lock(*m_mutex);
    m_log->push_back(m_tag + ":" + (error ? error->getMessage().toUTF8() : std::string("ok")));
    done.set();
  }
  basq::CSignal done;

 private:
  std::vector<std::string>* m_log;
  std::mutex* m_mutex;
  std::string m_tag;
};

// Hands out one chunk, then waits until released.
class CBlockingSource : public basq::CInStreamBase {
 public:
  // The first call announces itself, waits, then fills the whole buffer; the second returns 0 and
  // ends the stream. The order of the two signals matters: if it waited before setting reading,
  // the test would wait for reading while this waited for released, and neither would go on.
  int64_t readLax(void* buffer, int64_t count) override {
    if (m_pos > 0) return 0;
    reading.set();
    released.wait();
    std::memset(buffer, 'b', static_cast<size_t>(count));
    m_pos = count;
    return count;
  }
  bool isEndOfStream() override { return m_pos > 0; }
  int64_t getLength() override { return -1; }
  int64_t getPosition() override { return m_pos; }
  CURI getURI() override { return CURI(); }
  void seek(int64_t) override {}
  void close() override {}
  basq::CSignal reading, released;

 private:
  int64_t m_pos = 0;
};

// Gives some bytes, then fails as a damaged disk does.
class CFailingSource : public basq::CInStreamBase {
 public:
  // The first read succeeds and the failure comes only on the second, so the consumer has already
  // accepted data when the error arrives. That is the case in which a partly written archive must
  // be cleaned up.
  int64_t readLax(void* buffer, int64_t count) override {
    if (m_pos > 0) throw basq::CFileSystemError(basq::CFileSystemError::Problem(7), "Injected read failure");
    std::memset(buffer, 'f', static_cast<size_t>(count));
    m_pos = count;
    return count;
  }
  // The end is not reported, so a consumer that checks this first still goes on to the read that
  // throws.
  bool isEndOfStream() override { return false; }
  int64_t getLength() override { return -1; }
  int64_t getPosition() override { return m_pos; }
  CURI getURI() override { return CURI(); }
  void seek(int64_t) override {}
  void close() override {}

 private:
  int64_t m_pos = 0;
};

// One zipper takes all the jobs and works through them in the order they were added. The shared
// log therefore has a predictable order, and the positions checked below depend on it.
TEST(FileCopyZipperTest, OrderEmptySourcesAbortAndRefusal) {
  strxtest::TempDir dir;
  std::vector<std::string> log;
  std::mutex mutex;
  {
    P<CFileCopyZipper> zipper = new CFileCopyZipper();
    std::vector<P<CRecordingListener>> listeners;
    std::vector<P<basq::CBufferStream>> sources;
    for (int i = 0; i < 8; ++i) {
      // Job 0 gets an empty source; the others get 1000 times their index in bytes of their own
      // digit. Job 3, for example, holds 3000 times '3', which unzip must give back below.
      sources.push_back(bytesStream(i == 0 ? std::string() : std::string(1000 * i, char('0' + i))));
      listeners.push_back(new CRecordingListener(&log, &mutex, "job" + std::to_string(i)));
      zipper->addZipJob(localFS(), uriOf(dir / ("j" + std::to_string(i) + ".zip")), sources.back().get(),
                        u"e" + basq::toString(i), i % 2 == 0, String(), listeners.back().get());
    }
    // A job whose archive cannot be made reports it, and the next one runs.
    P<CRecordingListener> bad = new CRecordingListener(&log, &mutex, "bad");
    P<CRecordingListener> after = new CRecordingListener(&log, &mutex, "after");
    P<basq::CBufferStream> s1 = bytesStream("x"), s2 = bytesStream("y");
    // The folder "missing/folder" does not exist, so this job fails when its archive is created.
    // The error must reach the listener and must not stop the queue.
    zipper->addZipJob(localFS(), uriOf(dir / "missing/folder/x.zip"), s1.get(), u"x", false, String(), bad.get());
    // A source that fails midway leaves no archive, not an empty one.
    P<CRecordingListener> failing = new CRecordingListener(&log, &mutex, "failing");
    P<CFailingSource> broken = new CFailingSource();
    zipper->addZipJob(localFS(), uriOf(dir / "failing.zip"), broken.get(), u"f", true, String(), failing.get());
    zipper->addZipJob(localFS(), uriOf(dir / "after.zip"), s2.get(), u"y", false, String(), after.get());
    // Waiting for the last job is enough, because jobs run in order and the earlier ones have then
    // reported too. The zipper is released at the end of this block, before the log is read
    // without its mutex.
    ASSERT_TRUE(after->done.wait(CTimeSpan::fromSeconds(120)));
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "failing.zip"));
  // The entries are eight numbered jobs, then "bad", "failing" and "after", which makes 11, with
  // "failing" at index 9.
  ASSERT_EQ(log.size(), 11u);
  EXPECT_EQ(log[9].rfind("failing:", 0), 0u) << log[9];
  EXPECT_NE(log[9].find("Injected read failure"), std::string::npos) << log[9];
  // Removing the entry just checked moves "after" from index 10 to 9, where the last check expects
  // it.
  log.erase(log.begin() + 9);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(log[static_cast<size_t>(i)], "job" + std::to_string(i) + ":ok");
  EXPECT_TRUE(log[8].starts_with("bad:")) << log[8];
  EXPECT_NE(log[8], "bad:ok");
  EXPECT_EQ(log[9], "after:ok");
  EXPECT_EQ(runTool("unzip -tq " + shellQuote(dir / "j0.zip") + " >&2").exitCode, 0);
  EXPECT_EQ(mustRunTool("unzip -p " + shellQuote(dir / "j3.zip")), std::string(3000, '3'));

  // Destroyed with three jobs queued: the running one is cut short, the
  // others never start, in queue order; later jobs are refused at once.
  log.clear();
  P<CFileCopyZipper> zipper = new CFileCopyZipper();
  P<CBlockingSource> blocking = new CBlockingSource();
  std::vector<P<CRecordingListener>> three;
  std::vector<P<basq::CBufferStream>> sources;
  for (int i = 0; i < 3; ++i) {
    three.push_back(new CRecordingListener(&log, &mutex, "q" + std::to_string(i)));
    sources.push_back(bytesStream("z"));
    // Only the first job reads from the blocking source. While it waits there, the other two stay
    // queued, so the abort meets one running job and two that have not started.
    zipper->addZipJob(localFS(), uriOf(dir / ("q" + std::to_string(i) + ".zip")),
                      i == 0 ? static_cast<basq::IInStream*>(blocking.get()) : sources.back().get(), u"q", false,
                      String(), three.back().get());
  }
  // The abort must not begin before the first job has started reading. Otherwise that job could be
  // refused like the queued ones and report the message for a job that cannot be started.
  ASSERT_TRUE(blocking->reading.wait(CTimeSpan::fromSeconds(120)));
  // The abort runs in its own thread because the running job cannot leave its read until released
  // is set further down. If the call waited for that job here, this thread would not get to
  // release it.
  std::thread stopper([&] { zipper->abortAndDisable(); });
  // Wait until new jobs are refused: then the abort is under way.
  P<CRecordingListener> probe = new CRecordingListener(&log, &mutex, "probe");
  // A probe added before the abort takes effect is merely queued behind the blocked job, so its
  // listener stays unset. Once the abort is in force the listener is told at once. The number of
  // probes thus depends on timing.
  for (;;) {
    P<basq::CBufferStream> s = bytesStream("p");
    zipper->addZipJob(localFS(), uriOf(dir / "probe.zip"), s.get(), u"p", false, String(), probe.get());
    if (probe->done.isSet()) break;
    std::this_thread::yield();
  }
  // Releasing the source only after the abort is known to be in force matters: released earlier,
  // the first job could finish normally and log "ok".
  blocking->released.set();
  stopper.join();
  // The stopper has ended and this reference is dropped before the log is read, since the reads
  // below do not take the mutex.
  zipper = nullptr;
  std::vector<std::string> real;
  // The probes are left out here because their number varies from run to run. What remains must be
  // exactly the three real jobs in queue order.
  for (const std::string& l : log)
    if (!l.starts_with("probe")) real.push_back(l);
  ASSERT_EQ(real.size(), 3u);
  // The messages tell the two cases apart: the job that was running was aborted, while the two
  // behind it could not be started.
  EXPECT_EQ(real[0], "q0:ZIP job aborted because CFileCopyZipper has been aborted.");
  EXPECT_EQ(real[1], "q1:ZIP job cannot be started because CFileCopyZipper has already been aborted.");
  EXPECT_EQ(real[2], "q2:ZIP job cannot be started because CFileCopyZipper has already been aborted.");
  // Probes that had been queued and the one refused at once must all carry the same message.
  for (const std::string& l : log) {
    if (l.starts_with("probe")) {
      EXPECT_EQ(l, "probe:ZIP job cannot be started because CFileCopyZipper has already been aborted.");
    }
  }
}

TEST(FileCopyStorerTest, PlainLocalZipAndRemoteZip) {
  strxtest::TempDir dir;
  const std::string bytes(300000, 's');
  // Plain: one store, no temporary file.
  {
    // With no zipper the storer takes the plain path. The temporary folder it is given is not
    // created by this test, so a plain store must get by without it.
    P<basq::CBufferStream> src = bytesStream(bytes);
    P<CFileCopyStorer> storer = new CFileCopyStorer(localFS(), uriOf(dir / "plain.txt"), src.get(), u"plain.txt",
                                                    static_cast<int64_t>(bytes.size()), nullptr, false, String(),
                                                    uriOf(dir / "tmp"));
    storer->start();
    ASSERT_TRUE(storer->waitFinished(-1));
    storer->throwErrorIfFailed();
    EXPECT_EQ(strxtest::readFile(dir / "plain.txt"), bytes);
    // A late done call only logs.
    storer->onDone(nullptr);
    EXPECT_TRUE(storer->hasFinished());
  }
  // Remote: zipped into the temporary folder, uploaded, the temporary file
  // deleted; the storer does not keep the zipper.
  P<strxtest::CMemoryFileSystem> memory = new strxtest::CMemoryFileSystem();
  // The in-memory file system with https addresses plays the remote side: the archive is first
  // built in one folder and then uploaded to the other, so both must exist before the storer
  // starts.
  memory->createFolder(CURI("https://host/store"), 0777);
  memory->createFolder(CURI("https://host/tmp"), 0777);
  P<CFileCopyZipper> zipper = new CFileCopyZipper();
  P<basq::CBufferStream> src = bytesStream(bytes);
  P<CFileCopyStorer> storer = new CFileCopyStorer(memory.get(), CURI("https://host/store/a.txt.zip"), src.get(),
                                                  u"a.txt", -1, zipper.get(), true, u"pw", CURI("https://host/tmp"));
  storer->start();
  // The count is checked right after the start, before any wait. The test's own pointer accounts
  // for the single reference.
  EXPECT_EQ(zipper->getRefCount(), 1);
  ASSERT_TRUE(storer->waitFinished(-1));
  storer->throwErrorIfFailed();
  EXPECT_TRUE(memory->isFolderEmpty(CURI("https://host/tmp")));
  // Reading the archive back with the same password checks the whole path at once: entry name,
  // encryption and the 300000 bytes of content.
  P<archiva::CZipReader> reader = new archiva::CZipReader(memory.get(), CURI("https://host/store/a.txt.zip"), u"pw");
  ASSERT_TRUE(reader->nextFile());
  EXPECT_EQ(reader->getCurrentFileRelativeURI().getPath(), u"a.txt");
  EXPECT_EQ(readAll(reader->openCurrentFileStream().get()), bytes);
  // A failing upload still removes the temporary file.
  memory->setDenied(CURI("https://host/store/denied"));
  P<basq::CBufferStream> src2 = bytesStream("x");
  P<CFileCopyStorer> failing = new CFileCopyStorer(memory.get(), CURI("https://host/store/denied/b.zip"), src2.get(),
                                                   u"b", -1, zipper.get(), false, String(), CURI("https://host/tmp"));
  // The zipper is reused for a second job. The temporary folder is still writable, so the archive
  // can be built there; it is the upload into the denied folder that fails.
  failing->start();
  ASSERT_TRUE(failing->waitFinished(-1));
  EXPECT_THROW(failing->throwErrorIfFailed(), basq::CError);
  EXPECT_TRUE(memory->isFolderEmpty(CURI("https://host/tmp")));

  try {
    // Compression is requested without a zipper, which the constructor refuses. The source was
    // already read to its end above, which does not matter because nothing gets as far as reading
    // it.
    CFileCopyStorer(localFS(), uriOf(dir / "x"), src.get(), u"x", 1, nullptr, true, String(), uriOf(dir.str()));
    ADD_FAILURE() << "no zipper accepted";
  } catch (const basq::CInvalidArgError& e) {
    EXPECT_EQ(e.getProp(u"compress"), u"true");
    EXPECT_EQ(e.getProp(u"encryptPasswordGiven"), u"false");
  }
}

// ---- the storage ----

class FileCopyStorageTest : public ::testing::Test {
 protected:
  // Parameters are written and the storage constructed from the same format, compression and
  // password, so the constructor's check for a mismatch passes. Encryption follows from the
  // password: an empty one means none.
  P<CFileCopyStorage> open(const char* name, BackupFormat format, bool compress = false,
                           const String& password = String()) {
    CFileCopyStorage::ensureStorageFolderInitialized(localFS(), uriOf(dir / name), format, compress,
                                                     !password.empty());
    return new CFileCopyStorage(localFS(), uriOf(dir / name), uriOf(dir / "tmp"), format, compress, password,
                                nullptr);
  }
  // The storages are locals of the test bodies, so they are released before this member is
  // destroyed.
  strxtest::TempDir dir;
};

TEST_F(FileCopyStorageTest, PathsMapIntoTheDataFolder) {
  P<CFileCopyStorage> zip = open("z", backupFormatFileZIP);
  P<CFileCopyStorage> plain = open("p", backupFormatFileCopy);
  // The flag says whether the path names a file. Only files get the ".zip" ending: "/a/b.txt"
  // becomes "dataz/a/b.txt.zip", while the folder "/a" stays as it is. The root gets no ending
  // even when the flag is true.
  EXPECT_EQ(zip->toRealURI(sp("/a/b.txt"), true), uriOf(dir / "z/dataz/a/b.txt.zip"));
  EXPECT_EQ(zip->toRealURI(sp("/a"), false), uriOf(dir / "z/dataz/a"));
  EXPECT_EQ(zip->toRealURI(sp("/"), true), uriOf(dir / "z/dataz"));
  EXPECT_EQ(plain->toRealURI(sp("/a/b.txt"), true), uriOf(dir / "p/data/a/b.txt"));
  // The listed size of a ZIP is that of the archive, so it says nothing certain about the source's
  // size.
  EXPECT_FALSE(zip->getStorageFileSizeEqualsSourceFileSize());
  EXPECT_TRUE(plain->getStorageFileSizeEqualsSourceFileSize());
  zip->createFolder(sp("/a"));
  EXPECT_TRUE(zip->folderExists(sp("/a")));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "z/dataz/a"));
  EXPECT_EQ(strxtest::readFile(dir / "z/__storageProperties__").empty(), false);
  // Plan file: none yet.
  P<IOperation> download = plain->beginDownloadPlanFile();
  EXPECT_TRUE(download->waitFinished(-1));
  // A missing plan file is no error: the operation succeeds and its result is null, which callers
  // must check before they use it.
  EXPECT_FALSE(download->getResult());
  const unsigned char plan[] = "<backup-plan/>";
  // 14 is the length of the text without the zero that ends the array, so the buffer downloaded
  // below must have exactly 14 bytes.
  run(plain->beginUploadPlanFile(plan, 14));
  P<IOperation> again = plain->beginDownloadPlanFile();
  ASSERT_TRUE(again->waitFinished(-1));
  EXPECT_EQ(basq::castTo<basq::TBuffer<unsigned char>>(again->getResult())->size(), 14u);
  // An unset time touches nothing.
  storeFile(*plain, sp("/t.txt"), "t");
  // The time is noted first so that the call with an unset time can be shown to change nothing.
  // The second call then sets a real time and expects it back to the microsecond.
  const auto before = std::filesystem::last_write_time(dir / "p/data/t.txt");
  plain->updateModifiedTimeIfSupported(sp("/t.txt"), CTime());
  EXPECT_EQ(std::filesystem::last_write_time(dir / "p/data/t.txt"), before);
  plain->updateModifiedTimeIfSupported(sp("/t.txt"), CTime::fromMicros(1700000000000000));
  EXPECT_EQ(localFS()->getFileInfo(uriOf(dir / "p/data/t.txt"), false)->getDataModifiedTime(),
            CTime::fromMicros(1700000000000000));
  // A folder that still holds items stays, without an error.
  plain->deleteFolderIfEmpty(sp("/"));
  EXPECT_TRUE(std::filesystem::exists(dir / "p/data/t.txt"));
}

TEST_F(FileCopyStorageTest, LinksInTheTreeAreNeverFollowed) {
  P<CFileCopyStorage> plain = open("p", backupFormatFileCopy);
  P<CFileCopyStorage> zip = open("z", backupFormatFileZIP);
  strxtest::writeFile(dir / "outside.txt", "outside");
  std::filesystem::create_symlink(dir / "outside.txt", dir / "p/data/link.txt");
  // The link carries the ".zip" ending because the storage looks for "/link.txt" under that name.
  // Without it the open would fail merely because nothing is there, and the link would go
  // untested.
  std::filesystem::create_symlink(dir / "outside.txt", dir / "z/dataz/link.txt.zip");
  EXPECT_THROW(plain->openFileInStream(sp("/link.txt")), basq::CError);
  EXPECT_THROW(zip->openFileInStream(sp("/link.txt")), basq::CError);
  // A zip job onto the link fails instead of writing the outside file.
  P<basq::CBufferStream> source = bytesStream("new");
  // Starting the upload does not throw; the refusal arrives through the operation. That is why the
  // test waits first and then expects getResult to throw.
  P<IOperation> up = zip->beginUploadFile(sp("/link.txt"), u"link.txt", source.get(), 3);
  ASSERT_TRUE(up->waitFinished(-1));
  EXPECT_THROW(up->getResult(), basq::CError);
  // The throw alone would not show that the link's target was spared, so its content is checked
  // too.
  EXPECT_EQ(strxtest::readFile(dir / "outside.txt"), "outside");
  // Listed as links, they are no stored files.
  for (const P<CFileCopyStorage>& s : {plain, zip}) {
    const P<IFileCopyStorage::CFolderContentsAndTimeline> listed = listFolder(*s, sp("/"));
    EXPECT_TRUE(listed->timeline->getFileTimelineMap().empty());
  }
}

TEST_F(FileCopyStorageTest, StoredArchivesReadWithTheTools) {
  const std::string bytes(200000, 'q');
  P<CFileCopyStorage> plainZip = open("plainzip", backupFormatFileZIP, true);
  storeFile(*plainZip, sp("/Budget 2024.xlsx"), bytes);
  const std::string archive = dir / "plainzip/dataz/Budget 2024.xlsx.zip";
  EXPECT_EQ(runTool("unzip -tq " + shellQuote(archive) + " >&2").exitCode, 0);
  // The expected line reads: one entry, its name with the space kept, method 8, which is deflate,
  // and 200000 bytes once decompressed.
  EXPECT_EQ(mustRunTool("python3 -c 'import sys,zipfile; z=zipfile.ZipFile(sys.argv[1]); i=z.infolist(); "
                        "print(len(i), i[0].filename, i[0].compress_type, len(z.read(i[0])))' " +
                        shellQuote(archive)),
            "1 Budget 2024.xlsx 8 200000\n");
  EXPECT_EQ(readAll(plainZip->openFileInStream(sp("/Budget 2024.xlsx")).get()), bytes);

  // Parameters that say "compressed" do not force compression.
  P<CFileCopyStorage> stored =
      new CFileCopyStorage(localFS(), uriOf(dir / "plainzip"), uriOf(dir / "tmp"), backupFormatFileZIP, false,
                           String(), nullptr);
  // The parameters of this folder ask for compression while the constructor was given false, and
  // that is accepted. The constructor's choice wins, so the entry has method 0, stored without
  // compression. Encryption is stricter: there a difference is an error.
  storeFile(*stored, sp("/raw.bin"), bytes);
  EXPECT_EQ(mustRunTool("python3 -c 'import sys,zipfile; print(zipfile.ZipFile(sys.argv[1]).infolist()[0]."
                        "compress_type)' " +
                        shellQuote(dir / "plainzip/dataz/raw.bin.zip")),
            "0\n");

  P<CFileCopyStorage> secret = open("secret", backupFormatFileZIP, true, u"s3cret");
  storeFile(*secret, sp("/a.txt"), bytes);
  const std::string secretArchive = dir / "secret/dataz/a.txt.zip";
  EXPECT_EQ(runTool("7z t -ps3cret " + shellQuote(secretArchive) + " >&2").exitCode, 0);
  // The wrong password must fail as well; otherwise an archive that was not encrypted at all would
  // pass the check above.
  EXPECT_NE(runTool("7z t -pwrong " + shellQuote(secretArchive) + " >&2").exitCode, 0);
  EXPECT_EQ(readAll(secret->openFileInStream(sp("/a.txt")).get()), bytes);

  // An archive without entries is a stored file that is not there.
  mustRunTool("python3 -c 'import sys,zipfile; zipfile.ZipFile(sys.argv[1], \"w\").close()' " +
              shellQuote(dir / "plainzip/dataz/empty.txt.zip"));
  try {
    plainZip->openFileInStream(sp("/empty.txt"));
    ADD_FAILURE() << "an empty archive opened";
  } catch (const basq::CFileSystemError& e) {
    // The outer error is the ordinary one for a missing file, so callers need no special case for
    // an empty archive. The cause keeps the real reason.
    EXPECT_EQ(e.getProblem(), basq::CFileSystemError::notFound);
    ASSERT_TRUE(e.getCause());
    EXPECT_EQ(e.getCause()->getMessage(), String(u"File copy storage ZIP archive does not contain any files"));
  }
}

TEST_F(FileCopyStorageTest, ConstructionChecksTheParameters) {
  // "fileCopy" without parameters but with a tree: legacy, written down.
  std::filesystem::create_directories(dir / "legacy/data");
  P<CFileCopyStorage> legacy = new CFileCopyStorage(localFS(), uriOf(dir / "legacy"), uriOf(dir / "tmp"),
                                                    backupFormatFileCopy, false, String(), nullptr);
  EXPECT_TRUE(std::filesystem::exists(dir / "legacy/params"));
  // The question mark has the hexadecimal code 3f and becomes "!3f!"; the marker "!$!" then stands
  // before the extension. A new storage would leave the name alone, so this shows that the legacy
  // rules apply.
  EXPECT_EQ(legacy->getDestName(u"what?.txt"), u"what!3f!!$!.txt");
  // "fileZIP" without parameters fails.
  std::filesystem::create_directories(dir / "nozip");
  try {
    CFileCopyStorage(localFS(), uriOf(dir / "nozip"), uriOf(dir / "tmp"), backupFormatFileZIP, false, String(),
                     nullptr);
    ADD_FAILURE() << "no parameters accepted";
  } catch (const basq::CError& e) {
    // The ZIP format has no legacy form to fall back on, so missing parameters surface as a plain
    // not-found error even though the folder itself exists.
    EXPECT_TRUE(basq::isFileOrFolderNotFoundError(e));
  }
  // Only the folder and its parameters are wanted, with compression and without encryption, so the
  // returned storage is dropped at once. The attempts below each contradict these settings or the
  // format.
  open("z", backupFormatFileZIP, true);
  try {
    CFileCopyStorage(localFS(), uriOf(dir / "z"), uriOf(dir / "tmp"), backupFormatFileZIP, true, u"pw", nullptr);
    ADD_FAILURE() << "a password accepted";
  } catch (const basq::CError& e) {
    EXPECT_EQ(e.getMessage(), u"File copy storage params mismatch for ZIP encryption.");
    EXPECT_EQ(e.getProp(u"paramsFileZIPEncrypt"), u"false");
    EXPECT_EQ(e.getProp(u"callerZIPEncrypt"), u"true");
  }
  try {
    CFileCopyStorage(localFS(), uriOf(dir / "z"), uriOf(dir / "tmp"), backupFormatFileCopy, false, String(), nullptr);
    ADD_FAILURE() << "a zip storage opened as plain";
  } catch (const basq::CError& e) {
    EXPECT_EQ(e.getMessage(), u"File copy storage params mismatch for ZIP wrapping.");
  }
  // This call would not fit the folder's ZIP wrapping either, yet the error has to be the one for
  // invalid arguments, because a plain copy cannot be compressed in any folder.
  EXPECT_THROW(CFileCopyStorage(localFS(), uriOf(dir / "z"), uriOf(dir / "tmp"), backupFormatFileCopy, true, String(),
                                nullptr),
               basq::CInvalidArgError);
  EXPECT_THROW(CFileCopyStorage(localFS(), uriOf(dir / "z"), uriOf(dir / "tmp"), backupFormatImage, false, String(),
                                nullptr),
               basq::CInvalidArgError);
}

TEST_F(FileCopyStorageTest, ZipListingsLookLikePlainOnes) {
  P<CFileCopyStorage> zip = open("z", backupFormatFileZIP);
  // The three files cover the rules for names: "a.txt.zip" loses its ending, "B.ZIP" loses it
  // although it is in capitals, and "notes.txt" has none and is left out of the listing.
  for (const char* f : {"a.txt.zip", "B.ZIP", "notes.txt"}) strxtest::writeFile(dir / ("z/dataz/" + std::string(f)), "x");
  // A folder keeps its whole name even if it ends in ".zip", since only files are wrapped.
  std::filesystem::create_directories(dir / "z/dataz/sub.zip");
  std::vector<String> names;
  P<basq::IFolderContentsIterator> items = zip->getFolderContents(sp("/"));
  while (items->nextItem()) names.push_back(items->getItemName());
  // The listing promises no order here, so the names are sorted before the comparison. The capital
  // "B" comes before "a.txt".
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<String>{u"B", u"a.txt", u"sub.zip"}));
}

// The time zone is set before any revision name is formed, because those names hold local time.
// The zone is one hour ahead of UTC on the date used, so 13:07 UTC appears as 14:07.
TEST_F(FileCopyStorageTest, FolderTimelinesFromRealFolders) {
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  P<CFileCopyStorage> storage = open("s", backupFormatFileZIP, true);
  P<CFileCopyNameManager> names = storage->getNameManager();
  // Missing folder: made when asked, else the not-found error.
  P<IOperation> missing = storage->beginGetFolderContentsAndTimeline(sp("/nope"), false, {});
  ASSERT_TRUE(missing->waitFinished(-1));
  try {
    missing->getResult();
    ADD_FAILURE() << "a missing folder listed";
  } catch (const basq::CError& e) {
    EXPECT_TRUE(basq::isFileOrFolderNotFoundError(e));
  }
  // The same kind of request with the create flag set succeeds, and the result says that the
  // folder was made by this call, as opposed to found empty.
  const P<IFileCopyStorage::CFolderContentsAndTimeline> made = listFolder(*storage, sp("/new"), true);
  EXPECT_TRUE(made->folderCreated);
  EXPECT_TRUE(made->contents->getItems().empty());

  // f.txt was modified at 14:07:33.25 and replaced once: its old revision's
  // name holds 14:07; the meta file holds the exact time.
  const CTime modified = basq::CTimeFields::parseISODateTime(u"2024-03-05T14:07:33.25+01:00").toTimeUTC();
  const CTime newer = basq::CTimeFields::parseISODateTime(u"2024-03-06T09:00:00.5Z").toTimeUTC();
  // The old revision's name comes from the storage's own name manager, given the revision's time
  // and that of its successor, so it can be matched with the meta item added below.
  const String oldName = names->getOldRevisionDestName(u"f.txt", modified, newer);
  storage->ensureFolderExists(sp("/d"));
  storeFile(*storage, sp("/d/f.txt"), "new content");
  storeFile(*storage, CStoragePath::fromNormalizedText(u"/d/" + oldName), "old");
  // There is a dated revision of "gone.txt" but no current file, so the timeline must list it as
  // deleted, under its original name.
  storeFile(*storage, sp("/d/gone.txt-[2024-01-01--10-00 [01a00000]]"), "gone");
  CFileCopyFolderMetaInfo meta;
  // The sizes are those of the contents stored above: 11 bytes for "new content" and 3 for "old".
  // Inside archives they cannot be taken from the listing, so finding them later proves that the
  // meta file was used.
  meta.addItem(u"f.txt", newer, 11, modified, 3);
  P<basq::CBufferStream> metaBytes = new basq::CBufferStream();
  meta.store(metaBytes.get());
  metaBytes->seek(0);
  const CStoragePath temp = storage->getStagingPath(sp("/d/[[meta]]"));
  run(storage->beginUploadFile(temp, u"[[meta]]", metaBytes.get(), metaBytes->getLength()));
  // The meta file goes through staging like other files, but with the flag that allows it to
  // replace an earlier one. It is wrapped too, as the test with unzip shows.
  run(storage->beginMoveFile(temp, sp("/d/[[meta]]"), IFileCopyStorage::MoveFlagOverwrite));
  EXPECT_EQ(runTool("unzip -tq " + shellQuote(dir / "s/dataz/d/[[meta]].zip") + " >&2").exitCode, 0);

  const P<IFileCopyStorage::CFolderContentsAndTimeline> listed = listFolder(*storage, sp("/d"));
  EXPECT_FALSE(listed->folderCreated);
  const P<CFileTimeline> f = listed->timeline->getFileTimeline(u"f.txt");
  ASSERT_TRUE(f);
  ASSERT_EQ(f->getRevisions().size(), 2u);
  // Matched fully: both revisions carry the meta file's exact values.
  EXPECT_EQ(f->getRevisions()[0]->getModifiedTime(), newer);
  EXPECT_EQ(f->getRevisions()[0]->getSourceSize(), 11);
  EXPECT_EQ(f->getRevisions()[1]->getModifiedTime(), modified);
  EXPECT_EQ(f->getRevisions()[1]->getSourceSize(), 3);
  EXPECT_TRUE(listed->timeline->getDeletedFileTimeline(u"gone.txt"));
  ::unsetenv("TZ");
  ::tzset();
}

// The local file system, whose streams of folder meta files note the heap
// at each read.
class CMetaWatchingFileSystem : public strxtest::CForwardingFileSystem {
 public:
  CMetaWatchingFileSystem() : CForwardingFileSystem(localFS()) {}
  P<basq::IIOStream> createStream(const CURI& uri, basq::IIOStream::Access access,
                                  basq::TFlags<basq::IIOStream::Flags> flags) override {
    P<basq::IIOStream> stream = CForwardingFileSystem::createStream(uri, access, flags);
    // Streams for other files pass through unchanged, so only the reading of the meta file is
    // measured. The wrapper is shared with the caller, and watched lets the test ask for its peak
    // afterwards; a later open replaces it.
    if (uri.getName() != u"[[meta]]") return stream;
    watched = new strxtest::CHeapWatchingStream(stream.get());
    return watched;
  }
  P<strxtest::CHeapWatchingStream> watched;
};

// A folder's meta file of 20 MB, 300,000 items of names the folder does
// not hold around the item of its one file: the folder is listed with the
// file's exact time and size, holding no more than its own items. One
// with a name longer than any of ours is passed over with the error
// logged: the folder is listed from its files alone.
TEST_F(FileCopyStorageTest, AFoldersMetaFileOfAnySizeIsReadInMemoryBoundedByTheFolder) {
  // The storage receives a bare pointer to this file system, so it is declared first and outlives
  // the storage.
  P<CMetaWatchingFileSystem> files = new CMetaWatchingFileSystem();
  CFileCopyStorage::ensureStorageFolderInitialized(files.get(), uriOf(dir / "s"), backupFormatFileCopy, false, false);
  P<CFileCopyStorage> storage =
      new CFileCopyStorage(files.get(), uriOf(dir / "s"), uriOf(dir / "tmp"), backupFormatFileCopy, false, String(), nullptr);
  storage->ensureFolderExists(sp("/d"));
  storeFile(*storage, sp("/d/f.txt"), "new content");
  const std::string item = "\"f.txt\": {\"s\": 11, \"m\": \"2024-03-06T09:00:00.500000Z\"}";
  const struct {
    const char* what;
    // This text goes in front of the other items. The long name brings its own comma, so the file
    // stays valid JSON and only the length of the name can be objected to.
    std::string around;
    bool metaRead;
  } cases[] = {
      {"300,000 other items", std::string(), true},
      {"a name of 100,000 bytes", "\"" + std::string(100000, 'n') + "\": {},", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      // The file is written directly, past the watching file system, so that only the storage's
      // own read is measured. The block closes the stream, and so flushes it, before the folder is
      // listed.
      std::ofstream out(dir / "s/data/d/[[meta]]", std::ios::binary | std::ios::trunc);
      out << "{\"items\": {" << c.around;
      std::string chunk;
      for (int i = 0; i < 300000; ++i) {
        // An item takes about 65 bytes, so 300,000 of them make some 19.5 million. Each ends in a
        // comma, which is right because the item for "f.txt" follows last.
        chunk += "\"" + std::to_string(i) + std::string(45, 'x') + "\": {\"s\": 1}, ";
        // Text is written out in pieces of about 1 MiB. The second condition catches the last
        // index, without which the remainder would be lost.
        if (chunk.size() > (1 << 20) || i == 299999) {
          out << chunk;
          chunk.clear();
        }
      }
      // The one item that matters stands at the very end, so the reader cannot stop early and must
      // get through everything before it.
      out << item << "}}";
    }
    const P<IFileCopyStorage::CFolderContentsAndTimeline> listed = listFolder(*storage, sp("/d"));
    ASSERT_TRUE(files->watched);
    // The limit is 1 MiB against a file of about 19.5 MB, so a reader that loaded the file or kept
    // all its items would exceed it clearly.
    EXPECT_LT(files->watched->peakGrowth(), int64_t(1) << 20) << "the file is not held whole";
    const P<CFileTimeline> f = listed->timeline->getFileTimeline(u"f.txt");
    ASSERT_TRUE(f);
    // Without the meta file the source size is unknown, reported as -1, and the time differs from
    // the one in the item. The file itself must still be listed in both cases.
    EXPECT_EQ(f->getRevisions()[0]->getSourceSize(), c.metaRead ? 11 : -1);
    EXPECT_EQ(f->getRevisions()[0]->getModifiedTime() ==
                  basq::CTimeFields::parseISODateTime(u"2024-03-06T09:00:00.5Z").toTimeUTC(),
              c.metaRead);
    // Clearing the pointer makes the check at the top of the next round meaningful: it then needs
    // a fresh open of the meta file.
    files->watched = nullptr;
  }
}

TEST_F(FileCopyStorageTest, AFinalMoveOntoAnotherCaseOfANameFails) {
  // Windows name rules in memory: "a.txt" after "A.txt" is refused and
  // "A.txt" stays as it was.
  P<strxtest::CMemoryFileSystem> memory = new strxtest::CMemoryFileSystem();
  const CURI root("https://host/s");
  CFileCopyStorage::ensureStorageFolderInitialized(memory.get(), root, backupFormatFileCopy, false, false);
  P<CFileCopyStorage> storage =
      new CFileCopyStorage(memory.get(), root, CURI("https://host/tmp"), backupFormatFileCopy, false, String(), nullptr);
  P<IOperation> move = storeUnderAnotherCase(*storage);
  ASSERT_TRUE(move->waitFinished(-1));
  // The upload to staging went well, so the refusal must come from the move. The first file is
  // read back afterwards to show that it was neither replaced nor renamed.
  EXPECT_THROW(move->getResult(), basq::CError);
  EXPECT_EQ(readAll(storage->openFileInStream(sp("/A.txt")).get()), "first");
}

// The same on a real FAT file system, which reports Windows' error 183.
TEST_F(FileCopyStorageTest, OnVfatAFinalMoveOntoAnotherCaseFailsWith183) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  const std::string image = dir / "fat.img", mnt = dir / "mnt";
  std::filesystem::create_directories(mnt);
  // The image is made, formatted and mounted with outside tools. If one of them is missing or loop
  // mounts are not allowed, the test is skipped, since that says nothing about the storage.
  if (runTool("truncate -s 16M " + shellQuote(image) + " && mkfs.fat " + shellQuote(image) + " >/dev/null 2>&1")
          .exitCode != 0 ||
      runTool("mount -o loop " + shellQuote(image) + " " + shellQuote(mnt) + " 2>/dev/null").exitCode != 0)
    GTEST_SKIP() << "no vfat loop mount on this machine";
  // The guard unmounts on every way out of the test, including a failed assertion. The storage is
  // declared after it and so is released first, and the temporary folder belongs to the fixture
  // and goes last.
  struct Unmount {
    std::string at;
    ~Unmount() { runTool("umount " + shellQuote(at)); }
  } unmount{mnt};
  CFileCopyStorage::ensureStorageFolderInitialized(localFS(), uriOf(mnt + "/s"), backupFormatFileCopy, false, false);
  P<CFileCopyStorage> storage = new CFileCopyStorage(localFS(), uriOf(mnt + "/s"), uriOf(dir.str()),
                                                     backupFormatFileCopy, false, String(), nullptr);
  P<IOperation> move = storeUnderAnotherCase(*storage);
  ASSERT_TRUE(move->waitFinished(-1));
  try {
    move->getResult();
    ADD_FAILURE() << "the move went through";
  } catch (const basq::CError& e) {
    // The code may sit on the error itself or on one of its causes, so the whole chain is
    // searched. The full error text is printed if it is not found.
    EXPECT_TRUE(e.isOrCausedBy(u"sys", 183)) << e.toString().toUTF8();
  }
  EXPECT_EQ(strxtest::readFile(mnt + "/s/data/A.txt"), "first");
}

}  // namespace
}  // namespace strx
