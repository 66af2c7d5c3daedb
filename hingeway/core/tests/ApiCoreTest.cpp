// The core object itself: configuration record, log levels, plan lookup.

#include <gtest/gtest.h>

#include "CoreTestSupport.h"
#include "basq/Log.h"
#include "hgwy/ApiCore.h"
#include "hgwy/ApiCoreError.h"
#include "hgwy/ApiCoreHelpers.h"
#include "strx/BackupPlan.h"
#include "strx/BackupPlanDirectory.h"

using basq::String;
using coretest::json;

namespace {

// The shared configuration with one value changed for the test's length.
struct ConfigValue {
  // The old value is the caller's word, not read back from the configuration, so it has to be the
  // value in force before. Only the pointers are kept, so both texts must outlive the object, as
  // string literals do.
  ConfigValue(const char* key, const char* value, const char* old) : m_key(key), m_old(old) {
    strx::CAppConfig::get()->setValueNonPersistent(String(key), String(value));
  }
  // Runs however the scope is left, a thrown exception or a failed ASSERT included, so the next
  // test sees the old value again.
  ~ConfigValue() { strx::CAppConfig::get()->setValueNonPersistent(String(m_key), String(m_old)); }
  const char* m_key;
  const char* m_old;
};

}  // namespace

TEST(ApiCoreObject, ConfigTellsTheUserInterfaceMode) {
  coretest::loadConfiguration();
  EXPECT_EQ(Ziza::toJsonText(hgwy::ApiCore::getConfig()->toJson()), R"({"uiMode":"backupGen"})");
  {
    // The inner block ends this change, putting "standard" back, before the second object changes
    // the same key.
    ConfigValue rescue("userInterface", "rescueSystem", "standard");
    EXPECT_EQ(Ziza::toJsonText(hgwy::ApiCore::getConfig()->toJson()), R"({"uiMode":"rescueSystem"})");
  }
  ConfigValue oneClick("userInterface", "oneClick", "standard");
  try {
    hgwy::ApiCore::getConfig();
    ADD_FAILURE();
  } catch (const hgwy::ApiCoreError&) {
    // Handlers are tried in order, so an ApiCoreError lands here and fails the test even where it
    // could also be caught as a CError.
    ADD_FAILURE() << "an engine error, not an API error";
  } catch (const basq::CError& e) {
    EXPECT_EQ(e.getMessage(), String(u"Unknown user interface type: 1"));
    EXPECT_EQ(e.getCode(), -1);
  }
}

// The smart folders' placeholders become their names wherever they stand,
// side by side too; the rest, a '|' that begins none of them included,
// stays as it was.
TEST(ApiCoreHelpers, SmartFolderPlaceholdersBecomeTheirNames) {
  // In "||$thunderbird|" the first bar stays and the second opens the placeholder, which gives
  // "|Thunderbird Profile". The name without its closing bar and the unknown name come back
  // unchanged.
  const std::pair<const char16_t*, const char16_t*> cases[] = {
      {u"", u""},
      {u"C:\\Data\\a.txt", u"C:\\Data\\a.txt"},
      {u"|$outlook|", u"Outlook Files"},
      {u"|$outlook|/Inbox/a.msg", u"Outlook Files/Inbox/a.msg"},
      {u"x|$msedge||$firefox|y", u"xMicrosoft EdgeFirefox Profiley"},
      {u"|C|/Users/|$favorites|", u"|C|/Users/Internet Explorer Favorites"},
      {u"||$thunderbird|", u"|Thunderbird Profile"},
      {u"|$windows-commapps|/|$windows-contacts|", u"Windows Mail, Calendar and People App/Windows Contacts"},
      {u"|$googlechrome", u"|$googlechrome"},
      {u"|$unknown|", u"|$unknown|"},
      {u"|", u"|"},
  };
  for (const auto& [text, shown] : cases)
    EXPECT_EQ(hgwy::substituteSmartFolderDisplayNames(String(text)).toUTF8(), String(shown).toUTF8())
        << String(text).toUTF8();
}

TEST(ApiCoreObject, LogLevelsOtherThanErrorAndWarningAreInfo) {
  // Begun before the core exists, so the exact count of six below leaves no room for records from
  // the core's construction.
  basq::CLogCapture log;
  hgwy::ApiCore core;
  // "Error" with a capital counts as info: the level names are matched by case, and an unmatched
  // or empty name is logged rather than refused.
  const std::pair<const char*, basq::LogLevel> cases[] = {
      {"error", basq::LogError}, {"warning", basq::LogWarning}, {"info", basq::LogInfo},
      {"Error", basq::LogInfo},  {"", basq::LogInfo},           {"debug", basq::LogInfo}};
  for (const auto& [level, want] : cases) {
    Ziza::LogLevel l;
    l.setValue(level);
    core.log(l, String("line ") + level);
  }
  std::vector<basq::CLogRecord> records = log.records();
  // An ASSERT, because the loop below indexes six records and would read past the end of a shorter
  // list.
  ASSERT_EQ(records.size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(records[i].level, cases[i].second) << cases[i].first;
    EXPECT_EQ(records[i].message, String("line ") + cases[i].first);
  }
}

struct CoreInProcess : coretest::CoreMachine {
  hgwy::ApiCore core;
  // Initialization is a separate call, so a test can use the core's static operations first and
  // choose whether it is the admin helper.
  void init(bool adminHelper = true) {
    initCore(core, {.ipcSuffix = u"-inproc", .adminHelper = adminHelper});
  }
};

TEST_F(CoreInProcess, QuitFindsNoneAndPlansAreFoundByTheirExactId) {
  // Static and called before init(): looking for running processes needs no initialized core, and
  // a suffix without a process gives false instead of an error.
  EXPECT_FALSE(hgwy::ApiCore::quitRunningProcesses(String(), u"-nobody-runs-this"));
  init();
  EXPECT_EQ(core.nextMessageForUiIfAvailable(), "") << "the admin helper has no queue";
  basq::P<strx::CBackupPlan> plan(new strx::CBackupPlan(u"Plan-A"));
  plan->setName(u"A");
  core.getPlanDirectory()->add(plan.get());
  // The id is compared whole and by case, so neither "plan-a" nor the beginning "Plan-" finds
  // "Plan-A". tryFindPlan answers a miss with an empty result, while findPlan and
  // createPlanStatusChecker throw the same keyed error.
  EXPECT_TRUE(core.tryFindPlan(u"Plan-A"));
  EXPECT_FALSE(core.tryFindPlan(u"plan-a"));
  EXPECT_FALSE(core.tryFindPlan(u"Plan-"));
  EXPECT_EQ(coretest::errorText([&] { core.findPlan(u"plan-a"); }), "Plan not found [lwk:planNotFound]");
  EXPECT_EQ(coretest::errorText([&] { core.createPlanStatusChecker("nope"); }), "Plan not found [lwk:planNotFound]");
}
