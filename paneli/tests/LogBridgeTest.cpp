#include <gtest/gtest.h>

#include <wx/log.h>

#include <cerrno>
#include <memory>
#include <thread>

#include "TestSupport.h"
#include "basq/Error.h"
#include "basq/Log.h"
#include "paneli/BASQLogHolder.h"
#include "paneli/XMLLogWXAdapter.h"
#include "paneli/XMLUtils.h"

using basq::LogLevel;
using basq::String;
using namespace paneli;

namespace {

// A wxWidgets log target that only counts what reaches it.
class CountingLog : public wxLog {
 public:
  int count = 0;

 protected:
  void DoLogRecord(wxLogLevel, const wxString&, const wxLogRecordInfo&) override { ++count; }
};

// Makes a counting target active for the test and restores the one before.
class LogBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override { m_before = wxLog::SetActiveTarget(&m_previous); }
  void TearDown() override { wxLog::SetActiveTarget(m_before); }

  CountingLog m_previous;
  wxLog* m_before = nullptr;
};

// A sink that, like a careless writer, clobbers errno.
class ClobberingSink : public basq::CBase, public basq::ILogSink {
 public:
  std::vector<basq::CLogRecord> records;
  void write(const basq::CLogRecord& r) override {
    records.push_back(r);
    errno = EIO;
  }
};

class NotALog : public basq::CBase {};

struct LevelCase {
  unsigned long wx;
  LogLevel basq;
};

const LevelCase kLevels[] = {
    {wxLOG_FatalError, basq::LogFatal}, {wxLOG_Error, basq::LogError}, {wxLOG_Warning, basq::LogWarning},
    {wxLOG_Message, basq::LogInfo},     {wxLOG_Status, basq::LogInfo}, {wxLOG_Info, basq::LogInfo},
    {wxLOG_Debug, basq::LogDebug},      {wxLOG_Trace, basq::LogDebug}, {wxLOG_Progress, basq::LogInfo},
    {wxLOG_User, basq::LogInfo},        {wxLOG_User + 7, basq::LogInfo}, {wxLOG_Max, basq::LogInfo},
};

}  // namespace

TEST_F(LogBridgeTest, LevelsMapAsTheTableSaysInBothThePlainMappingAndRecords) {
  basq::P<CXMLLogWXAdapter> adapter = new CXMLLogWXAdapter();
  auto holder = std::make_unique<CBASQLogHolder>(adapter.get());
  for (const auto& c : kLevels) {
    SCOPED_TRACE(c.wx);
    EXPECT_EQ(CXMLLogWXAdapter::logLevelFromWX(c.wx), c.basq);
    basq::CLogCapture capture;
    // Fatal records make wxLog::OnLog abort the process; hand them over as
    // wxWidgets would hand them to the active target.
    if (c.wx == wxLOG_FatalError)
      wxLog::GetActiveTarget()->LogRecord(c.wx, "level test", wxLogRecordInfo());
    else
      wxLog::OnLog(c.wx, "level test", wxLogRecordInfo());
    auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, c.basq);
    EXPECT_EQ(records[0].message, String("level test"));
  }
  EXPECT_EQ(m_previous.count, 0);
}

TEST_F(LogBridgeTest, WxLogCallsLandOnceInTheProcessLogAndNotInThePreviousTarget) {
  basq::CLogCapture capture;
  {
    basq::P<CXMLLogWXAdapter> adapter = new CXMLLogWXAdapter();
    CBASQLogHolder holder(adapter.get());
    EXPECT_EQ(wxLog::GetActiveTarget(), &holder);
    adapter = nullptr;  // the holder keeps it alive
    wxLogWarning("disk %s is %d%% full", "C:", 97);
    wxLogError("plain error");
    wxLog::FlushActive();
  }
  auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, basq::LogWarning);
  EXPECT_EQ(records[0].message, String("disk C: is 97% full"));
  EXPECT_EQ(records[1].level, basq::LogError);
  EXPECT_EQ(m_previous.count, 0);

  // With the holder gone the previous target is active again.
  EXPECT_EQ(wxLog::GetActiveTarget(), &m_previous);
  wxLogMessage("after");
  EXPECT_EQ(m_previous.count, 1);
  EXPECT_EQ(capture.records().size(), 2u);
}

TEST_F(LogBridgeTest, RecordsOfOtherThreadsArriveWhenTheMainThreadFlushes) {
  basq::CLogCapture capture;
  basq::P<CXMLLogWXAdapter> adapter = new CXMLLogWXAdapter();
  CBASQLogHolder holder(adapter.get());
  std::thread worker([] { wxLogWarning("from a worker"); });
  worker.join();
  // wxWidgets queues them for the main thread, whose idle time flushes.
  wxLog::FlushActive();
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].message, String("from a worker"));
  EXPECT_EQ(m_previous.count, 0);
}

