// The automatic log-off over the machine's power switch, whose log-off
// command leaves a mark.

#include <gtest/gtest.h>

#include <filesystem>

#include "CoreTestSupport.h"
#include "basq/Log.h"
#include "hgwy/UserLogOffManager.h"

namespace {

namespace fs = std::filesystem;
using basq::CTime;
using basq::P;

struct UserLogOff : ::testing::Test {
  strxtest::CTestMachine machine;
  std::string mark = machine.hostFolder("") + "/logged-off";

  UserLogOff() {
    const std::string script = machine.hostFolder("") + "/logoff.sh";
    strxtest::writeFile(script, "#!/bin/sh\necho off >> '" + mark + "'\n");
    fs::permissions(script, fs::perms::owner_all);
    machine.write("power.ini", "[power]\nenabled=1\nlogOffCommand=" + script + "\n");
  }
  static int count(const basq::CLogCapture& log, const char* text) {
    int n = 0;
    for (const basq::CLogRecord& r : log.records()) n += r.message.toUTF8().find(text) != std::string::npos;
    return n;
  }
};

TEST_F(UserLogOff, AnUnchangedTimeKeepsTheThreadAChangedOneReplacesItNoneCancelsIt) {
  basq::CLogCapture log;
  P<hgwy::UserLogOffManager> manager(new hgwy::UserLogOffManager());
  manager->updateLogOffTime(CTime());
  EXPECT_TRUE(log.records().empty()) << "no time and no thread: nothing happens";

  const CTime later = CTime::now() + basq::CTimeSpan::fromHours(1);
  manager->updateLogOffTime(later);
  manager->updateLogOffTime(later);
  EXPECT_EQ(count(log, "Scheduling automatic user logoff for "), 1);
  EXPECT_TRUE(log.contains(basq::String("Scheduling automatic user logoff for " + std::to_string(later.toMicros() / 1000000))));
  EXPECT_EQ(manager->getLogOffTime(), later);

  const CTime other = later + basq::CTimeSpan::fromMinutes(5);
  manager->updateLogOffTime(other);
  EXPECT_EQ(count(log, "Cancelling automatic user logoff because the time has changed."), 1);
  EXPECT_EQ(count(log, "Scheduling automatic user logoff for "), 2);
  EXPECT_EQ(manager->getLogOffTime(), other);

  manager->updateLogOffTime(CTime());
  EXPECT_TRUE(log.contains(u"Cancelling automatic user logoff."));
  EXPECT_TRUE(log.contains(u"User logoff cancelled."));
  EXPECT_FALSE(manager->getLogOffTime().isValid());
  EXPECT_FALSE(fs::exists(mark));
}

TEST_F(UserLogOff, ATimeInThePastLogsOffOnceAtTheFirstCheck) {
  basq::CLogCapture log;
  P<hgwy::UserLogOffManager> manager(new hgwy::UserLogOffManager());
  const CTime past = CTime::now() - basq::CTimeSpan::fromMinutes(1);
  manager->updateLogOffTime(past);
  ASSERT_TRUE(strxtest::waitFor(
      "the log-off's mark in " + mark, [&] { return fs::exists(mark) ? strxtest::readFile(mark) : std::string(); },
      [](const std::string& text) { return !text.empty(); }));
  ASSERT_TRUE(strxtest::waitForRecord(log, u"Automatic user log off time reached. Logging off current Windows user."));
  manager->updateLogOffTime(past);
  manager = nullptr;  // stops and waits for the thread
  EXPECT_EQ(strxtest::readFile(mark), "off\n");
}

}  // namespace
