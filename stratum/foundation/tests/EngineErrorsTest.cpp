/*
 * Tests the engine's error classes and createErrorWithBestType, which turns a sent message,
 * domain, code, properties and cause back into the most specific class. The table test covers the
 * choice of class, and the two after it cover the retry error with a readable and an unreadable
 * wait time. The remaining tests build the classes directly and check the domain, code, message
 * and properties they set, since these values are what the rebuilding relies on. Several also read
 * properties back from missing or malformed text.
 */
#include <gtest/gtest.h>

#include <functional>
#include <typeinfo>

#include "basq/Log.h"
#include "strx/BackupPlanUnsupportedError.h"
#include "strx/BadSectorInfo.h"
#include "strx/EngineErrors.h"
#include "strx/FileCopyErrors.h"
#include "strx/FolderNotEmptyError.h"
#include "strx/ImageBackupErrors.h"
#include "strx/PlanControlErrors.h"
#include "strx/RunDriverErrors.h"
#include "strx/UserCommandFailedError.h"
#include "strx/VolumeLostError.h"

using basq::CError;
using basq::CProps;
using basq::P;
using basq::String;
using namespace strx;

namespace {

// Properties holding just a file-system problem number, stored as text as it would arrive with a
// sent error.
CProps fsProblem(int problem) { return CProps{{basq::CFileSystemError::paramProblem(), basq::toString(problem)}}; }

// One sent error and the class expected for it. The type_info reference stays valid because typeid
// results live until the program ends.
struct BestTypeCase {
  const char* domain;
  int64_t code;
  CProps props;
  bool withCause;
  const std::type_info& type;
  const char* message;  // expected message; null: the one sent
};

}  // namespace

TEST(CreateErrorWithBestType, PicksTheClassTheDomainAndCodeName) {
  // In "basqbck" the code decides: 9 and 20 have no class and stay a plain CError. "retry" with
  // code 1 also needs a wait time. Otherwise the file-system problem decides, whatever the domain:
  // 4 gives space exceeded, 7 bad sectors and 8 volume lost, so "sys" 5 with problem 8 becomes
  // CVolumeLostError. Problem 1, or none, leaves a plain error.
  const BestTypeCase cases[] = {
      {"basqbck", 1, {}, false, typeid(CSpaceExceededError), "Storage space exceeded"},
      {"basqbck", 2, {}, true, typeid(CUnexpectedReadyCheckError), "Unexpected error during plan controller ready check"},
      {"basqbck", 3, {}, true, typeid(CMailBackupReportError), "Error sending backup report via email"},
      {"basqbck", 4, {}, false, typeid(CImageBackupInaccessibleVolumeIgnoredError),
       "An image backup source volume was ignored because it is inaccessible."},
      {"basqbck", 5, {}, false, typeid(CImageBackupAllSourceVolumesInaccessibleError),
       "The image backup cannot be performed because none of the source volumes are accessible at the moment."},
      {"basqbck", 6, {}, false, typeid(CBackupPlanBlockedError),
       "The backup cannot be performed because the backup plan is currently blocked."},
      {"basqbck", 7, {}, false, typeid(CImageBackupVolumeTypeUnsupportedError),
       "Volume type unsupported for image backup."},
      {"basqbck", 8, {}, false, typeid(CImageRestoreCannotOpenDestDiskError),
       "Cannot open destination disk for image backup restore"},
      {"basqbck", 9, {}, false, typeid(CError), nullptr},
      {"basqbck", 10, {}, false, typeid(CVolumeBadSectorsError), "Bad sectors on volume"},
      {"basqbck", 11, {}, false, typeid(CVolumeLostError), "Volume lost"},
      {"basqbck", 12, {}, false, typeid(CImageBackupInIntermediateStateError),
       "Image backup is in an intermediate state."},
      {"basqbck", 13, {}, false, typeid(CBackupPlanUnsupportedError), "Backup plan uses unsupported features."},
      {"basqbck", 14, {}, false, typeid(CSourceObjectTooBigError), "Source object exceeds maximum supported size."},
      {"basqbck", 15, {}, false, typeid(CUserCommandFailedError), "User command failed"},
      {"basqbck", 16, {}, false, typeid(CEncryptedFileUnsupportedError), "Encrypted files are not supported"},
      {"basqbck", 17, {}, false, typeid(CSourceFileChangedDuringBackupError), "Source file changed during backup"},
      {"basqbck", 18, {}, false, typeid(CBackupAbortedError), "The backup was aborted."},
      {"basqbck", 19, {}, false, typeid(CFolderNotEmptyError), "Folder is not empty"},
      {"basqbck", 20, {}, false, typeid(CError), nullptr},
      // A backup error is chosen by its code alone, never by a file-system problem.
      {"basqbck", 20, fsProblem(4), false, typeid(CError), nullptr},
      {"retry", 1, {{"waitTime", "30"}}, true, typeid(CRetryBackupLaterError), nullptr},
      {"retry", 1, {}, false, typeid(CError), nullptr},
      {"retry", 2, fsProblem(8), false, typeid(CVolumeLostError), "Volume lost"},
      {"STORLOST", 1, fsProblem(4), false, typeid(CSpaceExceededError), "Storage space exceeded"},
      {"filesystem", 7, fsProblem(7), false, typeid(CVolumeBadSectorsError), "Bad sectors on volume"},
      {"sys", 5, fsProblem(8), false, typeid(CVolumeLostError), "Volume lost"},
      {"filesystem", 1, fsProblem(1), false, typeid(CError), nullptr},
      {"STORLOST", 1, {}, false, typeid(CError), nullptr},
      {"no.such.domain", 42, {{"k", "v"}}, true, typeid(CError), nullptr},
      {"", -1, {}, false, typeid(CError), nullptr},
  };
  // A cause with a cause of its own: the whole chain must arrive.
  CError root("disk gone", "sys", 5);
  CError cause("write failed", "io", -5, CProps{{"uri", "file:///x"}}, &root);
  for (const auto& c : cases) {
    SCOPED_TRACE(String(c.domain).toUTF8() + ":" + std::to_string(c.code));
    P<CError> e = createErrorWithBestType("sent message", c.domain, c.code, c.props, c.withCause ? &cause : nullptr);
    ASSERT_TRUE(e);
    // Compares the exact dynamic class; a dynamic_cast would also accept a subclass.
    EXPECT_EQ(typeid(*e), c.type);
    // A class with a fixed text replaces the sent message; plain errors and the retry error keep
    // it.
    EXPECT_EQ(e->getMessage(), c.message ? String(c.message) : String("sent message"));
    // A plain error must keep domain, code and properties as sent, so nothing is lost when no
    // class fits. A specific class brings its own domain: a "filesystem" error that becomes
    // CVolumeBadSectorsError now reports "basqbck". The retry error is left out because its domain
    // is "retry".
    if (c.type == typeid(CError)) {
      EXPECT_EQ(e->getDomain(), c.domain);
      EXPECT_EQ(e->getCode(), c.code);
      EXPECT_EQ(e->getProps(), c.props);
    } else if (c.type != typeid(CRetryBackupLaterError)) {
      EXPECT_EQ(e->getDomain(), "basqbck");
    }
    if (c.withCause) {
      ASSERT_TRUE(e->getCause());
      EXPECT_EQ(e->getCause()->getMessage(), "write failed");
      ASSERT_TRUE(e->getCause()->getCause());
      EXPECT_EQ(e->getCause()->getCause()->getMessage(), "disk gone");
    }
    // The rebuilt error rethrows as its own class.
    try {
      // Caught by reference to the base, so the thrown object keeps its class; catching by value
      // would slice it to CError.
      e->throwClone();
    } catch (const CError& thrown) {
      EXPECT_EQ(typeid(thrown), c.type);
    }
  }
}