TEST_F(LogBridgeTest, ParseErrorsThatWxWidgetsLogsReachOurLog) {
  basq::CLogCapture capture;
  basq::P<CXMLLogWXAdapter> adapter = new CXMLLogWXAdapter();
  CBASQLogHolder holder(adapter.get());
  EXPECT_FALSE(isValidXMLData("<open>"));
  bool sawError = false;
  for (const auto& r : capture.records()) sawError |= r.level == basq::LogError;
  EXPECT_TRUE(sawError);
  EXPECT_EQ(m_previous.count, 0);
}

TEST_F(LogBridgeTest, AHolderRefusesAnObjectThatIsNoWxLog) {
  basq::P<NotALog> notALog = new NotALog();
  try {
    CBASQLogHolder holder(notALog.get());
    ADD_FAILURE() << "no error";
  } catch (const basq::CInvalidArgError& e) {
    EXPECT_EQ(e.getLocation(), String("CBASQLogHolder::CBASQLogHolder"));
    EXPECT_TRUE(e.getMessage().contains("pForwardLog is not derived from wxLog"));
  }
  EXPECT_EQ(notALog->getRefCount(), 1);
  EXPECT_EQ(wxLog::GetActiveTarget(), &m_previous);
}

TEST_F(LogBridgeTest, AHolderWithoutALogDropsRecords) {
  {
    CBASQLogHolder holder(nullptr);
    wxLogMessage("nowhere");
  }
  EXPECT_EQ(m_previous.count, 0);
}

TEST_F(LogBridgeTest, LoggingLeavesTheLastSystemErrorInPlace) {
  basq::P<ClobberingSink> sink = new ClobberingSink();
  basq::addLogSink(sink.get());
  basq::P<CXMLLogWXAdapter> adapter = new CXMLLogWXAdapter();
  CBASQLogHolder holder(adapter.get());
  errno = 0;
  ASSERT_EQ(fopen("/nonexistent-folder/file", "r"), nullptr);
  ASSERT_EQ(errno, ENOENT);
  // wxLog::OnLog itself may touch errno on its way; what we promise is that
  // the record's way through our targets does not.
  wxLog::GetActiveTarget()->LogRecord(wxLOG_Warning, "after a failing call", wxLogRecordInfo());
  EXPECT_EQ(errno, ENOENT);
  basq::removeLogSink(sink.get());
  ASSERT_EQ(sink->records.size(), 1u);
}

// The process's XML log in a fresh folder, global while the test runs.
class XMLLogBridgeTest : public LogBridgeTest {
 protected:
  void SetUp() override {
    LogBridgeTest::SetUp();
    m_log = new basq::CXMLLog(String(m_dir.file("process.xml")), nullptr, false, 0, true, false);
    basq::CXMLLog::setGlobal(m_log.get());
  }
  void TearDown() override {
    basq::CXMLLog::setGlobal(nullptr);
    LogBridgeTest::TearDown();
  }
  std::string fileText() {
    m_log->flush();
    return paneli_test::readFile(m_dir.file("process.xml"));
  }
  static size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  }

  paneli_test::TempDir m_dir;
  basq::P<basq::CXMLLog> m_log;
};

TEST_F(XMLLogBridgeTest, ARecordLoggedThroughWxWidgetsLandsOnceInTheXMLLog) {
  for (bool direct : {false, true}) {
    SCOPED_TRACE(direct);
    const std::string text = direct ? "straight into the file" : "through the process log";
    basq::CLogCapture capture;
    {
      basq::P<CXMLLogWXAdapter> adapter = new CXMLLogWXAdapter(direct ? basq::CXMLLog::getGlobal().get() : nullptr);
      CBASQLogHolder holder(adapter.get());
      wxLogWarning("%s", text);
    }
    const std::string xml = fileText();
    EXPECT_EQ(count(xml, text), 1u) << xml;
    EXPECT_NE(xml.find("level=\"warning\""), std::string::npos);
    // Other sinks of the process log see it only on that path.
    EXPECT_EQ(capture.records().size(), direct ? 0u : 1u);
  }
  EXPECT_EQ(m_previous.count, 0);
  EXPECT_EQ(strxtest::runTool("xmllint --noout " + m_dir.file("process.xml")).exitCode, 0);
}

TEST_F(XMLLogBridgeTest, TheXMLLogGetsTheRecordsOwnTimeStamp) {
  basq::P<CXMLLogWXAdapter> adapter = new CXMLLogWXAdapter(m_log.get());
  wxLogRecordInfo info;
  info.timestampMS = 1700000000123;  // 2023-11-14T22:13:20Z
  adapter->LogRecord(wxLOG_Trace, "stamped", info);
  const std::string xml = fileText();
  const size_t entry = xml.find("stamped");
  ASSERT_NE(entry, std::string::npos) << xml;
  const std::string line = xml.substr(xml.rfind("<entry", entry), entry - xml.rfind("<entry", entry));
  EXPECT_NE(line.find("2023-11-14T22:13:20"), std::string::npos) << line;
  EXPECT_NE(line.find("level=\"debug\""), std::string::npos) << line;
}
