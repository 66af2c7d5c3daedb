#pragma once
// LongTask: what an operation that outlives one HTTP request hands the API
// program. The program polls it about once a second, in this order:
// updateCachedStatusInfo, getProgress, getAction, getUserMessageToConfirm,
// isFinished; once finished getError and getErrorLog, and getResultJson
// when there is no error. Dropping the last handle aborts the work: a task
// has no abort of its own.
//
// ThreadTask runs one work function on a worker thread. What the poller
// reads are its own copies, taken inside updateCachedStatusInfo after the
// worker has ended: a worker that has returned is still "not finished"
// until then. A task dropped while its worker runs sets the abort signal
// and lets the worker run on alone, so a work function holds everything it
// uses itself (copies and counted references), never the task.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "basq/Signal.h"
#include "basq/String.h"
#include "basq/Thread.h"
#include "hgwy/ApiCoreError.h"
#include "hgwy/StatusRecords.h"

namespace hgwy {

class LongTask {
 public:
  virtual ~LongTask();

  virtual void updateCachedStatusInfo() {}
  // 0.0 to 1.0; -1.0 when no figure is known.
  virtual double getProgress() = 0;
  // UTF-8 texts; empty for none.
  virtual std::string getAction() { return std::string(); }
  // Non-empty while the task waits for the user to confirm it.
  virtual std::string getUserMessageToConfirm() { return std::string(); }
  // Throws "Not implemented" unless the task asks for confirmations.
  virtual void userHasConfirmedMessage();
  virtual bool isFinished() = 0;
  // Empty while running and after success.
  virtual std::shared_ptr<ApiCoreError> getError() = 0;
  virtual std::string getResultMessage() { return std::string(); }
  virtual std::string getResultUrl() { return std::string(); }
  // Compact JSON text of the task's result record; empty for none.
  virtual std::string getResultJson() { return std::string(); }
  virtual std::vector<std::shared_ptr<Ziza::LogEntry>> getErrorLog() { return {}; }
};

std::shared_ptr<ApiCoreError> makeSharedApiCoreError(const ApiCoreError& error);
Ziza::ErrorCode makeUnknownErrorCode();
// The error a task reports for what its work threw: an ApiCoreError as it
// is, a service or network outage as its API error, anything else
// "unknownError" with the exception's text. Call inside a catch block.
std::shared_ptr<ApiCoreError> currentExceptionAsTaskError();
// The same, a std::exception first logged as an error under context.
std::shared_ptr<ApiCoreError> loggedCurrentExceptionAsTaskError(const basq::String& context);

class ThreadTask : public LongTask {
 public:
  // Takes the abort signal; returns the result JSON text.
  using Work = std::function<std::string(basq::CSignal* abortSignal)>;

  class ThreadForTask : public basq::CThread {
   public:
    ThreadForTask(const basq::String& name, Work work, basq::CSignal* abortSignal);

    // Written by the worker only; read after it has ended.
    std::string resultJson;
    std::shared_ptr<ApiCoreError> error;

   protected:
    void runImpl() override;

   private:
    const basq::String m_name;
    Work m_work;
    basq::P<basq::CSignal> m_abortSignal;
  };

  explicit ThreadTask(const basq::String& name);
  // Sets the abort signal and leaves a running worker to itself.
  ~ThreadTask() override;

  void updateCachedStatusInfo() override;
  double getProgress() override { return -1.0; }
  bool isFinished() override { return !m_thread; }
  std::shared_ptr<ApiCoreError> getError() override { return m_error; }
  std::string getResultJson() override { return m_resultJson; }

 protected:
  // Every thread task's constructor calls it last.
  void startThread(Work work);

 private:
  const basq::String m_name;
  basq::P<basq::CSignal> m_abortSignal;
  basq::P<ThreadForTask> m_thread;
  std::string m_resultJson;
  std::shared_ptr<ApiCoreError> m_error;
};

// A thread that runs one function; tasks that publish their own status
// under their own mutex use it and stop it (without waiting) when dropped.
class FuncThread : public basq::CThread {
 public:
  FuncThread(const basq::String& name, std::function<void()> function);

 protected:
  void runImpl() override;

 private:
  std::function<void()> m_function;
};

}  // namespace hgwy
