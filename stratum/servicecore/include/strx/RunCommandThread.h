#pragma once
// A run-command thread runs one console command as a child process and
// reports on it to exactly one client over its own endpoint: progress
// (223), questions (224) whose answers (225) it waits for, and at the end
// the exit code with the whole output (222) or an error answer carrying
// the output in "command.ResultData". The abort message kills the command;
// it gets no answer of its own.
//
// The command starts only once the client has connected (within a minute);
// its standard input, output and error are one connection to this thread.
// Every hook of a derived thread runs on the thread itself.

#include "basq/Process.h"
#include "basq/TempFile.h"
#include "strx/AsyncActionThread.h"
#include "strx/RunCommandMessages.h"
#include "strx/RunCommandOutputReader.h"

namespace strx {

class CRunCommandThreadBase : public CAsyncActionThread {
 public:
  // Empty: "strx.runCommandThread" and an address made from "run_command".
  // The endpoint admits admittedUID only (-1: this process's user).
  CRunCommandThreadBase(const basq::String& threadName, const basq::String& controlServerAddress,
                        int64_t admittedUID = -1);
  ~CRunCommandThreadBase() override;

  double getProgress() const { return m_progress; }
  virtual void setProgress(double value, bool force);
  virtual void setNonAsciiOutputCodepage(int32_t codepage, bool force);
  virtual int32_t getNonAsciiOutputCodepage() const { return m_nonAsciiOutputCodepage; }
  // How long the thread waits for its client before it gives up (60 s).
  void setClientWaitMillis(int64_t millis) { m_clientWaitMillis = millis; }

 protected:
  void runImpl() override;
  bool doHandleMessage(CBackupMessage* message) override;

  // Derived threads prepare first, then call this: it detects the
  // console's code page once.
  virtual void prepareToRunCommand();
  virtual basq::CExecCommand getExecCommand() = 0;
  // True on every poll while no question is pending; false once after the
  // end, with all output read.
  virtual void processCommandOutput(bool running);
  virtual basq::String getResultData();
  virtual void handleAnswerToQuestion(const CBackupMessage_RunCommandQuestionResponse& answer, int32_t pendingType);
  virtual bool getNextOutputLine(basq::String& line);
  // Whether unterminated output after the last line grew since last asked.
  virtual bool hasNewRemainingContentAfterLastOutputLine();
  virtual basq::String getOutputHistory(bool withRemaining);
  virtual void sendQuestionToClient(const CBackupMessage_RunCommandQuestion& question);
  virtual bool sendToCommandStdIn(const basq::String& text);
  virtual bool sendToCommandStdIn(char c, bool withLineEnd);
  virtual bool sendToCommandStdIn(const char* text);

 private:
  void sendError(const basq::CError& error);
  void sendProgressIfNeeded(basq::CTime now);
  void killAndCloseReader();

  // A changed progress goes out at most every 500 ms and an unchanged one every 2 s; the
  // process is polled every 250 ms and the client gets a minute to connect (tests shorten them).
  int32_t m_minProgressIntervalMillis = 500;
  int32_t m_maxProgressIntervalMillis = 2000;
  int32_t m_pollIntervalMillis = 250;
  int64_t m_clientWaitMillis = 60000;
  basq::P<basq::CProcess> m_process;
  basq::P<basq::CIPCConnectionToSubProcess> m_subProcess;
  basq::P<CRunCommandThreadOutputReader> m_reader;
  int32_t m_nonAsciiOutputCodepage = -1;
  double m_lastSentProgress = 0.0;
  basq::CTime m_lastProgressTime;
  double m_progress = -1.0;
  bool m_forceProgress = false;
  int32_t m_pendingQuestionType = -1;
  int32_t m_remainingContentMark = 0;
};

// Runs a command line its creator gives: a program with arguments, a line
// for the shell, or a script written to a temporary batch file. A line of
// several lines outside a script runs through the shell joined by " & ".
class CRunCustomCommandThread : public CRunCommandThreadBase {
 public:
  using CommandMode = CBackupMessage_RunCommand::CommandMode;

  CRunCustomCommandThread(const basq::String& commandLine, int32_t commandMode,
                          const basq::String& controlServerAddress, int64_t admittedUID = -1);

  void setCommand(const basq::String& commandLine, int32_t commandMode);
  basq::String getCommandLine() const { return m_commandLine; }
  int32_t getCommandMode() const { return m_commandMode; }

 protected:
  CRunCustomCommandThread(const basq::String& threadName, const basq::String& commandLine, int32_t commandMode,
                          const basq::String& controlServerAddress, int64_t admittedUID);
  void prepareToRunCommand() override;
  basq::CExecCommand getExecCommand() override;
  void processCommandOutput(bool running) override;

 private:
  int32_t m_commandMode;
  basq::String m_commandLine;
  basq::P<basq::CTempFile> m_batchFile;
  basq::String m_preparedCommand;
};

}  // namespace strx
