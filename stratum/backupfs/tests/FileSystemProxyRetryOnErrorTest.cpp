/*
 * Checks a file system proxy that turns chosen errors into a request to run the backup again
 * later. A fake file system behind the proxy throws queued failures when it is waited on; the
 * proxy compares the error's domain and code with its set and either wraps the error or lets it go
 * by. The first test runs this rule through a table, the second covers wait results and exceptions
 * of other kinds, and the third shows that forwarded calls take the same route.
 */
#include <gtest/gtest.h>

#include "basq/Error.h"
#include "strx/EngineErrors.h"
#include "strx/FileSystemProxyRetryOnError.h"
#include "strx/RunDriverErrors.h"
#include "strxtest/FakeBackupFileSystem.h"

using basq::P;
using basq::String;
using namespace strx;
using strxtest::CFakeBackupFileSystem;

namespace {

void throwStorageLost(int code) {
  throw CStorageLostError(basq::CURI(u"file:///C:/backup"), static_cast<CStorageLostError::ErrorCode>(code));
}

const basq::CTimeSpan kWait = basq::CTimeSpan::fromMinutes(5);

}  // namespace

// Domain and code must both match, the domain in its exact case: an entry STORLOST 1 catches
// STORLOST 1 but not STORLOST 2, and an entry storlost 1 catches neither. An empty set wraps
// nothing.
TEST(FileSystemProxyRetryOnError, TurnsExactlyTheListedErrorsIntoRetryLater) {
  struct Case {
    const char* name;
    CFileSystemProxyRetryOnError::ErrorSet set;
    std::function<void()> failure;
    bool retry;
    const char16_t* causeDomain;
    int64_t causeCode;
  } cases[] = {
      {"listed storage-lost code 1", {{u"STORLOST", 1}}, [] { throwStorageLost(1); }, true, u"STORLOST", 1},
      {"same domain, other code", {{u"STORLOST", 1}}, [] { throwStorageLost(2); }, false, u"STORLOST", 2},
      {"set names the other code", {{u"STORLOST", 2}}, [] { throwStorageLost(1); }, false, u"STORLOST", 1},
      {"domain in lower case", {{u"storlost", 1}}, [] { throwStorageLost(1); }, false, u"STORLOST", 1},
      {"one of several", {{u"filesystem", 8}, {u"STORLOST", 1}}, [] { throwStorageLost(1); }, true, u"STORLOST", 1},
      {"a plain error", {{u"x", 7}}, [] { throw basq::CError(u"m", u"x", 7); }, true, u"x", 7},
      {"a plain error, not listed", {{u"x", 8}}, [] { throw basq::CError(u"m", u"x", 7); }, false, u"x", 7},
      {"empty set", {}, [] { throwStorageLost(1); }, false, u"STORLOST", 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    P<CFakeBackupFileSystem> fake(new CFakeBackupFileSystem());
    // Queued before the proxy is used, because the failure is thrown from inside the wait. A new
    // fake for each case keeps failures and counts from carrying over.
    fake->failures.push_back(c.failure);
    CFileSystemProxyRetryOnError proxy(fake, c.set, kWait);
    try {
      proxy.waitInitialized(100);
      FAIL() << "no error";
    } catch (const CRetryBackupLaterError& e) {
      EXPECT_TRUE(c.retry);
      EXPECT_EQ(e.getMessage(), String(u"Error during filesystem construction occurred. retying later."));
      EXPECT_EQ(e.getWaitTime(), kWait);
      // The original error stays reachable as the cause, so wrapping it does not lose its domain
      // and code.
      ASSERT_TRUE(e.getCause());
      EXPECT_EQ(e.getCause()->getDomain(), String(c.causeDomain));
      EXPECT_EQ(e.getCause()->getCode(), c.causeCode);
    } catch (const basq::CError& e) {
      // Passed through unchanged, class included.
      EXPECT_FALSE(c.retry);
      EXPECT_EQ(e.getDomain(), String(c.causeDomain));
      EXPECT_EQ(e.getCode(), c.causeCode);
      if (e.getDomain() == u"STORLOST") {
        EXPECT_NE(dynamic_cast<const CStorageLostError*>(&e), nullptr);
      }
    }
  }
}

TEST(FileSystemProxyRetryOnError, OtherExceptionsAndReadyFileSystemsPassThrough) {
  P<CFakeBackupFileSystem> fake(new CFakeBackupFileSystem());
  CFileSystemProxyRetryOnError proxy(fake, {{u"STORLOST", 1}}, kWait);
  EXPECT_TRUE(proxy.waitInitialized(10));
  fake->ready = false;
  EXPECT_FALSE(proxy.waitInitialized(10));
  fake->failures.push_back([] { throw std::runtime_error("not a base-library error"); });
  EXPECT_THROW(proxy.waitInitialized(10), std::runtime_error);
  // One wait for each call above: the true result, the false result and the exception, with no
  // second attempt after the failure.
  EXPECT_EQ(fake->waitCalls, 3);
}

// Every forwarded operation waits through the proxy first, so a listed
// error raised there also becomes a retry-later error.
TEST(FileSystemProxyRetryOnError, ForwardedOperationsWaitThroughTheProxy) {
  P<CFakeBackupFileSystem> fake(new CFakeBackupFileSystem());
  CFileSystemProxyRetryOnError proxy(fake, {{u"STORLOST", 1}}, kWait);
  EXPECT_EQ(proxy.tryGetTemporaryVolumeID(CBackupPath(u"C:\\x"), false), 42);
  int64_t v = 0, f = 0;
  proxy.tryGetFileIDs(CBackupPath(u"C:\\x"), false, v, f);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(f, 2);
  EXPECT_EQ(fake->waitCalls, 2);
  fake->failures.push_back([] { throwStorageLost(1); });
  EXPECT_THROW(proxy.createIterator(), CRetryBackupLaterError);
  // Still the two ID calls from above: createIterator failed in its wait and so never reached the
  // fake.
  EXPECT_EQ(fake->otherCalls, 2);
}
