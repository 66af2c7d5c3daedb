#include <gtest/gtest.h>

#include <thread>
#include <tuple>
#include <vector>

#include "basq/INIContent.h"
#include "basq/LineReader.h"
#include "basq/Log.h"
#include "basq/Thread.h"
#include "basq/XMLLog.h"
#include "basq/XMLWriter.h"
#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"

using namespace basq;
using strxtest::TempDir;

namespace {

P<CXMLLog> makeLog(const std::string& path, int64_t limit = 0, bool lock = true) {
  return new CXMLLog(String(path), new CXMLLog::CDefaultSessionHeaderFactory("strx-backupDaemon", "1.2", "pro"), lock,
                     limit, false, true);
}

bool wellFormed(const std::string& path) {
  return strxtest::runTool("xmllint --noout '" + path + "' 2>/dev/null").exitCode == 0;
}

size_t count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace

TEST(XMLLog, TwoThreadsLoggingAtOnceGiveAWellFormedFile) {
  strxtest::TempDir dir;
  std::string path = dir / "logs/backupDaemon_daemon.xml";
  P<CXMLLog> log = makeLog(path);
  auto body = [&](const char* name) {
    CThread::setCurrentThreadName(name);
    for (int i = 0; i < 200; ++i) log->writeEntry(LogInfo, String("entry <") + toString(i) + "> & \"quoted\" \x01");
  };
  std::thread a(body, "strx.writerA"), b(body, "strx.writerB");
  a.join();
  b.join();
  ASSERT_TRUE(wellFormed(path));
  std::string data = strxtest::readFile(path);
  EXPECT_EQ(count(data, "<entry "), 400u);
  EXPECT_EQ(count(data, "thread=\"strx.writerA\""), 200u);
  EXPECT_NE(data.find("product=\"strx-backupDaemon\""), std::string::npos);
  EXPECT_NE(data.find("&lt;7&gt; &amp; &quot;quoted&quot;"), std::string::npos);
}

TEST(XMLLog, ReopeningAddsASessionAndKeepsTheFileValid) {
  strxtest::TempDir dir;
  std::string path = dir / "a.xml";
  makeLog(path)->writeEntry(LogError, "first run");
  makeLog(path)->writeEntry(LogWarning, "second run");
  ASSERT_TRUE(wellFormed(path));
  std::string data = strxtest::readFile(path);
  EXPECT_EQ(count(data, "<session "), 2u);
  EXPECT_NE(data.find("first run"), std::string::npos);
  EXPECT_NE(data.find("level=\"warning\""), std::string::npos);
}

TEST(XMLLog, ALockedFileIsALockFileError) {
  strxtest::TempDir dir;
  std::string path = dir / "a.xml";
  P<CXMLLog> first = makeLog(path);
  EXPECT_THROW(makeLog(path), CLockFileError);
  P<CError> err;
  P<CXMLLog> second(new CXMLLog(String(path), nullptr, true, 0, false, true, &err));
  ASSERT_TRUE(err);
  EXPECT_NO_THROW(second->writeEntry(LogInfo, "goes nowhere"));
}

TEST(XMLLog, SizeLimitStartsAFreshFileAndKeepsTheOldOne) {
  strxtest::TempDir dir;
  std::string path = dir / "a.xml";
  P<CXMLLog> log = makeLog(path, 4096);
  for (int i = 0; i < 100; ++i) log->writeEntry(LogInfo, "padding padding padding padding " + toString(i));
  EXPECT_LE(strxtest::readFile(path).size(), 4096u);
  ASSERT_TRUE(wellFormed(path));
  ASSERT_TRUE(wellFormed(dir / "a.old.xml"));
  EXPECT_NE(strxtest::readFile(path).find("continued=\"1\""), std::string::npos);
  EXPECT_NE(strxtest::readFile(path).find("padding 99"), std::string::npos);
}

TEST(XMLLog, ADamagedFileIsMovedAsideNotOverwritten) {
  strxtest::TempDir dir;
  std::string path = dir / "a.xml";
  strxtest::writeFile(path, "<?xml version=\"1.0\"?>\n<log>\n<session>\n<entry level=\"info\">cut of");
  makeLog(path)->writeEntry(LogInfo, "after the crash");
  ASSERT_TRUE(wellFormed(path));
  int aside = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.str()))
    if (e.path().filename().string().starts_with("a.xml.damaged-")) {
      ++aside;
      EXPECT_NE(strxtest::readFile(e.path()).find("cut of"), std::string::npos);
    }
  EXPECT_EQ(aside, 1);
}

