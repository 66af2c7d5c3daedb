/*
 * Checks that the interrupt manager keeps the first error reported to it, gives each getError()
 * call its own copy, and lets an abort record an error only when none is there yet.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "strx/FileCopyErrors.h"
#include "strx/InterruptManager.h"

namespace {

using strx::CInterruptManager;
using strx::CInterruptingError;

TEST(InterruptManager, TheFirstErrorWinsAndEveryThreadGetsItsOwnCopy) {
  basq::P<CInterruptManager> m(new CInterruptManager());
  EXPECT_FALSE(m->shouldInterrupt());
  std::vector<std::thread> threads;
  // Reported before the threads start, so scheduling cannot decide which error is first; the eight
  // racing reports are all late.
  m->onInterruptingError(CInterruptingError(u"storage lost", u"test", 1));
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { m->onInterruptingError(CInterruptingError(u"later " + basq::toString(i), u"test", 2)); });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(m->shouldInterrupt());
  basq::PC<CInterruptingError> a = m->getError();
  basq::PC<CInterruptingError> b = m->getError();
  EXPECT_EQ(a->getMessage(), u"storage lost");
  EXPECT_EQ(a->getCode(), 1);
  EXPECT_NE(a.get(), b.get());
  m->abortBackupSession();
  EXPECT_EQ(m->getError()->getMessage(), u"storage lost") << "an abort keeps the recorded error";
}

TEST(InterruptManager, AbortBeforeAnyErrorRecordsABackupAbortedErrorInItsClass) {
  basq::P<CInterruptManager> m(new CInterruptManager());
  m->abortBackupSession();
  EXPECT_TRUE(m->shouldInterrupt());
  EXPECT_TRUE(m->getSignal()->isSet());
  basq::PC<CInterruptingError> e = m->getError();
  EXPECT_NE(dynamic_cast<const strx::CBackupAbortedError*>(e.get()), nullptr);
  // The clone must keep its derived class, or a handler for CBackupAbortedError would miss it.
  EXPECT_THROW(e->throwClone(), strx::CBackupAbortedError);
}

}  // namespace