TEST(CreateErrorWithBestType, RetryLaterKeepsWaitMessageAndCause) {
  CError cause("busy", "http", 503);
  P<CError> e = createErrorWithBestType("try later", "retry", 1, CProps{{"waitTime", "30"}, {"other", "x"}}, &cause);
  // The wait time can be read only through the specific class, and the cast gives null if another
  // class was chosen.
  auto* retry = dynamic_cast<CRetryBackupLaterError*>(e.get());
  ASSERT_NE(retry, nullptr);
  EXPECT_EQ(retry->getWaitTime(), basq::CTimeSpan::fromSeconds(30));
  EXPECT_EQ(retry->getMessage(), "try later");
  EXPECT_EQ(retry->getDomain(), "retry");
  EXPECT_EQ(retry->getCode(), 1);
  // Only the wait and the cause's identity travel on, not other properties.
  EXPECT_EQ(retry->getProps(), (CProps{{"waitTime", "30"}, {"cause.domain", "http"}, {"cause.errorcode", "503"}}));
  ASSERT_TRUE(retry->getCause());
  EXPECT_EQ(retry->getCause()->getCode(), 503);
}

TEST(CreateErrorWithBestType, UnreadableWaitTimeIsLoggedAndGivesPlainError) {
  // The capture has to exist before the call whose log output it collects.
  P<basq::CLogCapture> log = new basq::CLogCapture;
  // "soon" is not a number, so the retry class cannot be built. The call must neither throw nor
  // drop the error: it logs the problem and returns a plain error that still carries the original
  // text.
  P<CError> e = createErrorWithBestType("m", "retry", 1, CProps{{"waitTime", "soon"}}, nullptr);
  EXPECT_EQ(typeid(*e), typeid(CError));
  EXPECT_EQ(e->getProp("waitTime"), "soon");
  EXPECT_TRUE(log->contains(
      "Error in createErrorWithBestType while trying to create CRetryBackupLaterError (waitTime: soon)",
      basq::LogError));
  // Exactly one record is expected, and the assert also guards the index below.
  ASSERT_EQ(log->records().size(), 1u);
  EXPECT_TRUE(log->records()[0].error);
}

