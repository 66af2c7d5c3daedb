/*
 * Drives the error conversion helpers with hand-made errors and checks the class, code and
 * properties of what they throw. Small wrappers catch the thrown error and hand back its type or a
 * clone, with null standing for a plain return, so one table can hold both outcomes. The storage
 * tests put a scripted file system in place of the disk; its two answers, folder present and bytes
 * free, steer the choice between lost storage, exceeded space and no conversion. The last test
 * covers the property that marks a corrupt state database, which is set on the passed error itself
 * and throws nothing.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <typeinfo>

#include "basq/LocalFileSystem.h"
#include "basq/Log.h"

#include "strx/ErrorConversions.h"
#include "strx/FileSystemBackupLocation.h"
#include "strx/ImageBackupErrors.h"
#include "strx/VolumeLostError.h"

using basq::CError;
using basq::CProps;
using basq::String;
using namespace strx;

namespace {

// The class throwWithBetterTypeIfPossible throws, or null when it returns.
const std::type_info* betterType(const CError& e, CProps* thrownProps = nullptr) {
  // Only CError and its subclasses are caught here. An exception of another kind leaves this
  // function and fails the calling test.
  try {
    throwWithBetterTypeIfPossible(e);
  } catch (const CError& thrown) {
    // The properties must be copied inside the handler, because the thrown object is gone once the
    // handler ends.
    if (thrownProps) *thrownProps = thrown.getProps();
    // As thrown is a reference to a polymorphic class, typeid yields the class really thrown, not
    // CError. The type_info object lives as long as the program, so the pointer stays valid after
    // the exception is destroyed.
    return &typeid(thrown);
  }
  return nullptr;
}

// Builds the property set of an error that carries a file system problem; fsProblem(4) holds one
// entry whose value is the text "4".
CProps fsProblem(int problem) { return CProps{{basq::CFileSystemError::paramProblem(), basq::toString(problem)}}; }

}  // namespace

// Each row gives the domain, code and properties of a plain CError and the class it must turn
// into, null meaning that the call returns.
TEST(ThrowWithBetterType, BackupCodesAndFileSystemProblems) {
  struct Case {
    const char* domain;
    int64_t code;
    CProps props;
    const std::type_info* type;
  };
  // In the basqbck domain the code decides: 1, 5 and 11 convert, while 12 does not, even with
  // problem 4 attached. For filesystem and sqlite the attached problem decides: sqlite code 10
  // with problem 8 becomes a lost volume, and problem 4 becomes exceeded space. Problem 1 converts
  // to nothing.
  const Case cases[] = {
      {"basqbck", 1, {{"a", "b"}}, &typeid(CSpaceExceededError)},
      {"basqbck", 2, {}, nullptr},
      {"basqbck", 3, {}, nullptr},
      {"basqbck", 5, {}, &typeid(CImageBackupAllSourceVolumesInaccessibleError)},
      {"basqbck", 9, {}, nullptr},
      {"basqbck", 11, {}, &typeid(CVolumeLostError)},
      {"basqbck", 12, {}, nullptr},
      {"basqbck", 12, fsProblem(4), nullptr},
      {"filesystem", 4, fsProblem(4), &typeid(CSpaceExceededError)},
      {"sqlite", 10, fsProblem(8), &typeid(CVolumeLostError)},
      {"filesystem", 1, fsProblem(1), nullptr},
      {"other", 1, {}, nullptr},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, for example "sqlite:10".
    SCOPED_TRACE(basq::String(c.domain).toUTF8() + ":" + std::to_string(c.code));
    CProps thrown;
    const std::type_info* type = betterType(CError("m", c.domain, c.code, c.props), &thrown);
    if (!c.type) {
      EXPECT_EQ(type, nullptr);
      continue;
    }
    // The assertion has to stop the test here, since the next line dereferences the pointer.
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(*type, *c.type);
    // A converted error keeps the properties of the one it came from, such as a=b in the first
    // row.
    EXPECT_EQ(thrown, c.props);
  }
}

namespace {

// A file system whose answers about the storage folder the test decides.
class CScriptedFileSystem : public basq::CFileSystem {
 public:
  // Unless a test replaces them, the answers describe healthy storage: the folder exists and 1 <<
  // 40 bytes are free.
  std::function<bool(const basq::CURI&)> exists = [](const basq::CURI&) { return true; };
  std::function<int64_t(const basq::CURI&)> freeSpace = [](const basq::CURI&) { return int64_t(1) << 40; };
  // Counts questions of both kinds, and counts before the script runs, so a question whose script
  // throws is included.
  int calls = 0;
  bool folderExists(const basq::CURI& uri) override {
    ++calls;
    return exists(uri);
  }
  int64_t getFreeSpaceInFolder(const basq::CURI& uri) override {
    ++calls;
    return freeSpace(uri);
  }
};

const basq::CURI kFolder("file:///C:/backups/plan1");

// Takes a bare number so that the tables can name problems by value. Being noreturn, it lets the
// scripted lambdas with a bool or int64_t result end without a return statement.
[[noreturn]] void fail(int problem) {
  throw basq::CFileSystemError(static_cast<basq::CFileSystemError::Problem>(problem), "asking failed");
}

// What tryThrowBetterLocalStorageError makes of the error: the error it
// throws, or null when it returns.
basq::P<CError> betterStorageError(const std::exception& e, basq::IFileSystem* fs, int64_t minFree = 1000) {
  // The default minFree of 1000 bytes is the threshold that the free space answers in the tables
  // are measured against.
  try {
    tryThrowBetterLocalStorageError(e, fs, kFolder, minFree);
  } catch (const CError& thrown) {
    // The clone outlives the handler. Callers compare typeid of the result, so it has to keep the
    // dynamic class of the thrown error.
    return thrown.clone();
  }
  return nullptr;
}

}  // namespace

TEST(TryThrowBetterLocalStorageError, FullDatabaseBecomesSpaceExceeded) {
  basq::P<CScriptedFileSystem> fs = new CScriptedFileSystem;
  // Code 13 of the sqlite domain is enough to decide, so the file system is not needed for an
  // answer.
  basq::P<CError> e = betterStorageError(CError("disk full", "sqlite", 13, CProps{{"dbPath", "x.db"}}), fs);
  ASSERT_TRUE(e);
  EXPECT_EQ(typeid(*e), typeid(CSpaceExceededError));
  // The original error survives only in flattened form: its domain, code and each parameter get a
  // "cause." prefix, so dbPath appears as cause.params.dbPath. The storage folder is added beside
  // them.
  EXPECT_EQ(e->getProps(), (CProps{{"cause.domain", "sqlite"},
                                   {"cause.errorcode", "13"},
                                   {"cause.params.dbPath", "x.db"},
                                   {"storageFolder", kFolder.toString(true)}}));
  // No question may reach the file system in this case, neither for the folder nor for the free
  // space.
  EXPECT_EQ(fs->calls, 0);
}

TEST(TryThrowBetterLocalStorageError, ClassifiesByProblemAndFolderState) {
  struct Case {
    const char* name;
    CError error;
    std::function<bool(const basq::CURI&)> exists;
    std::function<int64_t(const basq::CURI&)> freeSpace;
    const std::type_info* type;  // null: returns
    // Compared only in rows that expect CStorageLostError; the other rows leave it at 0.
    int64_t lostCode;
    // The expected text of the freeSpace property; null means that the property must be absent,
    // not merely empty.
    const char* freeSpaceProp;
  };
  auto yes = [](const basq::CURI&) { return true; };
  auto no = [](const basq::CURI&) { return false; };
  // Against the threshold of 1000, 5000 bytes are enough and the 10 bytes of the next answer are
  // too few.
  auto plenty = [](const basq::CURI&) { return int64_t(5000); };
  auto little = [](const basq::CURI&) { return int64_t(10); };
  basq::CIOError ioWrite(basq::CIOError::writeError, "short write");
  // An I/O error leads to questions: a missing folder means lost storage, a present one with 10
  // free bytes means exceeded space, and one with 5000 leaves the error alone. Problems 4, 8 and
  // 11 settle the class whatever the folder answers. Access denied turns into exceeded space even
  // with the folder reported missing, while bad sectors convert to nothing. If asking itself
  // fails, problems 8 and 11 mean lost storage, whereas 5 and 6 end without a conversion.
  const Case cases[] = {
      {"io error, folder gone", ioWrite, no, plenty, &typeid(CStorageLostError), 1, nullptr},
      {"io error, folder there, space enough", ioWrite, yes, plenty, nullptr, 0, nullptr},
      {"io error, folder there, space short", ioWrite, yes, little, &typeid(CSpaceExceededError), 0, "10"},
      {"sqlite io error, folder gone", CError("io", "sqlite", 10), no, plenty, &typeid(CStorageLostError), 1, nullptr},
      {"problem 4 at once", basq::CFileSystemError(basq::CFileSystemError::insufficientSpace, "full"), no, plenty,
       &typeid(CSpaceExceededError), 0, nullptr},
      {"problem 11 is a lost network", basq::CFileSystemError(basq::CFileSystemError::networkFailure, "net"), yes,
       plenty, &typeid(CStorageLostError), 2, nullptr},
      {"problem 8 is a lost device though the folder answers again",
       basq::CFileSystemError(basq::CFileSystemError::deviceLost, "Connection reset by peer"), yes, plenty,
       &typeid(CStorageLostError), 1, nullptr},
      {"asking fails with problem 11", ioWrite, [](const basq::CURI&) -> bool { fail(11); }, plenty,
       &typeid(CStorageLostError), 2, nullptr},
      {"asking fails with problem 8", ioWrite, [](const basq::CURI&) -> bool { fail(8); }, plenty,
       &typeid(CStorageLostError), 1, nullptr},
      {"asking fails otherwise", ioWrite, [](const basq::CURI&) -> bool { fail(5); }, plenty, nullptr, 0, nullptr},
      {"no free space answer", ioWrite, yes, [](const basq::CURI&) -> int64_t { fail(6); }, nullptr, 0, nullptr},
      {"access denied, space short", basq::CFileSystemError(basq::CFileSystemError::accessDenied, "denied"), no, little,
       &typeid(CSpaceExceededError), 0, "10"},
      {"bad sectors are neither", basq::CFileSystemError(basq::CFileSystemError::badSectors, "bad"), no, little,
       nullptr, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row gets a new file system, so no script or count carries over from the row before.
    basq::P<CScriptedFileSystem> fs = new CScriptedFileSystem;
    fs->exists = c.exists;
    fs->freeSpace = c.freeSpace;
    basq::P<CError> e = betterStorageError(c.error, fs);
    if (!c.type) {
      // The stream prints the unexpected error, and the null test guards it because the text is
      // built only when a failure is reported.
      EXPECT_FALSE(e) << (e ? e->toString().toUTF8() : "");
      continue;
    }
    ASSERT_TRUE(e);
    EXPECT_EQ(typeid(*e), *c.type);
    // The two possible classes carry different evidence: lost storage has a code, an action and
    // the original error as its cause, exceeded space may have the measured free bytes.
    if (*c.type == typeid(CStorageLostError)) {
      EXPECT_EQ(e->getCode(), c.lostCode);
      EXPECT_EQ(e->getProp("action"), "tryThrowBetterLocalStorageError");
      ASSERT_TRUE(e->getCause());
      // The cause is the error first passed in, also in the rows where a later question failed
      // with its own error.
      EXPECT_EQ(e->getCause()->getMessage(), c.error.getMessage());
    } else {
      EXPECT_EQ(e->getProp("freeSpace"), c.freeSpaceProp ? String(c.freeSpaceProp) : String());
      // Reading an absent property gives an empty string, so the value check alone could not tell
      // absent from empty.
      EXPECT_EQ(e->hasProp("freeSpace"), c.freeSpaceProp != nullptr);
    }
  }
}

TEST(TryThrowBetterLocalStorageError, OtherFailuresWhileAskingPassAndForeignExceptionsReturn) {
  basq::P<CScriptedFileSystem> fs = new CScriptedFileSystem;
  // The folder still answers that it exists, so the I/O error gets as far as the free space
  // question, where this error of an unrelated domain is thrown and has to pass through.
  fs->freeSpace = [](const basq::CURI&) -> int64_t { throw CError("boom", "other", 1); };
  EXPECT_THROW(tryThrowBetterLocalStorageError(basq::CIOError(basq::CIOError::writeError), fs, kFolder, 1), CError);
  // A std::runtime_error is not a CError, so the call returns, even though the scripted free space
  // answer would throw.
  EXPECT_NO_THROW(tryThrowBetterLocalStorageError(std::runtime_error("x"), fs, kFolder, 1));
}

TEST(ThrowLocalStorageLostError, PropertiesAndRootTest) {
  basq::P<CScriptedFileSystem> fs = new CScriptedFileSystem;
  basq::CURI askedRoot;
  // Records which folder is asked about; the answer false later shows up as rootExists "0".
  fs->exists = [&](const basq::CURI& u) {
    askedRoot = u;
    return false;
  };
  CError cause("gone", "sys", 2);
  try {
    throwLocalStorageLostError(fs, CStorageLostError::storageUnavailable, kFolder, "open", &cause,
                               CProps{{"extra", "1"}});
  } catch (const CStorageLostError& e) {
    // The existence question goes to the root of the folder's URI, while the uri and baseFolder
    // properties keep the whole folder.
    EXPECT_EQ(askedRoot.toString(true), kFolder.getRoot().toString(true));
    // The cause adds its domain and code, and the caller's extra properties are merged into the
    // same set.
    EXPECT_EQ(e.getProps(), (CProps{{"uri", kFolder.toString(true)},
                                    {"baseFolder", kFolder.toString(true)},
                                    {"rootExists", "0"},
                                    {"action", "open"},
                                    {"extra", "1"},
                                    {"cause.domain", "sys"},
                                    {"cause.errorcode", "2"}}));
    ASSERT_TRUE(e.getCause());
  }
  // When the root question throws, the failure is swallowed and rootExists becomes "-1", a third
  // state beside "0" and "1". The lost storage error must still come out.
  fs->exists = [](const basq::CURI&) -> bool { throw std::runtime_error("no answer"); };
  std::runtime_error foreign("not an error of ours");
  try {
    throwLocalStorageLostError(fs, CStorageLostError::storageSpeedLimitExceeded, kFolder, "write", &foreign);
  } catch (const CStorageLostError& e) {
    EXPECT_EQ(e.getProp("rootExists"), "-1");
    EXPECT_EQ(e.getCode(), 2);
    // A cause that is not a CError is left out of the new error instead of being wrapped.
    EXPECT_FALSE(e.getCause());
  }
}

// This overload takes a backup location in place of a folder and has to derive the reported folder
// from it.
TEST(ThrowLocalStorageLostError, LocationFormReportsTheBackupFolder) {
  basq::P<CScriptedFileSystem> fs = new CScriptedFileSystem;
  basq::CURI askedRoot;
  fs->exists = [&](const basq::CURI& u) {
    askedRoot = u;
    return true;
  };
  const basq::CURI parent(u"E:\\Backups");
  CFileSystemBackupLocation location(u"PlanA", CVolumeBasedURI(basq::CVolumeID(), parent), parent);
  const basq::CURI folder = location.getBackupFolderURI();
  // If the backup folder equalled its parent, the checks below could not tell which of the two was
  // reported.
  ASSERT_NE(folder.toString(true), parent.toString(true));
  CError cause("gone", "sys", 5);
  try {
    throwLocalStorageLostError(fs, CStorageLostError::storageUnavailable, location, "scan", &cause,
                               CProps{{"extra", "x"}});
    // FAIL records the failure and returns from the test; it does not throw, so the handler below
    // does not see it.
    FAIL() << "no error thrown";
  } catch (const CStorageLostError& e) {
    EXPECT_EQ(askedRoot.toString(true), folder.getRoot().toString(true));
    EXPECT_EQ(e.getCode(), CStorageLostError::storageUnavailable);
    EXPECT_EQ(e.getProps(), (CProps{{"uri", folder.toString(true)},
                                    {"baseFolder", folder.toString(true)},
                                    {"rootExists", "1"},
                                    {"action", "scan"},
                                    {"extra", "x"},
                                    {"cause.domain", "sys"},
                                    {"cause.errorcode", "5"}}));
  }
}

TEST(SetSpecialBackupErrorProps, MarksACorruptStateDatabaseOnce) {
  const String db = "C:\\ProgramData\\Strx\\plan1\\state.db";
  basq::P<basq::CLogCapture> log = new basq::CLogCapture;
  // The path differs from db in letter case, in a "." component and in a doubled separator. It
  // must still count as the same database, so the paths are compared in normalized form.
  CError e("corrupt", "stateDB", 2, CProps{{"dbPath", "c:\\programdata\\strx\\.\\plan1\\\\state.db"}});
  setSpecialBackupErrorProps(e, db);
  EXPECT_EQ(e.getProp("permanentState"), "1");
  // The second call finds the error already marked and must not log again, which the single record
  // checked below proves.
  setSpecialBackupErrorProps(e, db);
  EXPECT_EQ(log->records().size(), 1u);
  EXPECT_TRUE(log->contains("Got error indicating that backup state database is corrupted! (path: '" + db +
                                "'). Setting permanent state error property.",
                            basq::LogError));

  struct Case {
    const char* domain;
    int64_t code;
    const char* dbPath;
    bool marked;
  };
  // Both conditions are needed, a code that means corruption and the path of this plan's database.
  // With the right path, sqlite 11 and 26, pathDB 1 and stateDB 1 mark the error, but stateDB 3
  // and sqlite 13 do not. With the marking code 2, the database of plan2 and a path that climbs
  // above its root stay unmarked.
  const Case cases[] = {
      {"sqlite", 11, "C:\\ProgramData\\Strx\\plan1\\state.db", true},
      {"sqlite", 26, "C:\\ProgramData\\Strx\\plan1\\state.db", true},
      {"pathDB", 1, "C:\\ProgramData\\Strx\\plan1\\state.db", true},
      {"stateDB", 1, "C:\\ProgramData\\Strx\\plan1\\state.db", true},
      {"stateDB", 3, "C:\\ProgramData\\Strx\\plan1\\state.db", false},
      {"sqlite", 13, "C:\\ProgramData\\Strx\\plan1\\state.db", false},
      {"stateDB", 2, "C:\\ProgramData\\Strx\\plan2\\state.db", false},
      {"stateDB", 2, "C:\\..\\..\\state.db", false},
  };
  for (const auto& c : cases) {
    CError err("m", c.domain, c.code, CProps{{"dbPath", c.dbPath}});
    // Passing the error as std::exception checks that it is recognized by its dynamic class and
    // that the property lands in err itself, not in a copy.
    std::exception& asException = err;
    setSpecialBackupErrorProps(asException, db);
    EXPECT_EQ(err.hasProp("permanentState"), c.marked) << c.domain << c.code << c.dbPath;
  }
}
