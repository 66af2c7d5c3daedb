#include "strx/BackupStatistics.h"

#include <cstdio>

#include "basq/Arithmetic.h"
#include "basq/FileSystem.h"
#include "strx/EngineErrors.h"

namespace strx {

using basq::String;

void CFileTypeValues::add(int kind, int64_t value) {
  switch (kind) {
    case basq::IFileInfoBase::typeFile: m_file = basq::saturatingAdd(m_file, value); break;
    case basq::IFileInfoBase::typeFolder: m_folder = basq::saturatingAdd(m_folder, value); break;
    case basq::IFileInfoBase::typeSymLink: m_symLink = basq::saturatingAdd(m_symLink, value); break;
    case basq::IFileInfoBase::typeOther: m_special = basq::saturatingAdd(m_special, value); break;
    default: m_unknown = basq::saturatingAdd(m_unknown, value); break;
  }
}

CFileTypeValues& CFileTypeValues::operator+=(const CFileTypeValues& o) {
  m_file = basq::saturatingAdd(m_file, o.m_file);
  m_folder = basq::saturatingAdd(m_folder, o.m_folder);
  m_symLink = basq::saturatingAdd(m_symLink, o.m_symLink);
  m_special = basq::saturatingAdd(m_special, o.m_special);
  m_unknown = basq::saturatingAdd(m_unknown, o.m_unknown);
  return *this;
}

CFileTypeValues& CFileTypeValues::operator-=(const CFileTypeValues& o) {
  m_file = basq::saturatingSub(m_file, o.m_file);
  m_folder = basq::saturatingSub(m_folder, o.m_folder);
  m_symLink = basq::saturatingSub(m_symLink, o.m_symLink);
  m_special = basq::saturatingSub(m_special, o.m_special);
  m_unknown = basq::saturatingSub(m_unknown, o.m_unknown);
  return *this;
}

bool CFileTypeValues::operator==(const CFileTypeValues& o) const {
  return m_file == o.m_file && m_folder == o.m_folder && m_symLink == o.m_symLink && m_special == o.m_special &&
         m_unknown == o.m_unknown;
}

void CFileTypeValues::load(basq::CDataInStream& in) {
  uint8_t version = in.readUInt8();
  if (version != 1)
    throw CStreamFormatError(String("Invalid file type values data version ") + basq::toString(int(version)),
                             CStreamFormatError::unsupportedVersion);
  m_file = in.readInt64();
  m_folder = in.readInt64();
  m_symLink = in.readInt64();
  m_special = in.readInt64();
  m_unknown = in.readInt64();
}

void CFileTypeValues::store(basq::CDataOutStream& out) const {
  out.writeUInt8(1);
  out.writeInt64(m_file).writeInt64(m_folder).writeInt64(m_symLink).writeInt64(m_special).writeInt64(m_unknown);
}

basq::P<basq::CXMLElement> CFileTypeValues::toXMLElement(const String& name) const {
  basq::P<basq::CXMLElement> e(new basq::CXMLElement(name));
  e->addChild("files", basq::toString(m_file));
  e->addChild("folders", basq::toString(m_folder));
  if (m_symLink > 0) e->addChild("symLinks", basq::toString(m_symLink));
  if (m_special > 0) e->addChild("specials", basq::toString(m_special));
  if (m_unknown > 0) e->addChild("unknowns", basq::toString(m_unknown));
  return e;
}

basq::CProps CFileTypeValues::toAnalyticsValueMapElement(const String& prefix) const {
  basq::CProps p;
  p.set(prefix + ".files", basq::toString(m_file));
  p.set(prefix + ".folders", basq::toString(m_folder));
  p.set(prefix + ".symLinks", basq::toString(m_symLink));
  return p;
}

CBackupStatistics& CBackupStatistics::operator+=(const CBackupStatistics& o) {
  m_processedFileMainDataSize = basq::saturatingAdd(m_processedFileMainDataSize, o.m_processedFileMainDataSize);
  m_processedCount += o.m_processedCount;
  m_changedCount += o.m_changedCount;
  m_changedFullSize += o.m_changedFullSize;
  m_changedDiffSize += o.m_changedDiffSize;
  m_deletedCount += o.m_deletedCount;
  m_runTime += o.m_runTime;
  m_prepareTime += o.m_prepareTime;
  m_hardLinkCount = basq::saturatingAdd(m_hardLinkCount, o.m_hardLinkCount);
  m_errorCount = basq::saturatingAdd(m_errorCount, o.m_errorCount);
  m_imageVolumeSizeSum = basq::saturatingAdd(m_imageVolumeSizeSum, o.m_imageVolumeSizeSum);
  m_imagePayloadSourceSize = basq::saturatingAdd(m_imagePayloadSourceSize, o.m_imagePayloadSourceSize);
  m_imagePayloadDestSize = basq::saturatingAdd(m_imagePayloadDestSize, o.m_imagePayloadDestSize);
  m_imageOverheadSize = basq::saturatingAdd(m_imageOverheadSize, o.m_imageOverheadSize);
  return *this;
}

bool CBackupStatistics::operator==(const CBackupStatistics& o) const {
  return m_startTime.toMicros() == o.m_startTime.toMicros() && m_endTime.toMicros() == o.m_endTime.toMicros() &&
         m_backupType == o.m_backupType && m_processedFileMainDataSize == o.m_processedFileMainDataSize &&
         m_processedCount == o.m_processedCount && m_changedCount == o.m_changedCount &&
         m_changedFullSize == o.m_changedFullSize && m_changedDiffSize == o.m_changedDiffSize &&
         m_deletedCount == o.m_deletedCount && m_runTime.toMicros() == o.m_runTime.toMicros() &&
         m_prepareTime.toMicros() == o.m_prepareTime.toMicros() && m_hardLinkCount == o.m_hardLinkCount &&
         m_errorCount == o.m_errorCount && m_imageVolumeSizeSum == o.m_imageVolumeSizeSum &&
         m_imagePayloadSourceSize == o.m_imagePayloadSourceSize &&
         m_imagePayloadDestSize == o.m_imagePayloadDestSize && m_imageOverheadSize == o.m_imageOverheadSize;
}

void CBackupStatistics::load(basq::CDataInStream& in) {
  uint8_t version = in.readUInt8();
  if (version < 1 || version > 3)
    throw CStreamFormatError(String("Invalid backup statistics data version ") + basq::toString(int(version)),
                             CStreamFormatError::unsupportedVersion);
  m_startTime = basq::CTime::fromMicros(in.readInt64());
  m_endTime = basq::CTime::fromMicros(in.readInt64());
  m_processedFileMainDataSize = in.readInt64();
  m_processedCount.load(in);
  m_changedCount.load(in);
  m_changedFullSize.load(in);
  m_changedDiffSize.load(in);
  m_deletedCount.load(in);
  m_runTime = basq::CTimeSpan::fromMicros(in.readInt64());
  m_prepareTime = basq::CTimeSpan::fromMicros(in.readInt64());
  m_hardLinkCount = version >= 2 ? in.readInt64() : 0;
  m_errorCount = in.readInt64();
  if (version >= 3) {
    m_backupType = static_cast<BackupType>(in.readInt32());
    m_imageVolumeSizeSum = in.readInt64();
    m_imagePayloadSourceSize = in.readInt64();
    m_imagePayloadDestSize = in.readInt64();
    m_imageOverheadSize = in.readInt64();
  } else {
    m_backupType = backupTypeFileBased;
    m_imageVolumeSizeSum = m_imagePayloadSourceSize = m_imagePayloadDestSize = m_imageOverheadSize = 0;
  }
}

void CBackupStatistics::store(basq::CDataOutStream& out) const {
  const bool image = m_backupType != backupTypeFileBased || m_imageVolumeSizeSum != 0 ||
                     m_imagePayloadSourceSize != 0 || m_imagePayloadDestSize != 0 || m_imageOverheadSize != 0;
  out.writeUInt8(image ? 3 : 2);
  out.writeInt64(m_startTime.toMicros()).writeInt64(m_endTime.toMicros()).writeInt64(m_processedFileMainDataSize);
  m_processedCount.store(out);
  m_changedCount.store(out);
  m_changedFullSize.store(out);
  m_changedDiffSize.store(out);
  m_deletedCount.store(out);
  out.writeInt64(m_runTime.toMicros()).writeInt64(m_prepareTime.toMicros());
  out.writeInt64(m_hardLinkCount).writeInt64(m_errorCount);
  if (image) {
    out.writeInt32(m_backupType);
    out.writeInt64(m_imageVolumeSizeSum).writeInt64(m_imagePayloadSourceSize);
    out.writeInt64(m_imagePayloadDestSize).writeInt64(m_imageOverheadSize);
  }
}

static String timeText(basq::CTime t) {
  return t.isValid() ? basq::CTimeFields(t, 0).toISODateTime(3) : String();
}

basq::P<basq::CXMLElement> CBackupStatistics::toXMLElement() const {
  basq::P<basq::CXMLElement> e(new basq::CXMLElement("stats"));
  e->addChild("startTime", timeText(m_startTime));
  e->addChild("endTime", timeText(m_endTime));
  e->addChild("processedFileMainDataSize", basq::toString(m_processedFileMainDataSize));
  e->addChild(m_processedCount.toXMLElement("processedCount").get());
  e->addChild(m_changedCount.toXMLElement("changedCount").get());
  e->addChild(m_changedFullSize.toXMLElement("changedFullSize").get());
  e->addChild(m_changedDiffSize.toXMLElement("changedDiffSize").get());
  e->addChild(m_deletedCount.toXMLElement("deletedCount").get());
  e->addChild("runTime", m_runTime.toStringHMS());
  e->addChild("prepareTime", m_prepareTime.toStringHMS());
  e->addChild("hardLinkCount", basq::toString(m_hardLinkCount));
  e->addChild("imageBackupVolumeSizeSum", basq::toString(m_imageVolumeSizeSum));
  e->addChild("imageBackupPayloadSourceSize", basq::toString(m_imagePayloadSourceSize));
  e->addChild("imageBackupPayloadDestSize", basq::toString(m_imagePayloadDestSize));
  e->addChild("imageBackupOverheadSize", basq::toString(m_imageOverheadSize));
  e->addChild("backupType", backupTypeToString(m_backupType));
  e->addChild("errorCount", basq::toString(m_errorCount));
  return e;
}

basq::CProps CBackupStatistics::toAnalyticsValueMapElement(bool full) const {
  basq::CProps p;
  p.set("runTime", m_runTime.toStringHMS());
  p.set("errorCount", basq::toString(m_errorCount));
  if (!full) return p;
  p.set("startTime", timeText(m_startTime));
  p.set("endTime", timeText(m_endTime));
  p.set("prepareTime", m_prepareTime.toStringHMS());
  p.set("backupType", backupTypeToString(m_backupType));
  if (m_backupType == backupTypeFileBased) {
    p.set("processedFileMainDataSize", basq::toString(m_processedFileMainDataSize));
    p.merge(m_processedCount.toAnalyticsValueMapElement("processedCount"));
    p.merge(m_changedCount.toAnalyticsValueMapElement("changedCount"));
    p.merge(m_changedFullSize.toAnalyticsValueMapElement("changedFullSize"));
    p.merge(m_changedDiffSize.toAnalyticsValueMapElement("changedDiffSize"));
    p.merge(m_deletedCount.toAnalyticsValueMapElement("deletedCount"));
    p.set("hardLinkCount", basq::toString(m_hardLinkCount));
  } else {
    p.set("imageBackupVolumeSizeSum", basq::toString(m_imageVolumeSizeSum));
    double ratio = m_imageVolumeSizeSum <= 0
                       ? 1.0
                       : static_cast<double>(m_imagePayloadSourceSize) / static_cast<double>(m_imageVolumeSizeSum);
    if (ratio > 1.0) ratio = 1.0;
    char text[64];
    std::snprintf(text, sizeof text, "%f", ratio * 100.0);
    p.set("imageChangePercentage", text);
    p.set("imageChangeSize", basq::toString(basq::saturatingSub(m_imagePayloadDestSize, m_imageOverheadSize)));
  }
  return p;
}

}  // namespace strx