TEST(InterruptingError, RecordsTheCauseDomainAndCode) {
  // Without a cause the two cause properties are absent, not present with blank values.
  CInterruptingError plain("m", "d", 3, CProps{{"a", "1"}});
  EXPECT_FALSE(plain.hasProp("cause.domain"));
  EXPECT_FALSE(plain.hasProp("cause.errorcode"));
  EXPECT_FALSE(plain.getCause());

  CError cause("c", "sqlite", -5);
  CInterruptingError e("m", "d", 3, CProps{{"a", "1"}}, &cause);
  // The cause's code is stored as signed decimal text, so -5 becomes "-5", next to the caller's
  // own properties.
  EXPECT_EQ(e.getProps(), (CProps{{"a", "1"}, {"cause.domain", "sqlite"}, {"cause.errorcode", "-5"}}));
  ASSERT_TRUE(e.getCause());
  EXPECT_EQ(e.getCause()->getDomain(), "sqlite");

  CInterruptingError d;
  EXPECT_EQ(d.getCode(), -1);
  EXPECT_TRUE(d.getDomain().isEmpty());
}

TEST(StorageLostError, LeadsWithTheLocatorUnlessEmpty) {
  CStorageLostError e(basq::CURI("file:///mnt/backup"), CStorageLostError::storageUnavailable,
                      CProps{{"action", "open"}});
  EXPECT_EQ(e.getMessage(), "The backup storage cannot be accessed at the moment.");
  EXPECT_EQ(e.getDomain(), "STORLOST");
  EXPECT_EQ(e.getCode(), 1);
  // The locator is added to the caller's properties, under "uri" for a URI and under "path" for a
  // path.
  EXPECT_EQ(e.getProps(), (CProps{{"uri", "file:///mnt/backup"}, {"action", "open"}}));

  CStorageLostError byPath(basq::TPathImpl<basq::CWindowsPathTraits>("D:\\Backups"),
                           CStorageLostError::storageUnavailable, CProps{{"a", "b"}});
  EXPECT_EQ(byPath.getProps(), (CProps{{"path", "D:\\Backups"}, {"a", "b"}}));
  // An empty locator adds no property at all, so hasProp tells whether a place is known.
  EXPECT_FALSE(CStorageLostError(basq::TPathImpl<basq::CWindowsPathTraits>(), CStorageLostError::storageUnavailable)
                   .hasProp("path"));

  CStorageLostError empty(basq::CURI(), CStorageLostError::storageSpeedLimitExceeded);
  EXPECT_FALSE(empty.hasProp("uri"));
  EXPECT_EQ(empty.getCode(), 2);
  // Code that handles CInterruptingError therefore handles a lost storage too.
  EXPECT_NE(dynamic_cast<const CInterruptingError*>(&empty), nullptr);
}

TEST(VolumeBadSectorsError, PropertiesInOrderAndReadBack) {
  CVolumeBadSectorsError e("vol1", "Data", "D:\\", CBadSectorInfo(3, 0, -2));
  EXPECT_EQ(e.getMessage(), "Bad sectors on volume");
  EXPECT_EQ(e.getCode(), 10);
  // The keys are gathered by iterating, so this comparison also fixes the order in which the
  // properties are stored.
  std::vector<String> keys;
  for (const auto& [k, v] : e.getProps()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<String>{"volumeID", "volumeLabel", "volumeMountPoint", "knownBadSectors",
                                       "unknownBadSectors", "undeterminedBadSectors"}));
  EXPECT_EQ(e.getVolumeID(), "vol1");
  EXPECT_EQ(e.getVolumeMountPoint(), "D:\\");
  EXPECT_EQ(e.getKnownBadSectors(), 3);
  // A negative count passes through the text form unchanged and is not clamped to 0.
  EXPECT_EQ(e.getUndeterminedBadSectors(), -2);

  // Reading is lenient: a count that is not a number and a count that is missing both give 0, and
  // a missing label is empty. A caller cannot tell these from a real count of 0.
  CVolumeBadSectorsError bad(CProps{{"knownBadSectors", "many"}});
  EXPECT_EQ(bad.getKnownBadSectors(), 0);
  EXPECT_EQ(bad.getUnknownBadSectors(), 0);
  EXPECT_TRUE(bad.getVolumeLabel().isEmpty());
}

