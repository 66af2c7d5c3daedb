#include "strx/EngineEnums.h"

#include <array>
#include <utility>

#include "basq/Error.h"
#include "basq/SafeGlobalSlot.h"

namespace strx {

using basq::String;

int _CIDMapBase::toInt(const String& text) const {
  for (const Row* r = m_table; r->text; ++r)
    if (text == r->text) return r->value;
  throw basq::CInvalidArgError("_CIDMapBase", "unknown ID: " + text);
}

String _CIDMapBase::toString(int value) const {
  for (const Row* r = m_table; r->text; ++r)
    if (r->value == value) return r->text;
  throw basq::CInvalidArgError("_CIDMapBase", "unknown ID: " + basq::toString(value));
}

namespace {

const _CIDMapBase::Row kBackupFormats[] = {{1, "standard"}, {2, "fileCopy"}, {3, "image"},     {4, "imageGrist"},
                                           {5, "fileZIP"},  {6, "imageVDKE"}, {-1, nullptr}};
const _CIDMapBase::Row kBackupTypes[] = {{1, "fileBased"}, {2, "imageBased"}, {-1, nullptr}};
const _CIDMapBase::Row kCipherIDs[] = {{1, "aes256cbc"}, {2, "aes128cbc"}, {3, "bfcbc"},   {4, "cast128cbc"},
                                       {5, "null"},      {6, "aes256ctr"}, {-1, nullptr}};
const _CIDMapBase::Row kCompressIDs[] = {{1, "zlib"},      {2, "lzma_normal"}, {3, "lzma_quick"},
                                         {4, "lzma_best"}, {5, "null"},        {-1, nullptr}};
const _CIDMapBase::Row kDigestIDs[] = {{1, "md4"},      {2, "md5"},           {3, "sha1"},
                                       {4, "md4-sha1"}, {5, "md4-sha1-adler32"}, {-1, nullptr}};
const _CIDMapBase::Row kReportTypes[] = {{0, "none"}, {1, "summary"}, {2, "short"}, {3, "full"}, {-1, nullptr}};

}  // namespace

// One class per table, so that each map has a process-wide object of its own.
#define STRX_ID_MAP(Class, table)            \
  class Class : public _CIDMapBase {         \
   public:                                   \
    Class() : _CIDMapBase(table) {}          \
    static const Class& get() {              \
      static basq::TSafeGlobal<Class> slot;  \
      return slot.get();                     \
    }                                        \
  };
STRX_ID_MAP(_CBackupFormatMap, kBackupFormats)
STRX_ID_MAP(_CBackupTypeMap, kBackupTypes)
STRX_ID_MAP(_CCipherIDMap, kCipherIDs)
STRX_ID_MAP(_CCompressIDMap, kCompressIDs)
STRX_ID_MAP(_CDigestIDMap, kDigestIDs)
STRX_ID_MAP(_CReportTypeMap, kReportTypes)
#undef STRX_ID_MAP

BackupFormat backupFormatToInt(const String& t) { return BackupFormat(_CBackupFormatMap::get().toInt(t)); }
String backupFormatToString(BackupFormat v) { return _CBackupFormatMap::get().toString(v); }
BackupType backupTypeToInt(const String& t) { return BackupType(_CBackupTypeMap::get().toInt(t)); }
String backupTypeToString(BackupType v) { return _CBackupTypeMap::get().toString(v); }
CipherID cipherIDToInt(const String& t) { return CipherID(_CCipherIDMap::get().toInt(t)); }
String cipherIDToString(CipherID v) { return _CCipherIDMap::get().toString(v); }
CompressID compressIDToInt(const String& t) { return CompressID(_CCompressIDMap::get().toInt(t)); }
String compressIDToString(CompressID v) { return _CCompressIDMap::get().toString(v); }
DigestID digestIDToInt(const String& t) { return DigestID(_CDigestIDMap::get().toInt(t)); }
String digestIDToString(DigestID v) { return _CDigestIDMap::get().toString(v); }
ReportType reportTypeToInt(const String& t) { return ReportType(_CReportTypeMap::get().toInt(t)); }
String reportTypeToString(ReportType v) { return _CReportTypeMap::get().toString(v); }

namespace {

// The enumerations compared one text after another: values 0..N-1 in order,
// or from a first value on. Errors name the function and lead with a prefix.
template <size_t N>
struct CExplicitEnum {
  std::array<const char*, N> texts;
  int firstValue;
  const char* toIntName;
  const char* toStringName;
  const char* toIntPrefix;
  const char* toStringPrefix;