TEST(XMLLog, ReadValidLogClosesACutOffTail) {
  strxtest::TempDir dir;
  std::string path = dir / "a.xml";
  {
    P<CXMLLog> log = makeLog(path);
    log->writeEntry(LogInfo, "kept");
  }
  std::string data = strxtest::readFile(path);
  strxtest::writeFile(dir / "cut.xml", data.substr(0, data.size() - 10) + "<entry level=\"info\">half");
  String out;
  ASSERT_TRUE(CXMLLog::readValidLog(String(dir / "cut.xml"), 2, 1, out));
  strxtest::writeFile(dir / "fixed.xml", out.toUTF8());
  EXPECT_TRUE(wellFormed(dir / "fixed.xml"));
  EXPECT_NE(out.find(String("kept")), String::npos);
  EXPECT_EQ(out.find(String("half")), String::npos);
  strxtest::writeFile(dir / "junk.xml", "not a log");
  EXPECT_FALSE(CXMLLog::readValidLog(String(dir / "junk.xml"), 1, 1, out));
}

TEST(XMLLog, GlobalLogIsMadeByTheFactoryOnFirstRecord) {
  strxtest::TempDir dir;
  std::string path = dir / "global.xml";
  CXMLLog::CGlobalLogCloser closer;
  EXPECT_FALSE(CXMLLog::haveGlobalCreateFunc());
  CXMLLog::setGlobalCreateFunc([&] { return makeLog(path); });
  EXPECT_FALSE(CXMLLog::getGlobalIfExists());
  CThread::setCurrentThreadName("strx.backupDaemon");
  logInfo("hello from the process log");
  P<CXMLLog> g = CXMLLog::getGlobalIfExists();
  ASSERT_TRUE(g);
  logError(CBadStateError("broken state"), "with an error");
  ASSERT_TRUE(wellFormed(path));
  String xml = g->getXMLData();
  EXPECT_NE(xml.find(String("hello from the process log")), String::npos);
  EXPECT_NE(xml.find(String("thread=\"strx.backupDaemon\"")), String::npos);
  EXPECT_NE(xml.find(String("domain=\"badstate\"")), String::npos);
}

TEST(XMLWriter, WritesATreeThatXmllintAccepts) {
  strxtest::TempDir dir;
  P<CXMLElement> root(new CXMLElement("windowsEventLog", CProps{{"sourceFamily", "System & <Apps>"}}));
  root->addChild("event", "line1\nline2 \xF0\x9F\x98\x80");
  root->addChild("empty");
  CBufferStream buf;
  CXMLWriter w(&buf, true, true);
  w.writeElement(*root);
  w.finish();
  std::string text(reinterpret_cast<const char*>(buf.getBuffer().getData()), buf.getBuffer().getUsed());
  strxtest::writeFile(dir / "t.xml", text);
  EXPECT_TRUE(wellFormed(dir / "t.xml"));
  EXPECT_NE(text.find("sourceFamily=\"System &amp; &lt;Apps&gt;\""), std::string::npos);
  EXPECT_THROW(w.startElement("1bad"), CInvalidArgError);
}

TEST(LineReader, DeliversOnlyCompleteLines) {
  P<CBufferStream> ps(new CBufferStream);
  CBufferStream& s = *ps;
  s.write("one\r\ntwo\nthr", 12);
  s.seek(0);
  P<CLineReader> r(new CLineReader(ps));
  ASSERT_TRUE(r->nextLine());
  EXPECT_EQ(r->getLine(), "one");
  EXPECT_EQ(r->getLineEndPosition(), 5);
  ASSERT_TRUE(r->nextLine());
  EXPECT_EQ(r->getLine(), "two");
  EXPECT_FALSE(r->wasStreamAccessedInLastNextLineCall());
  EXPECT_FALSE(r->nextLine());  // "thr" has no line feed yet
  int64_t pos = s.getPosition();
  s.seek(s.getLength());
  s.write("ee\n", 3);
  s.seek(pos);
  ASSERT_TRUE(r->nextLine());
  EXPECT_EQ(r->getLine(), "three");
  EXPECT_EQ(r->getLineEndPosition(), 15);
}