TEST(VolumeSnapshotError, MessagesAndHResult) {
  // Codes without a text of their own, including negative ones, fall back to a message that shows
  // the number.
  const std::pair<int, const char*> messages[] = {
      {0, "Maximum number of volume snapshots reached."},
      {1, "Another volume snapshot is currently being created."},
      {2, "Not enough free space for creating volume snapshot."},
      {3, "Volume snapshot creation was aborted."},
      {7, "Unspecified volume snapshot error (7)"},
      {-1, "Unspecified volume snapshot error (-1)"},
  };
  for (const auto& [code, text] : messages) EXPECT_EQ(CVolumeSnapshotError::getMessageFromErrorCode(code), text);

  CVolumeSnapshotError e(CVolumeSnapshotError::insufficientStorage, CProps{{"a", "b"}}, 0x8004230Fu);
  EXPECT_EQ(e.getDomain(), "sysshot");
  EXPECT_EQ(e.getCode(), 2);
  EXPECT_EQ(e.getMessage(), "Not enough free space for creating volume snapshot.");
  // The result code is stored as lower-case hex text with a 0x prefix, and the getter turns it
  // back into the same number.
  EXPECT_EQ(e.getProp("hresult"), "0x8004230f");
  EXPECT_EQ(e.getWindowsHRESULT(), 0x8004230Fu);

  // The text is read as hex with or without the prefix: "2A" is 2 * 16 + 10 = 42. Text without
  // usable digits, such as a bare "0x", gives 0xFFFFFFFF, the same as a missing property, so that
  // value means no result is known.
  const std::pair<const char*, uint32_t> reads[] = {
      {"0x2A", 42u}, {"2A", 42u}, {"xyz", 0xFFFFFFFFu}, {"", 0xFFFFFFFFu}, {"0x", 0xFFFFFFFFu}};
  for (const auto& [text, value] : reads)
    EXPECT_EQ(CVolumeSnapshotError::getWindowsHRESULT(CProps{{"hresult", text}}), value) << text;
  EXPECT_EQ(CVolumeSnapshotError::getWindowsHRESULT(CProps()), 0xFFFFFFFFu);

  basq::CVolumeID volume = basq::CVolumeID::fromWindowsVolumeName("\\\\?\\Volume{1b2c3d4e-0000-0000-0000-000000000001}\\");
  // Stops here if the name was not parsed, since the comparisons below mean something only for a
  // valid id.
  ASSERT_TRUE(volume.isValid());
  CProps withVolume = CVolumeSnapshotError::addErrorVolumeIDParam(CProps{{"a", "b"}}, volume);
  EXPECT_EQ(withVolume.get("volumeID"), volume.toString());
  EXPECT_TRUE(CVolumeSnapshotError(CVolumeSnapshotError::creationAborted, withVolume).getErrorVolumeID() == volume);
  // A missing or unreadable id comes back as an invalid one instead of an error, so callers must
  // test isValid before using it.
  EXPECT_FALSE(CVolumeSnapshotError::getErrorVolumeID(CProps()).isValid());
  EXPECT_FALSE(CVolumeSnapshotError::getErrorVolumeID(CProps{{"volumeID", "not a volume"}}).isValid());
}

TEST(EngineErrors, FixedDomainsCodesAndProperties) {
  CStreamFormatError sf("Invalid folder item data version.", CStreamFormatError::unsupportedVersion);
  EXPECT_EQ(sf.getDomain(), "streamformat");
  EXPECT_EQ(sf.getCode(), 1);

  CTimeoutError t;
  EXPECT_EQ(t.getDomain(), "TIMEOUT");
  EXPECT_EQ(t.getCode(), 1);

  CServerError s;
  EXPECT_EQ(s.getCode(), -1);
  // The copy is made through a CError pointer and must still be a CServerError. It also outlives
  // the temporary it was cloned from, which is gone after this statement.
  P<CError> sc = CServerError("m", "srv", 7).clone();
  EXPECT_EQ(typeid(*sc), typeid(CServerError));

  CImageRestoreCannotOpenDestDiskError d("\\\\.\\PhysicalDrive1", CProps{{"x", "y"}});
  // The disk path given to the constructor joins the caller's properties under "diskPath".
  EXPECT_EQ(d.getProps(), (CProps{{"diskPath", "\\\\.\\PhysicalDrive1"}, {"x", "y"}}));
  EXPECT_EQ(d.getCode(), 8);
}

TEST(StartBackupError, InStructuredLogForTheLoggedResults) {
  // Runs through the codes from -1 to 14, so the ones that must not be in the structured log, such
  // as 8 and 11 between logged neighbours, are checked as well.
  for (int code = -1; code <= 14; ++code) {
    bool expected = code == 3 || code == 4 || code == 5 || code == 6 || code == 7 || code == 9 || code == 10 ||
                    code == 12;
    EXPECT_EQ(CStartBackupError("m", code).isInStructuredLog(), expected) << code;
  }
}
