// The multistatus model against answers captured from Apache's mod_dav_fs
// and nginx's dav-ext module and against crafted ones (every fixture is
// checked by xmllint first, so each is well-formed XML to an outside tool).

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "../../requests/tests/SkyvaultTestSupport.h"
#include "basq/Log.h"
#include "skyvault/WebDAVError.h"
#include "skyvault/WebDAVMultiStatus.h"
#include "strxtest/RunTool.h"

using basq::P;
using basq::String;
using namespace skyvault;

namespace {

// Relative to the working directory, so the tests must be started from the folder that contains
// webdav/.
const std::string kFixtures = "webdav/tests/fixtures/";

basq::TBuffer<unsigned char> bytesOf(const std::string& s) {
  return basq::TBuffer<unsigned char>(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

// The xmllint check is an EXPECT, so a malformed fixture is reported and still goes on to the
// parser.
P<CMultiStatus> parseFixture(const std::string& name) {
  strxtest::requireTool("xmllint");
  EXPECT_EQ(strxtest::runTool("xmllint --noout " + strxtest::shellQuote(kFixtures + name)).exitCode, 0) << name;
  return CMultiStatus::parse(bytesOf(strxtest::readFile(kFixtures + name)));
}

// The raw pointers keep nothing alive: ms must outlive them. Callers assert the size before they
// index.
std::vector<CResponse*> responses(const CMultiStatus& ms) {
  std::vector<CResponse*> out;
  for (const auto& r : ms.getResponseList()) out.push_back(r.get());
  return out;
}

// Takes the first href only, so the response must have at least one.
std::string hrefText(const CResponse& r) { return r.getHRefList().getHead().toString(true).toUTF8(); }

basq::CTime utc(int y, int mo, int d, int h, int mi, int s, int micros = 0) {
  basq::CTimeFields f;
  f.setDate(y, mo, d);
  f.setTime(h, mi, s);
  f.micros = micros;
  return f.toTimeUTC();
}

// The message of what fn throws; "" when it throws nothing.
std::string thrown(const std::function<void()>& fn) {
  // Catches only CError and what derives from it. An error with an empty message looks the same as
  // no error, so callers compare with a text that is not empty.
  try {
    fn();
  } catch (const basq::CError& e) {
    return e.getMessage().toUTF8();
  }
  return std::string();
}

struct FixtureCase {
  const char* fixture;
  std::function<void(const CMultiStatus&)> check;
};

// Each fixture is parsed once and handed to its own check. A failed ASSERT leaves only that
// lambda, so the remaining fixtures still run.
TEST(WebDAVMultiStatus, AnswersOfRealAndCraftedServers) {
  const FixtureCase cases[] = {
      {"nginx-listing.xml",
       [](const CMultiStatus& ms) {
         auto r = responses(ms);
         ASSERT_EQ(r.size(), 3u);
         EXPECT_EQ(hrefText(*r[0]), "/dir");
         // getPath() gives the decoded path with a plain space, while the URI built for the same
         // file below spells it %20.
         EXPECT_EQ(r[1]->getHRefList().getHead().getPath(), "/dir/a file.txt");
         CWebDAVFileInfo folder(basq::CURI("http://h/dir"), r[0]);
         EXPECT_EQ(folder.getType(), basq::IFileInfoBase::typeFolder);
         EXPECT_EQ(folder.getSize(), 0);
         EXPECT_TRUE(folder.getDataModifiedTime().isValid());
         CWebDAVFileInfo file(basq::CURI("http://h/dir/a%20file.txt"), r[1]);
         EXPECT_EQ(file.getType(), basq::IFileInfoBase::typeFile);
         EXPECT_EQ(file.getSize(), 3);
         // A creation date that cannot be had shows as an invalid time, not as an error.
         EXPECT_FALSE(file.getCreatedTime().isValid());
         ms.throwErrorIfFailed();
         ASSERT_TRUE(ms.findResourceType());
         EXPECT_TRUE(ms.findResourceType()->isCollection());
       }},
      // Apache writes its live properties under prefixes of its own (lp1:)
      // and reports the length of a folder as a group of 404.
      {"apache-listing.xml",
       [](const CMultiStatus& ms) {
         auto r = responses(ms);
         ASSERT_EQ(r.size(), 4u);
         EXPECT_EQ(hrefText(*r[0]), "/dir/");
         ASSERT_EQ(r[0]->getPropStatList().size(), 2u);
         EXPECT_FALSE(r[0]->getPropStatList().getTail()->isOK());
         // Names are written as the namespace in braces and then the local name, so the server's
         // choice of prefix does not show.
         EXPECT_EQ(r[0]->getPropStatList().getTail()->getPropertyNameString(), "{DAV:}getcontentlength");
         CWebDAVFileInfo folder(basq::CURI("http://h/dir"), r[0]);
         EXPECT_EQ(folder.getType(), basq::IFileInfoBase::typeFolder);
         EXPECT_TRUE(folder.getCreatedTime().isValid());
         CWebDAVFileInfo file(basq::CURI("http://h/dir/a%20file.txt"), r[2]);
         EXPECT_EQ(file.getType(), basq::IFileInfoBase::typeFile);
         EXPECT_EQ(file.getSize(), 3);
         // Passes although the first response has a failed group: a property the server lacks does
         // not fail the whole answer.
         ms.throwErrorIfFailed();
       }},
      {"apache-quota.xml",
       [](const CMultiStatus& ms) {
         auto group = responses(ms)[0]->getPropStatList().getHead();
         // The group throws on its own account, and the message is the reason phrase of its
         // status.
         EXPECT_EQ(thrown([&] { group->throwErrorIfFailed(); }), "Not Found");
       }},
      {"default-namespace.xml",
       [](const CMultiStatus& ms) {
         EXPECT_EQ(ms.getResponseDescription(), "two entries");
         auto r = responses(ms);
         ASSERT_EQ(r.size(), 2u);
         // Inner line breaks and indentation around a path are no part of it.
         EXPECT_EQ(hrefText(*r[0]), "/dav/folder/");
         CWebDAVFileInfo folder(basq::CURI("http://h/dav/folder"), r[0]);
         EXPECT_EQ(folder.getType(), basq::IFileInfoBase::typeFolder);
         EXPECT_EQ(folder.getSize(), 0) << "a folder's length is no size";
         EXPECT_FALSE(folder.getCreatedTime().isValid()) << "1970-01-01 stands for no time";
         EXPECT_EQ(folder.getDataModifiedTime(), utc(2026, 12, 1, 10, 20, 30));
         auto group = r[1]->getPropStatList().getHead();
         // The quotes belong to the ETag's value and are kept.
         EXPECT_EQ(group->tryGetProperty("{DAV:}getetag")->getValue(), "\"two\"");
         EXPECT_EQ(group->getPropertyNameString(), "{DAV:}getcontentlength,{DAV:}getetag,{DAV:}resourcetype");
         CWebDAVFileInfo file(basq::CURI("http://h/dav/folder/report%202026.pdf"), r[1]);
         EXPECT_EQ(file.getSize(), 10);
         // The first group holds just the three properties named above and no date, so the file
         // info must look beyond the first group that succeeded. The 250000 microseconds are the
         // fraction of a second, a quarter.
         EXPECT_EQ(file.getDataModifiedTime(), utc(2026, 11, 30, 8, 0, 0, 250000)) << "ISO 8601 from the second group";
         EXPECT_FALSE(file.getCreatedTime().isValid());
       }},
      {"failed-groups.xml",
       [](const CMultiStatus& ms) {
         auto r = responses(ms);
         ASSERT_EQ(r.size(), 3u);
         // A try block instead of thrown(), because code and domain are checked besides the
         // message. ADD_FAILURE throws nothing, so it cannot end up in the catch below.
         try {
           ms.throwErrorIfFailed();
           ADD_FAILURE() << "423 passed";
         } catch (const CWebDAVError& e) {
           EXPECT_EQ(e.getCode(), 423);
           EXPECT_EQ(e.getMessage(), "Locked");
           EXPECT_EQ(e.getDomain(), "http");
         }
         // A response without status passes, whatever its groups say.
         r[1]->throwErrorIfFailed();
         r[2]->throwErrorIfFailed();
         // The same response that has just passed as a whole holds a group that throws 404:
         // callers who need a property must ask its group.
         auto gone = r[1]->getPropStatList().getHead();
         try {
           gone->throwErrorIfFailed();
           ADD_FAILURE() << "404 passed";
         } catch (const CWebDAVError& e) {
           EXPECT_EQ(e.getCode(), 404);
           EXPECT_EQ(e.getWebDAVDescription(), "not here");
         }
         CWebDAVFileInfo file(basq::CURI("http://h/gone.txt"), r[1]);
         EXPECT_EQ(file.getType(), basq::IFileInfoBase::typeFile);
         EXPECT_FALSE(file.getDataModifiedTime().isValid()) << "unparsable date";
         // A bad length is reported only when the size is asked for, so the file info can still be
         // built and its type read. A bad date gives an invalid time and never throws here.
         EXPECT_EQ(thrown([&] { file.getSize(); }), "File size is unknown") << "unparsable length";
         // The error element is kept on the response even though throwErrorIfFailed() let that
         // response pass.
         ASSERT_TRUE(r[2]->getError());
         EXPECT_EQ(r[2]->getError()->getType(), CWebDAVError::typeLockTokenSubmitted());
       }},
      {"error-element.xml",
       [](const CMultiStatus& ms) {
         try {
           ms.throwErrorIfFailed();
           ADD_FAILURE();
         } catch (const CWebDAVError& e) {
           EXPECT_EQ(e.getCode(), 423);
           // The type comes from the element inside the error body, the code from the status. With
           // no href in the body the list stays empty.
           EXPECT_EQ(e.getType(), "{DAV:}lock-token-submitted");
           EXPECT_EQ(e.getWebDAVDescription(), "held by another");
           basq::TList<String> hrefs;
           e.getHRefs(hrefs);
           EXPECT_TRUE(hrefs.isEmpty());
         }
       }},
      {"supportedlock.xml",
       [](const CMultiStatus& ms) {
         auto group = responses(ms)[0]->getPropStatList().getHead();
         auto lock = basq::castTo<CProperty_SupportedLock>(group->tryGetProperty("{DAV:}supportedlock"));
         EXPECT_TRUE(lock->supportsExclusiveWriteLocks());
         EXPECT_TRUE(lock->supportsSharedWriteLocks());
         auto quota = basq::castTo<CProperty_Int>(group->tryGetProperty("{DAV:}quota-available-bytes"));
         // The value is beyond 32 bits, whose unsigned maximum is 4294967295, so the property must
         // be held in 64.
         EXPECT_EQ(quota->getIntValue(), 123456789012);
         // An answer without any resource type gives null, not an error.
         EXPECT_FALSE(ms.findResourceType());
       }},
      {"empty.xml",
       [](const CMultiStatus& ms) {
         EXPECT_TRUE(ms.getResponseList().isEmpty());
         // A multistatus without responses is valid and counts as no failure.
         ms.throwErrorIfFailed();
         EXPECT_FALSE(ms.findResourceType());
       }},
  };
  // Capturing starts before the first parse, because the counts after the loop cover all fixtures
  // together. A new fixture with an unparsable date or integer can change them.
  basq::CLogCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    P<CMultiStatus> ms = parseFixture(c.fixture);
    c.check(*ms);
  }
  // One line in all: the other fixtures' dates parse, and the 1970 date that stands for no time is
  // not logged as this error.
  EXPECT_EQ(skyvaulttest::countLogLines(log, "Error parsing WebDAV datetime property (name: {DAV:}getlastmodified, "
                                             "value: 'not a date'). Ignoring."),
            1);
  EXPECT_EQ(skyvaulttest::countLogLines(log, "Error parsing WebDAV integer property"), 1);
}

TEST(WebDAVMultiStatus, BodiesThatAreNoMultistatusAreRefused) {
  // The message is compared whole. For a wrong root it names the element found: with its namespace
  // in braces when it has one, as {DAV:}prop, and bare when it has none, as html.
  struct Case {
    std::string body;
    std::string message;
  } cases[] = {
      {strxtest::readFile(kFixtures + "wrong-root.xml"), "WebDAV: {DAV:}multistatus expected but got {DAV:}prop"},
      {"<html><body>Forbidden</body></html>", "WebDAV: {DAV:}multistatus expected but got html"},
      {"", "Skyvault: Cannot parse data for multistatus: not valid XML."},
      {"<D:multistatus xmlns:D='DAV:'><D:response>", "Skyvault: Cannot parse data for multistatus: not valid XML."},
      // No DTD is read, so no entity can expand or reach outside.
      {"<?xml version='1.0'?><!DOCTYPE m [<!ENTITY a 'aaaaaaaa'><!ENTITY b '&a;&a;&a;&a;'>]>"
       "<D:multistatus xmlns:D='DAV:'><D:responsedescription>&b;</D:responsedescription></D:multistatus>",
       "Skyvault: Cannot parse data for multistatus: not valid XML."},
      {"<?xml version='1.0'?><!DOCTYPE m SYSTEM 'file:///etc/passwd'><D:multistatus xmlns:D='DAV:'/>",
       "Skyvault: Cannot parse data for multistatus: not valid XML."},
      {std::string(100, '<') + "x", "Skyvault: Cannot parse data for multistatus: not valid XML."},
  };
  // Well-formed, with 200 elements nested under the root, 201 levels in all. It is refused with
  // the same message as broken XML, so the parser's depth limit lies below that.
  std::string deep = "<D:multistatus xmlns:D='DAV:'>";
  for (int i = 0; i < 200; ++i) deep += "<D:x>";
  for (int i = 0; i < 200; ++i) deep += "</D:x>";
  deep += "</D:multistatus>";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(thrown([&] { CMultiStatus::parse(bytesOf(c.body)); }), c.message);
  }
  EXPECT_EQ(thrown([&] { CMultiStatus::parse(bytesOf(deep)); }),
            "Skyvault: Cannot parse data for multistatus: not valid XML.");
}

TEST(WebDAVError, BuiltFromStatusLineAndErrorBody) {
  // The status line alone is enough: the number becomes the code and the rest the message. The
  // description property does not exist until it is set.
  CWebDAVError plain(nullptr, "HTTP/1.1 412 Precondition Failed", String(), basq::CProps());
  EXPECT_EQ(plain.getCode(), 412);
  EXPECT_EQ(plain.getMessage(), "Precondition Failed");
  EXPECT_EQ(plain.getDomain(), "http");
  EXPECT_FALSE(plain.hasProp("webdav.desc"));
  plain.setWebDAVDescription("later");
  EXPECT_EQ(plain.getWebDAVDescription(), "later");
  // An empty status line does not throw; it gives code -1 and an empty message.
  CWebDAVError none(nullptr, String(), String(), basq::CProps());
  EXPECT_EQ(none.getCode(), -1);
  EXPECT_EQ(none.getMessage(), "");

  // The href elements carry no prefix, and xmlns:D sets no default namespace, so they are in none,
  // yet they are read. The spaces around /a are trimmed.
  P<CWebDAVError> parsed = CWebDAVError::parse(
      bytesOf("<D:error xmlns:D='DAV:'><D:no-conflicting-lock/><href> /a </href><href>/b</href></D:error>"),
      "HTTP/1.1 423 Locked");
  EXPECT_EQ(parsed->getType(), CWebDAVError::typeNoConflictingLock());
  basq::TList<String> hrefs;
  parsed->getHRefs(hrefs);
  ASSERT_EQ(hrefs.size(), 2u);
  EXPECT_EQ(hrefs.getHead(), "/a");
  // An error element without children still parses; only its type is empty.
  P<CWebDAVError> empty = CWebDAVError::parse(bytesOf("<D:error xmlns:D='DAV:'/>"), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(empty->getType(), "");
  // A body that is not XML throws, so a caller that parses an error answer must be ready for this
  // second error.
  EXPECT_EQ(thrown([&] { CWebDAVError::parse(bytesOf("not xml"), String()); }),
            "Skyvault: Cannot parse data for error XML: not valid XML.");
}

}  // namespace
