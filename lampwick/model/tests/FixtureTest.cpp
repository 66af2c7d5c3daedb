// Both sides agree: every record the bridge writes (its fixture of filled
// records) is read into the record of the same name and written again,
// and Python finds the same value member by member.

#include <gtest/gtest.h>

#include <fstream>

#include "ModelTestSupport.h"
#include "hgwy/DeviceRecords.h"
#include "hgwy/JsonText.h"
#include "hgwy/ScheduleRecords.h"
#include "lampwick/PlanRecords.h"
#include "lampwick/StorageRecords.h"

namespace {

using LampwickLib::Util::ModelUtil;
using namespace LampwickLib::Model;

std::vector<std::pair<std::string, std::string>> fixture() {
  std::ifstream in("../hingeway/model/tests/fixtures/records.txt");
  EXPECT_TRUE(in) << "the bridge's fixture of records";
  std::vector<std::pair<std::string, std::string>> records;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t blank = line.find(' ');
    records.emplace_back(line.substr(0, blank), line.substr(blank + 1));
  }
  return records;
}

TEST(ModelFixture, EveryBridgeRecordReadsAndWritesTheSameValue) {
  const auto records = fixture();
  ASSERT_GE(records.size(), 50u);
  std::vector<std::vector<std::string>> lines;
  for (const auto& [name, text] : records) {
    SCOPED_TRACE(name);
    ASSERT_NE(LampwickLib::Api::ApiSerializationContext::FindRecord(name), nullptr);
    const std::string bridge = lwkmodeltest::readAndWrite(name, text, ModelUtil::GetBridgeJsonSerializerOptions());
    // Every member is set, so a client body of the same text reads too.
    EXPECT_EQ(lwkmodeltest::readAndWrite(name, text), bridge);
    lines.push_back({name, text, bridge});
  }
  EXPECT_EQ(lwkmodeltest::pythonVerdict("compare", lines), "");
}

// What the core writes on purpose: a disk of unknown health, a weekly entry
// whose week day it could not name.
TEST(ModelFixture, UnsetBridgeEnumerationsRead) {
  Ziza::StorageDevice device;
  device.setStorageDeviceId("\\\\.\\PhysicalDrive0");
  device.setSize(512);
  const std::string deviceText = Ziza::toJsonText(device.toJson());
  ASSERT_NE(deviceText.find("\"health\":null"), std::string::npos) << deviceText;
  const auto read = ModelUtil::ParseModelJson<StorageDevice>(deviceText, ModelUtil::GetBridgeJsonSerializerOptions());
  EXPECT_EQ(read.Health, std::nullopt);
  EXPECT_NE(ModelUtil::ModelToJson(read).find("\"health\":null"), std::string::npos);
  EXPECT_EQ(read.Size, 512);

  Ziza::ScheduleWeeklyParams weekly;
  weekly.setKnownToBeNotNull(true);
  Ziza::ScheduleEntry entry;
  entry.setEntryType(Ziza::ScheduleEntryType::Weekly());
  entry.setWeeklyParams(weekly);
  const std::string entryText = Ziza::toJsonText(entry.toJson());
  ASSERT_NE(entryText.find("\"weekDay\":null"), std::string::npos) << entryText;
  const auto readEntry = ModelUtil::ParseModelJson<ScheduleEntry>(entryText, ModelUtil::GetBridgeJsonSerializerOptions());
  EXPECT_EQ(readEntry.EntryType, ScheduleEntryType::Weekly);
  ASSERT_TRUE(readEntry.WeeklyParams);
  EXPECT_EQ(readEntry.WeeklyParams->WeekDay, ScheduleWeekDay{0});
  EXPECT_THROW(ModelUtil::ParseModelJson<ScheduleEntry>(entryText), ModelJsonException);
}

}  // namespace
