/*
 * Mails backup logs to a local Python server and compares the request that arrives with what shell
 * tools compute from the same files. The fixture writes the two logs and builds a mailer from
 * address, language and report name. mailLog() starts the request and returns an operation, whose
 * waitFinished() tells success, throws on failure or returns false while the answer is due. The
 * server prints one line per request, which parse() splits for the checks. The last test covers
 * the SMTP mailer, which refuses to mail.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "ReportTestSupport.h"
#include "basq/Error.h"
#include "strx/BackupReportMailers.h"
#include "strxtest/RunTool.h"
#include "strxtest/ServerProcess.h"
#include "strxtest/TempDir.h"

using namespace strx;
using basq::P;
using strxtest::mustRunTool;
using strxtest::shellQuote;

namespace {

// The fields the report server prints per request (mailreport_server.py).
struct Received {
  // parse() fills these by position, so their order is that of the tab-separated fields in the
  // server's line.
  std::string method, path, authorization, contentType, contentMD5, protocol, edition, product, version, body;
};

Received parse(const std::string& line) {
  std::vector<std::string> f;
  std::stringstream in(line);
  // getline yields empty fields between tabs but nothing after a tab that ends the line, so a
  // request with an empty body would give nine fields and throw.
  for (std::string part; std::getline(in, part, '\t');) f.push_back(part);
  if (f.size() != 10) throw std::runtime_error("unexpected server line: " + line);
  return {f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9]};
}

class BackupAPIMailer : public ::testing::Test {
 protected:
  void SetUp() override {
    strxtest::writeFile(dir.file("summary.log"), "summary lines\n");
    strxtest::writeFile(dir.file("report.log"), std::string(25000, 'r') + "\n");
  }

  // Edition, product and version set here must come back in the server's line.
  P<CRemoteChestOwner> owner(const std::string& baseURL) {
    P<CRemoteClientSettings> settings(new CRemoteClientSettings());
    settings->setBaseURL(basq::String(baseURL));
    settings->setClientEdition(u"home");
    settings->setClientProductID(u"backup");
    settings->setClientVersion(u"3.1");
    return new CRemoteChestOwner(settings, nullptr, u"a:b:c", basq::TCryptBuffer<char>::fromString("pw-secret"));
  }
  // A report name that SetUp() did not write gives a mailer whose report file is missing.
  P<CBackupReportMailer_BackupAPI> mailer(const std::string& baseURL, const std::string& language,
                                          const std::string& report = "report.log") {
    return new CBackupReportMailer_BackupAPI(reportstest::winPath(dir.file("summary.log")),
                                             reportstest::winPath(dir.file(report)), owner(baseURL),
                                             basq::String(language));
  }
  static std::string base(int port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }
  // What an outside tool makes of the files sent.
  std::string tool(const std::string& files, const std::string& filter) {
    // cat joins the files in the order named, which is also the order the mailer must send them
    // in.
    return mustRunTool("cd " + shellQuote(dir.str()) + " && cat " + files + " | " + filter);
  }

  strxtest::TempDir dir;
};

TEST_F(BackupAPIMailer, PostsTheLogsWithTheAccountsLoginAndTheClientsHeaders) {
  // An empty language adds nothing to the path, "de" adds "/de". A missing report file is left out
  // and does not fail the mailing.
  struct Case {
    std::string language, report, path, files;
  } cases[] = {
      {"", "report.log", "/mailreport", "summary.log report.log"},
      {"de", "report.log", "/mailreport/de", "summary.log report.log"},
      {"", "no-report.log", "/mailreport", "summary.log"},
  };
  // The script path is relative, so the tests must be started in the directory that holds
  // reports/.
  strxtest::ServerProcess server({"python3", "reports/tests/mailreport_server.py"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.files);
    P<IOperation> op = mailer(base(server.port()), c.language, c.report)->mailLog(nullptr);
    ASSERT_TRUE(op->waitFinished(60000));
    EXPECT_EQ(op->getResult(), nullptr);
    // Each round finishes its mailing and takes one line, so lines and cases stay paired.
    const Received r = parse(server.readLine());
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, c.path);
    // The first colon of the user name would end it in a basic login.
    EXPECT_EQ(r.authorization, "Basic " + mustRunTool("printf %s 'a|b:c:pw-secret' | base64 -w0"));
    EXPECT_EQ(r.contentType, "application/x-basq-report-structlog");
    // base64 ends its output with a line feed here, hence the one added to the header value; with
    // -w0 below it writes none.
    EXPECT_EQ(r.contentMD5 + "\n", tool(c.files, "openssl dgst -md5 -binary | base64"));
    EXPECT_EQ(r.protocol, "1.0");
    EXPECT_EQ(r.edition, "home");
    EXPECT_EQ(r.product, "backup");
    EXPECT_EQ(r.version, "3.1");
    EXPECT_EQ(r.body, tool(c.files, "base64 -w0"));
  }
}

TEST_F(BackupAPIMailer, ARefusedMailingFailsWithWhoAndHowMuchButNoPassword) {
  strxtest::ServerProcess server({"python3", "reports/tests/mailreport_server.py", "500"});
  P<IOperation> op = mailer(base(server.port()), "")->mailLog(nullptr);
  try {
    // The mailing starts without complaint; the refusal comes out of waitFinished() as an
    // exception.
    op->waitFinished(60000);
    FAIL();
  } catch (const basq::CError& e) {
    EXPECT_EQ(e.getProp(u"mailReportUserName"), basq::String(u"a:b:c"));
    // 14 bytes of summary.log plus 25001 of report.log.
    EXPECT_EQ(e.getProp(u"mailReportDataSize"), basq::String(u"25015"));
    EXPECT_EQ(e.toString().toUTF8().find("pw-secret"), std::string::npos) << e.toString().toUTF8();
  }
}

TEST_F(BackupAPIMailer, ALoginGoesOverPlainHTTPOnlyToThisMachine) {
  // A name that begins like a loopback address is no loopback address.
  for (const std::string host : {"backup.example.invalid", "127.example.invalid"}) {
    try {
      // mailLog() itself throws here, so there is no operation to wait for.
      mailer("http://" + host + "/", "")->mailLog(nullptr);
      // Unlike FAIL(), this does not leave the test, so the second host is still tried.
      ADD_FAILURE() << host;
    } catch (const basq::CError& e) {
      EXPECT_NE(e.getMessage().toUTF8().find("refusing 'http' to host '" + host + "'"), std::string::npos)
          << e.getMessage().toUTF8();
      EXPECT_EQ(e.getProp(u"mailReportUserName"), basq::String(u"a:b:c"));
      EXPECT_EQ(e.toString().toUTF8().find("pw-secret"), std::string::npos);
    }
  }
}

TEST_F(BackupAPIMailer, AnUnansweredMailingIsNotFinishedAndReleasingItEndsTheRequest) {
  strxtest::ServerProcess server({"python3", "reports/tests/mailreport_server.py", "hold"});
  P<IOperation> op = mailer(base(server.port()), "")->mailLog(nullptr);
  // Once this line has been read, the request is known to have reached the server.
  EXPECT_EQ(parse(server.readLine()).path, "/mailreport");
  // A timeout of 0 just asks. Running out of time gives false, not an exception.
  EXPECT_FALSE(op->waitFinished(0));
  EXPECT_FALSE(op->waitFinished(200));
  // The request goes with the operation, and the operation's own request
  // thread with it, while the server still holds its answer back.
  op = nullptr;
}

class CEmailCreator : public basq::CBase, public virtual IBackupReportEmailCreator {};

TEST(BackupReportMailer_SMTP, EveryMailingFails) {
  basq::P<CBackupReportMailer_SMTP> mailer(
      new CBackupReportMailer_SMTP(basq::P<CEmailCreator>(new CEmailCreator()), CSmtpParams(), u"", {}));
  // The call goes through a writer, so the checks also show that the mailer's error passes it
  // unchanged.
  basq::P<CBackupReportWriter> writer(new CBackupReportWriter(nullptr, mailer));
  try {
    writer->mailLog(nullptr);
    FAIL();
  } catch (const basq::CError& e) {
    EXPECT_EQ(e.getMessage(), "Mailing via SMTP is not supported");
    EXPECT_EQ(e.getDomain(), "");
    EXPECT_EQ(e.getCode(), -1);
    EXPECT_TRUE(e.getProps().isEmpty());
  }
}

}  // namespace
