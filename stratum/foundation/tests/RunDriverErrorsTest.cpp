/*
 * Checks two error classes of the backup run: the one that asks for a later retry and the one for
 * a report mail that failed. Both are built with and without a cause, then cloned and rethrown
 * through a base pointer to show that the concrete class survives. For the retry error the wait
 * time is also followed through the text properties, from which createErrorWithBestType rebuilds
 * it.
 */
#include <gtest/gtest.h>

#include "strx/EngineErrors.h"
#include "strx/RunDriverErrors.h"

using basq::CError;
using basq::CProps;
using basq::CTimeSpan;
using strx::CInterruptingError;
using strx::CMailBackupReportError;
using strx::CRetryBackupLaterError;

TEST(RetryBackupLaterError, WaitTimeTravelsAsWholeSecondsAndStaysExactInTheObject) {
  struct Case {
    int64_t micros;
    const char* property;
  };
  // The property drops the fraction and doesn't round: 90500000 microseconds are 90.5 seconds and
  // give 90, while 999999 give 0.
  for (Case c : {Case{90500000, "90"}, Case{999999, "0"}, Case{0, "0"}, Case{3600000000, "3600"}}) {
    CRetryBackupLaterError e("later", CTimeSpan::fromMicros(c.micros));
    EXPECT_EQ(e.getProps(), (CProps{{"waitTime", c.property}})) << c.micros;
    EXPECT_EQ(e.getWaitTime().toMicros(), c.micros);
    EXPECT_EQ(e.getDomain(), "retry");
    EXPECT_EQ(e.getCode(), 1);
    EXPECT_EQ(e.getMessage(), "later");
  }
  CError cause("disk", "sys", 21);
  CRetryBackupLaterError withCause("later", CTimeSpan::fromSeconds(5), &cause);
  // A cause adds its domain and code to the properties beside the wait time.
  EXPECT_EQ(withCause.getProps(), (CProps{{"waitTime", "5"}, {"cause.domain", "sys"}, {"cause.errorcode", "21"}}));
  ASSERT_NE(withCause.getCause(), nullptr);
  EXPECT_EQ(withCause.getCause()->getCode(), 21);
}

TEST(RetryBackupLaterError, ThrowCloneKeepsTheClassForEveryHandler) {
  CRetryBackupLaterError original("later", CTimeSpan::fromMicros(90500000));
  basq::P<CError> copy = original.clone();
  try {
    // Thrown through the base pointer, yet caught by the handler for the intermediate class.
    copy->throwClone();
  } catch (const CInterruptingError& e) {
    auto* retry = dynamic_cast<const CRetryBackupLaterError*>(&e);
    ASSERT_NE(retry, nullptr);
    EXPECT_EQ(retry->getWaitTime().toMicros(), 90500000);
  }
  EXPECT_THROW(copy->throwClone(), CError);
  EXPECT_THROW(copy->throwClone(), CRetryBackupLaterError);
  // Across a process boundary only whole seconds survive.
  basq::P<CError> rebuilt = strx::createErrorWithBestType("later", "retry", 1, copy->getProps(), nullptr);
  auto* retry = dynamic_cast<CRetryBackupLaterError*>(rebuilt.get());
  ASSERT_NE(retry, nullptr);
  // The properties carried 90, so the half second of the original is gone.
  EXPECT_EQ(retry->getWaitTime().toMicros(), 90000000);
}

TEST(MailBackupReportError, FixedTextsWithOrWithoutCause) {
  CMailBackupReportError bare;
  EXPECT_EQ(bare.getMessage(), "Error sending backup report via email");
  EXPECT_EQ(bare.getDomain(), "basqbck");
  EXPECT_EQ(bare.getCode(), 3);
  EXPECT_TRUE(bare.getProps().isEmpty());
  EXPECT_EQ(bare.getCause(), nullptr);

  CError smtp("connection refused", "smtp", 7);
  CMailBackupReportError wrapped(&smtp);
  ASSERT_NE(wrapped.getCause(), nullptr);
  EXPECT_EQ(wrapped.getCause()->getMessage(), "connection refused");
  // Unlike the retry error, this one doesn't copy its cause into the properties.
  EXPECT_TRUE(wrapped.getProps().isEmpty());
  basq::P<CError> copy = wrapped.clone();
  EXPECT_THROW(copy->throwClone(), CMailBackupReportError);
  try {
    copy->throwClone();
  } catch (const CError& e) {
    EXPECT_EQ(e.getCode(), 3);
    EXPECT_NE(e.getCause(), nullptr);
  }
}
