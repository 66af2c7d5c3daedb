#include <gtest/gtest.h>

#include "StreamHelpers.h"
#include "strx/BackupStatistics.h"
#include "strx/EngineErrors.h"

using basq::String;
using strx::CBackupStatistics;
using strx::CFileTypeValues;

namespace {

CFileTypeValues values(int64_t base) {
  CFileTypeValues v;
  v.setFileValue(base + 1);
  v.setFolderValue(base + 2);
  v.setSymLinkValue(base + 3);
  v.setSpecialValue(base + 4);
  v.setUnknownValue(base + 5);
  return v;
}

CBackupStatistics filled() {
  CBackupStatistics s;
  s.setStartTime(basq::CTime::fromMicros(1700000000000000));
  s.setEndTime(basq::CTime::fromMicros(1700000100000000));
  s.setProcessedFileMainDataSize(1000);
  s.getProcessedCountValues() = values(10);
  s.getChangedCountValues() = values(20);
  s.getChangedFullSizeValues() = values(30);
  s.getChangedDiffSizeValues() = values(40);
  s.getDeletedCountValues() = values(50);
  s.setRunTime(basq::CTimeSpan::fromSeconds(90));
  s.setPrepareTime(basq::CTimeSpan::fromSeconds(5));
  s.setHardLinkCount(6);
  s.setErrorCount(7);
  return s;
}

// Writes statistics in an explicit version, as older programs stored them.
void writeVersion(basq::CDataOutStream& out, uint8_t version, const CBackupStatistics& s) {
  out.writeUInt8(version);
  out.writeInt64(s.getStartTime().toMicros()).writeInt64(s.getEndTime().toMicros());
  out.writeInt64(s.getProcessedFileMainDataSize());
  s.getProcessedCountValues().store(out);
  s.getChangedCountValues().store(out);
  s.getChangedFullSizeValues().store(out);
  s.getChangedDiffSizeValues().store(out);
  s.getDeletedCountValues().store(out);
  out.writeInt64(s.getRunTime().toMicros()).writeInt64(s.getPrepareTime().toMicros());
  if (version >= 2) out.writeInt64(s.getHardLinkCount());
  out.writeInt64(s.getErrorCount());
  if (version >= 3) {
    out.writeInt32(s.getBackupType());
    out.writeInt64(s.getImageBackupVolumeSizeSum()).writeInt64(s.getImageBackupPayloadSourceSize());
    out.writeInt64(s.getImageBackupPayloadDestSize()).writeInt64(s.getImageBackupOverheadSize());
  }
}

TEST(BackupStatistics, EveryStoredVersionReadsBack) {
  CBackupStatistics image = filled();
  image.setBackupType(strx::backupTypeImageBased);
  image.setImageBackupVolumeSizeSum(100);
  image.setImageBackupPayloadSourceSize(50);
  image.setImageBackupPayloadDestSize(40);
  image.setImageBackupOverheadSize(3);
  for (uint8_t version : {1, 2, 3}) {
    SCOPED_TRACE(int(version));
    strxtest::MemStream m;
    writeVersion(m.out, version, image);
    CBackupStatistics back;
    back.load(m.rewind());
    EXPECT_EQ(m.in.getRemaining(), 0);
    CBackupStatistics expected = image;
    if (version < 2) expected.setHardLinkCount(0);
    if (version < 3) {
      expected.setBackupType(strx::backupTypeFileBased);
      expected.setImageBackupVolumeSizeSum(0);
      expected.setImageBackupPayloadSourceSize(0);
      expected.setImageBackupPayloadDestSize(0);
      expected.setImageBackupOverheadSize(0);
    }
    EXPECT_EQ(back, expected);
    EXPECT_EQ(back.getErrorCount(), 7);
  }
}

TEST(BackupStatistics, WritesTheOldestVersionThatHoldsTheValues) {
  struct {
    const char* name;
    void (*change)(CBackupStatistics&);
    int version;
  } cases[] = {
      {"default", [](CBackupStatistics&) {}, 2},
      {"filled file-based", [](CBackupStatistics& s) { s = filled(); }, 2},
      {"image type", [](CBackupStatistics& s) { s.setBackupType(strx::backupTypeImageBased); }, 3},
      {"overhead", [](CBackupStatistics& s) { s.setImageBackupOverheadSize(1); }, 3},
      {"volume sum", [](CBackupStatistics& s) { s.setImageBackupVolumeSizeSum(-1); }, 3},
      {"payload source", [](CBackupStatistics& s) { s.setImageBackupPayloadSourceSize(2); }, 3},
      {"payload dest", [](CBackupStatistics& s) { s.setImageBackupPayloadDestSize(2); }, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CBackupStatistics s;
    c.change(s);
    strxtest::MemStream m;
    s.store(m.out);
    EXPECT_EQ(m.rewind().readUInt8(), c.version);
    CBackupStatistics back;
    back.load(m.rewind());
    EXPECT_EQ(back, s);
    EXPECT_EQ(m.in.getRemaining(), 0);
  }
}

TEST(BackupStatistics, RefusesUnknownVersions) {
  for (uint8_t version : {0, 4}) {
    strxtest::MemStream m;
    m.out.writeUInt8(version);
    CBackupStatistics s;
    try {
      s.load(m.rewind());
      FAIL();
    } catch (const strx::CStreamFormatError& e) {
      EXPECT_EQ(e.getMessage(), String("Invalid backup statistics data version ") + basq::toString(int(version)));
      EXPECT_EQ(e.getCode(), 1);
    }
  }
  strxtest::MemStream m;
  m.out.writeUInt8(9);
  CFileTypeValues v;
  try {
    v.load(m.rewind());
    FAIL();
  } catch (const strx::CStreamFormatError& e) {
    EXPECT_EQ(e.getMessage(), String("Invalid file type values data version 9"));
    EXPECT_EQ(e.getCode(), 1);
  }
}

TEST(BackupStatistics, AddingKeepsTimesAndType) {
  CBackupStatistics a = filled();
  CBackupStatistics b = filled();
  b.setBackupType(strx::backupTypeImageBased);
  b.setStartTime(basq::CTime::fromMicros(5));
  b.setImageBackupOverheadSize(4);
  a += b;
  EXPECT_EQ(a.getBackupType(), strx::backupTypeFileBased);
  EXPECT_EQ(a.getStartTime().toMicros(), 1700000000000000);
  EXPECT_EQ(a.getProcessedFileMainDataSize(), 2000);
  EXPECT_EQ(a.getDeletedCountValues().getUnknownValue(), 110);
  EXPECT_EQ(a.getRunTime().toMicros(), basq::CTimeSpan::fromSeconds(180).toMicros());
  EXPECT_EQ(a.getHardLinkCount(), 12);
  EXPECT_EQ(a.getErrorCount(), 14);
  EXPECT_EQ(a.getImageBackupOverheadSize(), 4);
  EXPECT_NE(a, filled());
}

// Statistics are read back from stored records; sums of damaged figures
// saturate instead of overflowing.
TEST(BackupStatistics, SumsOfDamagedFiguresSaturate) {
  CBackupStatistics a;
  a.setProcessedFileMainDataSize(INT64_MAX);
  a.setRunTime(basq::CTimeSpan::fromMicros(INT64_MAX));
  a.setErrorCount(INT64_MAX);
  a.getProcessedCountValues().setFileValue(INT64_MAX);
  CBackupStatistics b = a;
  b.setImageBackupPayloadDestSize(INT64_MIN);
  b.setImageBackupOverheadSize(INT64_MAX);
  a += b;
  a += b;
  EXPECT_EQ(a.getProcessedFileMainDataSize(), INT64_MAX);
  EXPECT_EQ(a.getRunTime().toMicros(), INT64_MAX);
  EXPECT_EQ(a.getErrorCount(), INT64_MAX);
  EXPECT_EQ(a.getProcessedCountValues().getFileValue(), INT64_MAX);
  a.getProcessedCountValues().setFolderValue(1);
  EXPECT_EQ(a.getProcessedCountValues().getTotalValue(), INT64_MAX);
  a.addErrorCount(1);
  EXPECT_EQ(a.getErrorCount(), INT64_MAX);
  CFileTypeValues low;
  low.setFileValue(INT64_MIN);
  low -= a.getProcessedCountValues();
  EXPECT_EQ(low.getFileValue(), INT64_MIN);
  low.add(1, -1);  // a file
  EXPECT_EQ(low.getFileValue(), INT64_MIN);

  b.setBackupType(strx::backupTypeImageBased);
  basq::CProps p = b.toAnalyticsValueMapElement(true);
  EXPECT_EQ(p.get("imageChangeSize"), String(std::to_string(INT64_MIN)));
}

TEST(FileTypeValues, KindsArithmeticAndText) {
  CFileTypeValues v;
  for (int kind : {1, 2, 3, 4, 7, 0}) v.add(kind, kind);
  EXPECT_EQ(v.getFileValue(), 1);
  EXPECT_EQ(v.getFolderValue(), 2);
  EXPECT_EQ(v.getSymLinkValue(), 3);
  EXPECT_EQ(v.getSpecialValue(), 4);
  EXPECT_EQ(v.getUnknownValue(), 7);
  EXPECT_EQ(v.getTotalValue(), 17);
  CFileTypeValues w = v;
  w += v;
  w -= v;
  EXPECT_EQ(w, v);

  CFileTypeValues plain;
  plain.setFileValue(-3);
  plain.setSymLinkValue(-1);
  basq::P<basq::CXMLElement> e = plain.toXMLElement("changedCount");
  EXPECT_EQ(e->getName(), String("changedCount"));
  ASSERT_EQ(e->getChildren().size(), 2u);
  EXPECT_EQ(e->getChildren()[0]->getName(), String("files"));
  EXPECT_EQ(e->getChildren()[0]->getText(), String("-3"));
  EXPECT_EQ(v.toXMLElement("x")->getChildren().size(), 5u);

  basq::CProps p = v.toAnalyticsValueMapElement("processedCount");
  EXPECT_EQ(p.size(), 3u);
  EXPECT_EQ(p.get("processedCount.symLinks"), String("3"));
}

TEST(BackupStatistics, XMLElement) {
  CBackupStatistics s = filled();
  s.setEndTime(basq::CTime::invalid());
  basq::P<basq::CXMLElement> e = s.toXMLElement();
  EXPECT_EQ(e->getName(), String("stats"));
  const char* names[] = {"startTime",
                         "endTime",
                         "processedFileMainDataSize",
                         "processedCount",
                         "changedCount",
                         "changedFullSize",
                         "changedDiffSize",
                         "deletedCount",
                         "runTime",
                         "prepareTime",
                         "hardLinkCount",
                         "imageBackupVolumeSizeSum",
                         "imageBackupPayloadSourceSize",
                         "imageBackupPayloadDestSize",
                         "imageBackupOverheadSize",
                         "backupType",
                         "errorCount"};
  ASSERT_EQ(e->getChildren().size(), std::size(names));
  for (size_t i = 0; i < std::size(names); ++i) EXPECT_EQ(e->getChildren()[i]->getName(), String(names[i]));
  EXPECT_EQ(e->getChildren()[0]->getText(), basq::CTimeFields(s.getStartTime(), 0).toISODateTime(3));
  EXPECT_TRUE(e->getChildren()[1]->getText().isEmpty());
  EXPECT_EQ(e->getChildren()[8]->getText(), s.getRunTime().toStringHMS());
  EXPECT_EQ(e->getChildren()[15]->getText(), String("fileBased"));
  EXPECT_EQ(e->getChildren()[16]->getText(), String("7"));
}

TEST(BackupStatistics, AnalyticsValues) {
  CBackupStatistics s = filled();
  basq::CProps brief = s.toAnalyticsValueMapElement(false);
  EXPECT_EQ(brief.size(), 2u);
  EXPECT_TRUE(brief.has("runTime") && brief.has("errorCount"));

  basq::CProps file = s.toAnalyticsValueMapElement(true);
  EXPECT_EQ(file.get("hardLinkCount"), String("6"));
  EXPECT_EQ(file.get("deletedCount.folders"), String("52"));
  EXPECT_FALSE(file.has("imageChangePercentage"));
  EXPECT_EQ(file.size(), 2u + 4u + 1u + 15u + 1u);

  struct {
    int64_t sum, source;
    const char* percent;
  } cases[] = {{0, 10, "100.000000"}, {100, 250, "100.000000"}, {200, 50, "25.000000"}, {-5, 0, "100.000000"}};
  for (const auto& c : cases) {
    CBackupStatistics image;
    image.setBackupType(strx::backupTypeImageBased);
    image.setImageBackupVolumeSizeSum(c.sum);
    image.setImageBackupPayloadSourceSize(c.source);
    image.setImageBackupPayloadDestSize(30);
    image.setImageBackupOverheadSize(12);
    basq::CProps p = image.toAnalyticsValueMapElement(true);
    EXPECT_EQ(p.get("imageChangePercentage"), String(c.percent));
    EXPECT_EQ(p.get("imageChangeSize"), String("18"));
    EXPECT_EQ(p.get("backupType"), String("imageBased"));
    EXPECT_EQ(p.get("startTime"), String());
    EXPECT_FALSE(p.has("hardLinkCount"));
  }
}

}  // namespace
