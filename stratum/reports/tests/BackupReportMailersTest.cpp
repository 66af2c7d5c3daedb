#include <gtest/gtest.h>

#include "basq/Error.h"
#include "strx/BackupReportMailers.h"

using namespace strx;

namespace {

class CEmailCreator : public basq::CBase, public virtual IBackupReportEmailCreator {};

TEST(BackupReportMailer_SMTP, EveryMailingFails) {
  basq::P<CBackupReportMailer_SMTP> mailer(
      new CBackupReportMailer_SMTP(basq::P<CEmailCreator>(new CEmailCreator()), CSmtpParams(), u"", {}));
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
