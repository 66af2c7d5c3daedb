// Records that store and load themselves: defaults survive a round trip,
// a changed record comes back equal, copies are independent, an unknown
// version and every cut-off stream are refused and leave the target as it was.

#include <gtest/gtest.h>

#include <string>

#include "basq/Stream.h"
#include "strx/AccountStatus.h"
#include "strx/BackupStorageTraits.h"
#include "strx/BackupUserCommands.h"
#include "strx/EngineErrors.h"
#include "strx/FolderIndexMetaInfo.h"
#include "strx/FolderItem.h"
#include "strx/Schedule.h"

namespace strx {
namespace {

using basq::CTime;
using basq::CTimeSpan;
using basq::IFileInfoBase;

// One adapter per record: a default value, a value with every field changed,
// an equality, a field to change for the independence check, and load.
template <class T>
struct RecordKind;

template <>
struct RecordKind<CFolderIndexMetaInfo> {
  static CFolderIndexMetaInfo initial() { return {}; }
  static CFolderIndexMetaInfo sample() {
    CFolderIndexMetaInfo m;
    m.setType(IFileInfoBase::typeSymLink);
    m.setSize(1234567890123);
    m.setCreatedTime(CTime::fromMicros(1));
    m.setDataModifiedTime(CTime::fromMicros(2));
    m.setPersistentVolumeID(7);
    m.setIDOnVolume(8);
    m.setBackupStartTime(CTime::fromMicros(3));
    m.setBackupEndTime(CTime::fromMicros(4));
    m.setHadError(true);
    m.setFlags(0xff);
    m.setSymLinkType(IFileInfoBase::symLinkFolder);
    m.setSymLinkFlavor(IFileInfoBase::flavorJunction);
    m.setSymLinkTargetPath(u"C:\\target\u00e9");
    m.setWindowsAttributes(0x1234);
    m.setUnixMode(0755);
    m.setUnixUserID(1000);
    m.setUnixGroupID(-2);
    return m;
  }
  static bool same(const CFolderIndexMetaInfo& a, const CFolderIndexMetaInfo& b) {
    // Equality skips fields marked invalid, and the sample marks all valid.
    return a == b && a.getSymLinkTargetPath() == b.getSymLinkTargetPath() &&
           a.getUnixGroupID() == b.getUnixGroupID();
  }
  static void change(CFolderIndexMetaInfo& m) { m.setSize(99); }
  static void load(CFolderIndexMetaInfo& m, basq::CDataInStream& in) { m.load(in); }
  static constexpr const char* kVersionMessage = "Invalid folder index meta info version.";
};

template <>
struct RecordKind<CFolderItem> {
  static CFolderItem initial() { return CFolderItem(); }
  static CFolderItem sample() {
    CFolderItem item(IFileInfoBase::typeFolder, u"name \u00fc", 4096, CTime::fromMicros(1700000000000000));
    item.setFaulty(true);
    return item;
  }
  static bool same(const CFolderItem& a, const CFolderItem& b) {
    return a.isFaulty() == b.isFaulty() && a.getName() == b.getName() && a.getType() == b.getType() &&
           a.getSize() == b.getSize() && a.getDataModifiedTime() == b.getDataModifiedTime() &&
           a.getLastBackupStartTime_NonPersistent() == b.getLastBackupStartTime_NonPersistent();
  }
  static void change(CFolderItem& item) { item.setName(u"other"); }
  static void load(CFolderItem& item, basq::CDataInStream& in) { item.load(in); }
  static constexpr const char* kVersionMessage = "Invalid folder item data version.";
};

template <>
struct RecordKind<CBackupStorageTraits> {
  static CBackupStorageTraits initial() { return {}; }
  static CBackupStorageTraits sample() {
    return CBackupStorageTraits(CTimeSpan::fromSeconds(2), false, false, false, true, 512, false, true);
  }
  static bool same(const CBackupStorageTraits& a, const CBackupStorageTraits& b) { return a == b; }
  static void change(CBackupStorageTraits& t) { t.setNonEmptyFileOverhead(1); }
  static void load(CBackupStorageTraits& t, basq::CDataInStream& in) { t.load(in); }
  static constexpr const char* kVersionMessage = "Invalid backup storage traits data version.";
};

template <>
struct RecordKind<CChestStatus> {
  static CChestStatus initial() { return {}; }
  static CChestStatus sample() { return CChestStatus(42, u"Chest \u00e4", 1LL << 40); }
  static bool same(const CChestStatus& a, const CChestStatus& b) { return a == b; }
  static void change(CChestStatus& c) { c.setChestName(u"x"); }
  static void load(CChestStatus& c, basq::CDataInStream& in) { c.load(in); }
  static constexpr const char* kVersionMessage = "Unknown version for chest status data.";
};

template <>
struct RecordKind<CAccountStatus> {
  static CAccountStatus initial() { return {}; }
  static CAccountStatus sample() {
    CAccountStatus a;
    a.setTotalSpace(1000);
    a.getChests().add(CChestStatus(1, u"one", 10));
    a.getChests().add(CChestStatus(2, u"", 20));
    return a;
  }
  static bool same(const CAccountStatus& a, const CAccountStatus& b) { return a == b; }
  static void change(CAccountStatus& a) { a.getChests()[0].setUsedSpace(11); }
  static void load(CAccountStatus& a, basq::CDataInStream& in) { a.load(in); }
  static constexpr const char* kVersionMessage = "Unknown version for account status data.";
};

template <>
struct RecordKind<CUserCommand> {
  static CUserCommand initial() { return {}; }
  static CUserCommand sample() { return CUserCommand(u"C:\\tools\\pre.cmd /q", true); }
  static bool same(const CUserCommand& a, const CUserCommand& b) { return a == b; }
  static void change(CUserCommand& c) { c.setAbortIfFails(false); }
  static void load(CUserCommand& c, basq::CDataInStream& in) { c.load(in); }
  static constexpr const char* kVersionMessage = "Invalid user command data version.";
};

template <>
struct RecordKind<CBackupUserCommands> {
  static CBackupUserCommands initial() { return {}; }
  static CBackupUserCommands sample() {
    CBackupUserCommands c;
    c.setBeforeStartCommand(CUserCommand(u"pre", true));
    c.setDisconnectCommand(CUserCommand(u"", false));
    return c;
  }
  static bool same(const CBackupUserCommands& a, const CBackupUserCommands& b) { return a == b; }
  static void change(CBackupUserCommands& c) { c.setConnectCommand(CUserCommand(u"x", false)); }
  static void load(CBackupUserCommands& c, basq::CDataInStream& in) { c.load(in); }
  static constexpr const char* kVersionMessage = "Invalid user commands data version.";
};

template <>
struct RecordKind<CScheduleEntry> {
  static CScheduleEntry initial() {
    return CScheduleEntry(CScheduleEntry::daily, 0, 0, 0, basq::CTimeFields::none, 0, 1);
  }
  static CScheduleEntry sample() {
    return CScheduleEntry(CScheduleEntry::monthly, 23, 59, 58, basq::CTimeFields::sunday, 31, 3);
  }
  static bool same(const CScheduleEntry& a, const CScheduleEntry& b) { return a == b; }
  static void change(CScheduleEntry& e) { e.setMinute(1); }
  static void load(CScheduleEntry& e, basq::CDataInStream& in) { e.load(in); }
  static constexpr const char* kVersionMessage = "Invalid schedule entry data version.";
};

template <>
struct RecordKind<CSchedule> {
  static CSchedule initial() {
    CSchedule s;
    s.setEnableTime(CTime::fromMicros(1));
    return s;
  }
  static CSchedule sample() {
    CSchedule s;
    s.setEnableTime(CTime::fromMicros(1700000000000000));
    s.getEntries().add(RecordKind<CScheduleEntry>::sample());
    s.getEntries().add(RecordKind<CScheduleEntry>::initial());
    return s;
  }
  static bool same(const CSchedule& a, const CSchedule& b) { return a == b; }
  static void change(CSchedule& s) { s.getEntries()[0].setHour(1); }
  static void load(CSchedule& s, basq::CDataInStream& in) { s.load(in); }
  static constexpr const char* kVersionMessage = "Invalid schedule data version.";
};

template <class T>
std::string storeBytes(const T& record) {
  basq::CBufferStream stream;
  basq::CDataOutStream out(stream);
  record.store(out);
  const auto& buf = stream.getBuffer();
  return std::string(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(stream.getLength()));
}

template <class T>
void loadBytes(T& record, const std::string& bytes) {
  basq::CBufferStream stream;
  stream.write(bytes.data(), static_cast<int64_t>(bytes.size()));
  stream.seek(0);
  basq::CDataInStream in(stream);
  RecordKind<T>::load(record, in);
  EXPECT_TRUE(in.isEndOfStream()) << "load left bytes unread";
}

template <class T>
class StreamedRecordTest : public ::testing::Test {};

using StreamedRecords =
    ::testing::Types<CFolderIndexMetaInfo, CFolderItem, CBackupStorageTraits, CChestStatus, CAccountStatus,
                     CUserCommand, CBackupUserCommands, CScheduleEntry, CSchedule>;
TYPED_TEST_SUITE(StreamedRecordTest, StreamedRecords);

TYPED_TEST(StreamedRecordTest, RoundTripsDefaultsAndChangedValues) {
  using K = RecordKind<TypeParam>;
  for (const TypeParam& original : {K::initial(), K::sample()}) {
    TypeParam loaded = K::initial();
    loadBytes(loaded, storeBytes(original));
    EXPECT_TRUE(K::same(loaded, original));
  }
  EXPECT_FALSE(K::same(K::initial(), K::sample()));
}

TYPED_TEST(StreamedRecordTest, CopiesAndAssignmentsAreEqualAndIndependent) {
  using K = RecordKind<TypeParam>;
  const TypeParam source = K::sample();
  TypeParam copy(source);
  TypeParam assigned = K::initial();
  assigned = source;
  EXPECT_TRUE(K::same(copy, source));
  EXPECT_TRUE(K::same(assigned, source));
  K::change(copy);
  K::change(assigned);
  EXPECT_FALSE(K::same(copy, source));
  EXPECT_TRUE(K::same(source, K::sample()));
  // Counted use: a copy of a held record starts without owners.
  basq::P<TypeParam> held = basq::makeP<TypeParam>(source);
  basq::P<TypeParam> other = basq::makeP<TypeParam>(*held);
  EXPECT_EQ(held->getRefCount(), 1);
  EXPECT_EQ(other->getRefCount(), 1);
}

TYPED_TEST(StreamedRecordTest, RefusesAnUnknownVersion) {
  using K = RecordKind<TypeParam>;
  for (unsigned char version : {0, 2, 255}) {
    std::string bytes = storeBytes(K::sample());
    bytes[0] = static_cast<char>(version);
    TypeParam target = K::initial();
    try {
      loadBytes(target, bytes);
      ADD_FAILURE() << "version " << int(version) << " was accepted";
    } catch (const CStreamFormatError& e) {
      EXPECT_EQ(e.getDomain(), "streamformat");
      EXPECT_EQ(e.getCode(), CStreamFormatError::unsupportedVersion);
      EXPECT_EQ(e.getMessage(), K::kVersionMessage);
    }
    EXPECT_TRUE(K::same(target, K::initial()));
  }
}

TYPED_TEST(StreamedRecordTest, RefusesEveryCutOffStreamAndKeepsTheTarget) {
  using K = RecordKind<TypeParam>;
  const std::string bytes = storeBytes(K::sample());
  for (size_t len = 0; len < bytes.size(); ++len) {
    TypeParam target = K::initial();
    try {
      loadBytes(target, bytes.substr(0, len));
      ADD_FAILURE() << "a stream cut to " << len << " of " << bytes.size() << " bytes was accepted";
    } catch (const basq::CIOError& e) {
      EXPECT_EQ(e.getCode(), basq::CIOError::unexpectedEndOfData) << "cut at " << len;
    } catch (const CStreamFormatError& e) {
      // A stored count that the rest of the stream cannot hold.
      EXPECT_EQ(e.getCode(), CStreamFormatError::invalidContent) << "cut at " << len;
    }
    EXPECT_TRUE(K::same(target, K::initial())) << "cut at " << len;
  }
}

TEST(AccountStatusStreamTest, RefusesCountsThatCannotBeThere) {
  // Version, total space, then the count: one the stream cannot hold is
  // refused before anything is made for it, and so is a negative one.
  for (int32_t count : {0x7fffffff, 3, -1}) {
    basq::CBufferStream stream;
    basq::CDataOutStream out(stream);
    out.writeUInt8(1).writeInt64(5).writeInt32(count);
    CChestStatus(1, u"a", 2).store(out);  // one chest where more are announced
    stream.seek(0);
    basq::CDataInStream in(stream);
    CAccountStatus status;
    try {
      status.load(in);
      ADD_FAILURE() << "count " << count << " accepted";
    } catch (const CStreamFormatError& e) {
      EXPECT_EQ(e.getCode(), CStreamFormatError::invalidContent) << count;
    }
    EXPECT_EQ(status, CAccountStatus());
  }
}

TEST(FolderItemStreamTest, LastBackupStartTimeIsNeverStored) {
  CFolderItem item(IFileInfoBase::typeFile, u"a", 1, CTime::fromMicros(5));
  item.setLastBackupStartTime_NonPersistent(CTime::fromMicros(9));
  CFolderItem loaded;
  loaded.setLastBackupStartTime_NonPersistent(CTime::fromMicros(3));
  loadBytes(loaded, storeBytes(item));
  EXPECT_FALSE(loaded.getLastBackupStartTime_NonPersistent().isValid());
  EXPECT_EQ(loaded.getName(), u"a");
}

}  // namespace
}  // namespace strx