  int toInt(const String& text) const {
    for (size_t i = 0; i < N; ++i)
      if (text == texts[i]) return firstValue + static_cast<int>(i);
    throw basq::CInvalidArgError(toIntName, toIntPrefix + text);
  }
  String toString(int value) const {
    int64_t i = static_cast<int64_t>(value) - firstValue;
    if (i < 0 || i >= static_cast<int64_t>(N))
      throw basq::CInvalidArgError(toStringName, toStringPrefix + basq::toString(value));
    return texts[static_cast<size_t>(i)];
  }
};

const CExplicitEnum<3> kMailTypes{{"disabled", "webAccount", "smtp"},
                                  0,
                                  "strx::backupReportMailTypeToInt",
                                  "strx::backupReportMailTypeToString",
                                  "Invalid value: ",
                                  "Invalid value: "};
const CExplicitEnum<2> kNetAccessTypes{{"login", "userProxy"},    0, "strx::netAccessTypeToInt",
                                       "strx::netAccessTypeToString", "Invalid type: ", "Invalid type: "};
const CExplicitEnum<3> kSleepManagements{{"prevent", "allow", "allowInBatteryMode"},
                                         0,
                                         "strx::sleepManagementToInt",
                                         "strx::sleepManagementToString",
                                         "Invalid value: ",
                                         "Invalid value: "};
const CExplicitEnum<3> kUserInterfaceTypes{{"standard", "oneClick", "rescueSystem"},
                                           0,
                                           "strx::userInterfaceTypeToInt",
                                           "strx::userInterfaceTypeToString",
                                           "Invalid type: ",
                                           "Invalid type: "};
const CExplicitEnum<2> kVolumeBackupTypes{{"full", "reverseIncremental"}, 0, "strx::volumeBackupTypeToInt",
                                          "strx::volumeBackupTypeToString", "Invalid type: ", "Invalid type: "};
const CExplicitEnum<2> kWindowBorderStyles{{"none", "resize"},
                                           0,
                                           "strx::windowBorderStyleToInt",
                                           "strx::windowBorderStyleToString",
                                           "Invalid style string: ",
                                           "Invalid border style: "};
const CExplicitEnum<2> kRunTypes{{"F", "P"},
                                 1,
                                 "singleCharStringToRunType",
                                 "runTypeToSingleCharString",
                                 "Invalid run type string: ",
                                 "Invalid run type: "};

}  // namespace

BackupReportMailType backupReportMailTypeToInt(const String& t) { return BackupReportMailType(kMailTypes.toInt(t)); }
String backupReportMailTypeToString(BackupReportMailType v) { return kMailTypes.toString(v); }
NetAccessType netAccessTypeToInt(const String& t) { return NetAccessType(kNetAccessTypes.toInt(t)); }
String netAccessTypeToString(NetAccessType v) { return kNetAccessTypes.toString(v); }
SleepManagement sleepManagementToInt(const String& t) { return SleepManagement(kSleepManagements.toInt(t)); }
String sleepManagementToString(SleepManagement v) { return kSleepManagements.toString(v); }
UserInterfaceType userInterfaceTypeToInt(const String& t) { return UserInterfaceType(kUserInterfaceTypes.toInt(t)); }
String userInterfaceTypeToString(UserInterfaceType v) { return kUserInterfaceTypes.toString(v); }
VolumeBackupType volumeBackupTypeToInt(const String& t) { return VolumeBackupType(kVolumeBackupTypes.toInt(t)); }
String volumeBackupTypeToString(VolumeBackupType v) { return kVolumeBackupTypes.toString(v); }
WindowBorderStyle windowBorderStyleToInt(const String& t) { return WindowBorderStyle(kWindowBorderStyles.toInt(t)); }
String windowBorderStyleToString(WindowBorderStyle v) { return kWindowBorderStyles.toString(v); }
RunType singleCharStringToRunType(const String& t) { return RunType(kRunTypes.toInt(t)); }
String runTypeToSingleCharString(RunType v) { return kRunTypes.toString(v); }

namespace {
const CExplicitEnum<3> kNotificationTypes{{"none", "all", "errors"},
                                          0,
                                          "strx::notificationTypeToInt",
                                          "strx::notificationTypeToString",
                                          "Invalid value: ",
                                          "Invalid value: "};
}  // namespace

}  // namespace strx

NotificationType notificationTypeToInt(const basq::String& t) {
  return NotificationType(strx::kNotificationTypes.toInt(t));
}
basq::String notificationTypeToString(NotificationType v) { return strx::kNotificationTypes.toString(v); }
