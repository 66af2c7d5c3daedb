/*
 * Pins down the text of the backup report entries and how it is read back. The tests build an
 * entry at a fixed time, compare its line with a literal, and in most cases parse that line again
 * and compare the values. Lines cut short and texts that no entry writes are covered too, since
 * some of these fall back to defaults while others must throw. A change to a literal here is a
 * change to the report format.
 */
#include <gtest/gtest.h>

#include "ReportTestSupport.h"

#include "basq/Error.h"
#include "strx/BackupReportEntries.h"

using basq::CError;
using basq::CProps;
using basq::CTime;
using basq::CTimeSpan;
using basq::IFileInfoBase;
using basq::String;
using strx::CBackupPath;
using strx::CBackupReportFolderEntry;
using strx::CBackupReportFolderItemEntry;
using strx::CBackupReportMetaInfoEntry;
using strx::CBackupReportStatisticsEntry;
using strx::CBackupReportVolumeEntry;
using strx::CBackupStatistics;
using strx::CBackupVerifierResultLogEntry;
using strx::CBadSectorInfo;
using strx::CFolderItem;

namespace {

using reportstest::kMorning;
// The stamp that kMorning gives, with the comma that follows it; expected lines start with it.
const String kStamp(u"2024-03-07T09:05:00,");

// A folder path has an escaping of its own, in which the quote is the escape character: a quote
// becomes "*, a carriage return "{ and a line feed "}. Backslashes and commas stay as they are,
// which keeps ordinary Windows paths readable.
TEST(BackupReportFolderEntry, QuotesAndLineBreaksOfThePathRoundTrip) {
  struct Case {
    const char16_t* path;
    const char16_t* written;
  };
  // The fourth path already contains "{ and "} as plain text. Its quotes are written as "*, so
  // reading it back does not turn them into line breaks. The last one ends in "* and checks the
  // same for the escaped quote itself.
  const Case cases[] = {
      {u"C:\\Users\\a,b", u"C:\\Users\\a,b"},
      {u"C:\\a \"b\"", u"C:\\a \"*b\"*"},
      {u"C:\\cr\rlf\nend", u"C:\\cr\"{lf\"}end"},
      {u"C:\\q\"{x\"}", u"C:\\q\"*{x\"*}"},
      {u"|$|/Mail/\"*", u"|$|/Mail/\"**"},
  };
  for (const auto& c : cases) {
    CBackupReportFolderEntry entry(CBackupPath(String(c.path)), kMorning);
    EXPECT_EQ(entry.toString(), kStamp + u"F," + c.written);
    EXPECT_FALSE(entry.mustFlushAfterWritingEntry());
    CBackupReportFolderEntry back(entry.toString());
    EXPECT_EQ(back.getFolderPath().getPath(), String(c.path));
    // The line carries no path type, so the type must come out of the path text again, as it does
    // for a path built directly.
    EXPECT_EQ(back.getFolderPath().getPathType().getTypeID(), CBackupPath(String(c.path)).getPathType().getTypeID());
    EXPECT_EQ(back.getTime(), kMorning);
  }
}

// The faulty flag is not a constructor argument, so this helper lets the table below set it in one
// expression.
CFolderItem item(IFileInfoBase::Type type, const String& name, int64_t size, CTime modified, bool faulty = false) {
  CFolderItem i(type, name, size, modified);
  i.setFaulty(faulty);
  return i;
}

TEST(BackupReportFolderItemEntry, Lines) {
  CError error("Access denied", "filesystem", 5);
  struct Case {
    CBackupReportFolderItemEntry::BackupItemStatus status;
    CFolderItem item;
    const CError* error;
    const char16_t* written;
    bool errorBack;
  };
  // An error is written only with the status Error: the second case passes one with Unchanged, and
  // it is left out. Error without an error object writes the null form _,_,{} and reads back as no
  // error. The undefined type 9 is written as UK.
  const Case cases[] = {
      {CBackupReportFolderItemEntry::Changed, item(IFileInfoBase::typeFile, u"na,me \"x\" \\y", 1234, kMorning), nullptr,
       uR"(C,K,FI,"na,me \"x\" \\y",1234,2024-03-07T09:05:00)", false},
      {CBackupReportFolderItemEntry::Unchanged, item(IFileInfoBase::typeFolder, u"dir", -1, CTime()), &error,
       uR"(U,K,FO,"dir",-1,xxxx-xx-xxTxx:xx:xx)", false},
      {CBackupReportFolderItemEntry::Error, item(IFileInfoBase::typeSymLink, u"link", 0, kMorning, true), &error,
       uR"(E,E,SY,"link",0,2024-03-07T09:05:00,filesystem,5,{"-msg-":"Access denied"})", true},
      {CBackupReportFolderItemEntry::Error, item(IFileInfoBase::typeOther, u"pipe", 7, kMorning), nullptr,
       uR"(E,K,SP,"pipe",7,2024-03-07T09:05:00,_,_,{})", false},
      {CBackupReportFolderItemEntry::Changed, item(IFileInfoBase::Type(9), u"odd", 1, kMorning), nullptr,
       uR"(C,K,UK,"odd",1,2024-03-07T09:05:00)", false},
  };
  for (const auto& c : cases) {
    CBackupReportFolderItemEntry entry(c.status, c.item, c.error, kMorning);
    EXPECT_EQ(entry.toString(), kStamp + u"T," + c.written);
    CBackupReportFolderItemEntry back(entry.toString());
    EXPECT_EQ(back.getBackupItemStatus(), c.status);
    const CFolderItem& i = back.getFolderItem();
    EXPECT_EQ(i.getName(), c.item.getName());
    // The type is the one value that need not survive: 9 comes back as typeUnknown.
    EXPECT_EQ(i.getType(), c.item.getType() == IFileInfoBase::Type(9) ? IFileInfoBase::typeUnknown : c.item.getType());
    EXPECT_EQ(i.getSize(), c.item.getSize());
    EXPECT_EQ(i.getDataModifiedTime(), c.item.getDataModifiedTime());
    EXPECT_EQ(i.isFaulty(), c.item.isFaulty());
    // ASSERT stops the test here, because the error is dereferenced next. The written text in the
    // message tells which case failed.
    ASSERT_EQ(bool(back.getError()), c.errorBack) << String(c.written).toUTF8();
    if (c.errorBack) {
      EXPECT_EQ(back.getError()->getMessage(), "Access denied");
    }
  }
}

TEST(BackupReportFolderItemEntry, UnknownTextsFallBack) {
  CBackupReportFolderItemEntry e(kStamp + uR"(T,X,K2,??,"n",5,2024-03-07T09:05:00)");
  EXPECT_EQ(e.getBackupItemStatus(), CBackupReportFolderItemEntry::Unchanged);
  EXPECT_FALSE(e.getFolderItem().isFaulty());
  EXPECT_EQ(e.getFolderItem().getType(), IFileInfoBase::typeUnknown);
  // The structure is strict all the same: a character between the closing quote and the comma
  // throws.
  EXPECT_THROW(CBackupReportFolderItemEntry(kStamp + uR"(T,C,K,FI,"n"5,2024-03-07T09:05:00)"), CError);
}

// The plan name is quoted, so its comma does not end the field, and the offset may be negative.
TEST(BackupReportMetaInfoEntry, NameAndOffset) {
  CBackupReportMetaInfoEntry e(u"Plan \"A\", daily", -60, kMorning);
  EXPECT_TRUE(e.mustFlushAfterWritingEntry());
  EXPECT_EQ(e.toString(), kStamp + uR"(M,"Plan \"A\", daily",-60)");
  CBackupReportMetaInfoEntry back(e.toString());
  EXPECT_EQ(back.getBackupPlanName(), u"Plan \"A\", daily");
  EXPECT_EQ(back.getTimeZoneOffsetMinutes(), -60);
  CBackupReportMetaInfoEntry old(kStamp + uR"(M,"Plan")");
  // Without an offset in the line, the local one at the entry's time is used. It depends on the
  // machine, so the expected value is computed and not written out.
  EXPECT_EQ(old.getTimeZoneOffsetMinutes(), basq::CTimeFields::getLocalDeltaMinutesToUTC(kMorning));
}

// Across the five value groups, file, folder, symlink, special and unknown are each non-zero at
// least once, so a mixed-up group or kind shows in the line. The 12 microseconds in the start time
// show that it is kept more precisely than the entry's stamp.
CBackupStatistics sampleStatistics() {
  CBackupStatistics st;
  st.setStartTime(kMorning + CTimeSpan::fromMicros(12));
  st.setEndTime(kMorning + CTimeSpan::fromSeconds(90));
  st.setPrepareTime(CTimeSpan::fromMicros(1500000));
  st.setRunTime(CTimeSpan::fromSeconds(90));
  st.setErrorCount(2);
  st.setProcessedFileMainDataSize(4096);
  st.getProcessedCountValues().setFileValue(10);
  st.getProcessedCountValues().setFolderValue(3);
  st.getChangedCountValues().setSymLinkValue(1);
  st.getChangedFullSizeValues().setSpecialValue(5);
  st.getChangedDiffSizeValues().setUnknownValue(6);
  st.getDeletedCountValues().setFileValue(-1);
  st.setHardLinkCount(4);
  st.setBackupType(strx::backupTypeImageBased);
  st.setImageBackupVolumeSizeSum(100);
  st.setImageBackupPayloadSourceSize(80);
  st.setImageBackupPayloadDestSize(60);
  st.setImageBackupOverheadSize(7);
  return st;
}

// Start and end are precise stamps, while prepare and run time are microseconds: 1.5 s is 1500000
// and 90 s is 90000000. The keys in the maps stand in alphabetical order, not in the order in
// which the values were set.
const char16_t kStatisticsLine[] =
    uR"(N,2024-03-07T09:05:00.000012,2024-03-07T09:06:30.000000,1500000,90000000,2,4096,)"
    uR"({"file":"10","folder":"3","special":"0","symlink":"0","unknown":"0"},)"
    uR"({"file":"0","folder":"0","special":"0","symlink":"1","unknown":"0"},)"
    uR"({"file":"0","folder":"0","special":"5","symlink":"0","unknown":"0"},)"
    uR"({"file":"0","folder":"0","special":"0","symlink":"0","unknown":"6"},)"
    uR"({"file":"-1","folder":"0","special":"0","symlink":"0","unknown":"0"},4,imageBased,100,80,60,7)";

TEST(BackupReportStatisticsEntry, FullLine) {
  CBackupReportStatisticsEntry e(sampleStatistics(), kMorning);
  EXPECT_TRUE(e.mustFlushAfterWritingEntry());
  EXPECT_EQ(e.toString(), kStamp + kStatisticsLine);
  EXPECT_EQ(CBackupReportStatisticsEntry(e.toString()).getStatistics(), sampleStatistics());
}

TEST(BackupReportStatisticsEntry, ShortenedLinesKeepDefaults) {
  String full = kStamp + kStatisticsLine;
  // Cuts the line right behind the fifth map, so the hard link count and all image fields are
  // missing and must read as defaults.
  String afterMaps = full.left(full.find(u",4,imageBased"));
  CBackupStatistics st = CBackupReportStatisticsEntry(afterMaps).getStatistics();
  EXPECT_EQ(st.getDeletedCountValues().getFileValue(), -1);
  EXPECT_EQ(st.getHardLinkCount(), 0);
  EXPECT_EQ(st.getBackupType(), strx::backupTypeFileBased);
  EXPECT_EQ(st.getImageBackupOverheadSize(), 0);

  // One more field is present now: the hard link count is taken, and the backup type still
  // defaults to file based.
  st = CBackupReportStatisticsEntry(afterMaps + u",4").getStatistics();
  EXPECT_EQ(st.getHardLinkCount(), 4);
  EXPECT_EQ(st.getBackupType(), strx::backupTypeFileBased);
  EXPECT_EQ(st.getImageBackupVolumeSizeSum(), 0);

  // A missing backup type is accepted but an unknown name is not. The same holds for writing,
  // where a value outside the enumeration throws.
  EXPECT_THROW(CBackupReportStatisticsEntry(afterMaps + u",4,diskBased,1,2,3,4"), basq::CInvalidArgError);
  CBackupStatistics badType;
  badType.setBackupType(strx::BackupType(3));
  EXPECT_THROW(CBackupReportStatisticsEntry(badType, kMorning).toString(), basq::CInvalidArgError);
}

// Covers the three quoted names, in which backslashes are doubled and quotes escaped, then the
// sizes, the error and the bad sector counts. The error stands in the middle of the line, so
// parsing it must stop exactly behind its map.
TEST(BackupReportVolumeEntry, LinesAndShortenedLines) {
  CError error("Snapshot failed", "sysshot", 4);
  CBackupReportVolumeEntry e(u"\\\\?\\Volume{1}\\", u"C:\\", u"Sys \"tem\"", 1000, strx::volumeBackupReverseIncremental,
                             800, 600, 70, CBadSectorInfo(1, 2, 3), &error, kMorning);
  EXPECT_FALSE(e.mustFlushAfterWritingEntry());
  const String line = e.toString();
  EXPECT_EQ(line, kStamp + uR"(V,"\\\\?\\Volume{1}\\","C:\\","Sys \"tem\"",1000,reverseIncremental,800,600,70,)"
                           uR"(sysshot,4,{"-msg-":"Snapshot failed"},1,2,3)");
  CBackupReportVolumeEntry back(line);
  EXPECT_EQ(back.getVolumeID(), u"\\\\?\\Volume{1}\\");
  EXPECT_EQ(back.getBestVolumeMountPoint(), u"C:\\");
  EXPECT_EQ(back.getVolumeLabel(), u"Sys \"tem\"");
  EXPECT_EQ(back.getVolumeSize(), 1000);
  EXPECT_EQ(back.getBackupType(), strx::volumeBackupReverseIncremental);
  EXPECT_EQ(back.getBackupPayloadSourceSize(), 800);
  EXPECT_EQ(back.getBackupPayloadDestSize(), 600);
  EXPECT_EQ(back.getBackupOverheadSize(), 70);
  // Must hold before the error is dereferenced below.
  ASSERT_TRUE(back.getError());
  EXPECT_EQ(back.getError()->getDomain(), "sysshot");
  EXPECT_EQ(back.getBadSectorInfo().getUndeterminedCount(), 3);