TEST(INIContent, ParsesSectionsKeysAndComments) {
  P<CINIContent> ini = CINIContent::parse("top=1\n; comment\n[Version]\nSignature = \"$Windows NT$\"\n# x\n[strings]\nA=b=c\n");
  EXPECT_EQ(ini->getValue("", "top"), "1");
  EXPECT_EQ(ini->getValue("version", "SIGNATURE"), "$Windows NT$");
  EXPECT_EQ(ini->getValue("Strings", "a"), "b=c");
  EXPECT_EQ(ini->getValue("Strings", "missing", "dflt"), "dflt");
  EXPECT_TRUE(ini->hasSection("VERSION"));
  ini->setValue("new", "k", "v");
  EXPECT_EQ(CINIContent::parse(ini->toString())->getValue("new", "k"), "v");
  EXPECT_THROW(CINIContent::parse("[broken\n"), CParseError);
  EXPECT_THROW(CINIContent::parse("no equals sign\n"), CParseError);
  EXPECT_THROW(CINIContent::parseFile("/nonexistent/x.ini"), CFileSystemError);
}

// Values read back as they were written, however often they travel: quotes
// and blanks around them included.
TEST(INIContent, ValuesRoundTrip) {
  const String values[] = {"plain", "\"quoted\"", "\"\"twice\"\"", " blanks ", "\"", "\" x", "", "a=b", "\"\"",
                           "tab\t"};
  P<CINIContent> ini(new CINIContent);
  int i = 0;
  for (const String& v : values) ini->setValue("s", "k" + toString(i++), v);
  for (int round = 0; round < 3; ++round) ini = CINIContent::parse(ini->toString());
  i = 0;
  for (const String& v : values) EXPECT_EQ(ini->getValue("s", "k" + toString(i++)), v) << v.toUTF8();
  // A line break would start another key: refused.
  for (const auto& [section, key, value] : std::vector<std::tuple<String, String, String>>{
           {"s", "k", "v\n[other]\nx=1"}, {"s", "k\r", "v"}, {"s\n", "k", "v"}, {"s", "a=b", "v"}, {"s]", "k", "v"}, {"s", " ", "v"}})
    EXPECT_THROW(ini->setValue(section, key, value), CInvalidArgError) << key.toUTF8();
}

TEST(XMLLog, AFactoryThatLogsDoesNotHangAndItsRecordsArrive) {
  strxtest::TempDir dir;
  std::string path = dir / "global.xml";
  CXMLLog::CGlobalLogCloser closer;
  CXMLLog::setGlobalCreateFunc([&] {
    logWarning("reading the log settings");  // as a configuration reader might
    return makeLog(path);
  });
  logInfo("first record");
  ASSERT_TRUE(CXMLLog::getGlobalIfExists());
  std::string data = strxtest::readFile(path);
  size_t first = data.find("first record"), nested = data.find("reading the log settings");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(nested, std::string::npos);
  EXPECT_LT(first, nested);
  EXPECT_TRUE(wellFormed(path));
}

TEST(XMLLog, AWindowsPathGoesThroughTheDriveMap) {
  strxtest::TempDir dir;
  std::filesystem::create_directories(dir / "root");
  std::filesystem::create_directories(dir / "data");
  strxtest::writeFile(dir / "root/drives.ini", "[drives]\nC=/\nL=" + (dir / "data") + "\n");
  ::setenv("WINSIM_ROOT", (dir / "root").c_str(), 1);
  makeLog("L:\\logs\\backupDaemon_run.xml")->writeEntry(LogInfo, "on drive L");
  EXPECT_TRUE(wellFormed(dir / "data/logs/backupDaemon_run.xml"));
  String out;
  EXPECT_TRUE(CXMLLog::readValidLog("L:\\logs\\backupDaemon_run.xml", 1, 1, out));
  EXPECT_NE(out.find(String("on drive L")), String::npos);
}

TEST(XMLLog, AFailingFactoryIsTriedOnceUntilANewOneIsSet) {
  strxtest::TempDir dir;
  CXMLLog::CGlobalLogCloser closer;
  int calls = 0;
  CXMLLog::setGlobalCreateFunc([&]() -> P<CXMLLog> {
    ++calls;
    throw CLockFileError("in use");
  });
  logInfo("one");
  logInfo("two");
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(CXMLLog::getGlobalIfExists());
  std::string path = dir / "second.xml";
  CXMLLog::setGlobalCreateFunc([&] { return makeLog(path); });
  logInfo("three");
  ASSERT_TRUE(CXMLLog::getGlobalIfExists());
  EXPECT_NE(strxtest::readFile(path).find("three"), std::string::npos);
}