  CBackupReportVolumeEntry noError(u"v", u"m", u"l", 1, strx::volumeBackupFull, 2, 3, 4, CBadSectorInfo(), nullptr, kMorning);
  // A null error still fills its three fields with _,_,{}, which keeps the sector counts in their
  // places.
  EXPECT_EQ(noError.toString(), kStamp + uR"(V,"v","m","l",1,full,2,3,4,_,_,{},0,0,0)");

  // A line may end behind the overhead size or behind the error; what is missing reads as no error
  // and as zero counts.
  CBackupReportVolumeEntry afterOverhead(kStamp + uR"(V,"v","m","l",1,full,2,3,4)");
  EXPECT_FALSE(afterOverhead.getError());
  EXPECT_EQ(afterOverhead.getBadSectorInfo().getKnownCount(), 0);
  CBackupReportVolumeEntry afterError(kStamp + uR"(V,"v","m","l",1,full,2,3,4,io,1,{"-msg-":"x"})");
  ASSERT_TRUE(afterError.getError());
  EXPECT_EQ(afterError.getBadSectorInfo().getUnknownCount(), 0);

  EXPECT_THROW(CBackupReportVolumeEntry(kStamp + uR"(V,"v","m","l",1,partial,2,3,4)"), basq::CInvalidArgError);
  // Built outside the EXPECT_THROW, which shows that the constructor accepts the bad type and only
  // toString rejects it.
  CBackupReportVolumeEntry badType(u"v", u"m", u"l", 1, strx::VolumeBackupType(2), 2, 3, 4, CBadSectorInfo(), nullptr,
                                   kMorning);
  EXPECT_THROW(badType.toString(), basq::CInvalidArgError);
}

TEST(BackupVerifierResultLogEntry, Texts) {
  struct Case {
    int value;
    const char* written;
    int readBack;
  };
  // The value 9 has no text of its own. It is written as the unknown result, and that text reads
  // back as 0, the aborted state, so an unclear result does not pass for a success.
  const Case cases[] = {{0, "VERIFICATION ABORTED", 0},         {1, "VERIFICATION FAILED", 1},
                        {2, "VERIFICATION SUCCESSFULL", 2},     {3, "VERIFICATION DETECTED ERRORS", 3},
                        {4, "VERIFIED AND REPAIRED", 4},        {9, "UNKNOWN VERIFICATION RESULT", 0}};
  for (const auto& c : cases) {
    CBackupVerifierResultLogEntry e(CBackupVerifierResultLogEntry::VerifyResult(c.value), kMorning);
    EXPECT_TRUE(e.mustFlushAfterWritingEntry());
    EXPECT_EQ(e.toString(), kStamp + u"W," + String(c.written));
    EXPECT_EQ(CBackupVerifierResultLogEntry(e.toString()).getBackupVerifierResult(), c.readBack) << c.written;
  }
  // The comparison is case-sensitive: the success text in lower case is not recognised and reads
  // as Aborted.
  EXPECT_EQ(CBackupVerifierResultLogEntry(kStamp + u"W,verification successfull").getBackupVerifierResult(),
            CBackupVerifierResultLogEntry::Aborted);
}

}  // namespace
