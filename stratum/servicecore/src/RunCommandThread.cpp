#include "strx/RunCommandThread.h"

#include <sys/stat.h>
#include <unistd.h>

#include "basq/FileStream.h"
#include "basq/Log.h"
#include "basq/SystemPaths.h"
#include "strx/StorageMessages.h"

namespace strx {

using basq::P;
using basq::String;

namespace {

// The shell form of asking the console for its code page: the number of
// the locale's character set.
const char* const kCodepageQuery =
    "case \"$(locale charmap 2>/dev/null)\" in UTF-8) echo 65001;; ISO-8859-1) echo 28591;; "
    "ISO-8859-15) echo 28605;; *) echo 20127;; esac";

int64_t admitted(int64_t uid) { return uid >= 0 ? uid : static_cast<int64_t>(::geteuid()); }

}  // namespace

CRunCommandThreadBase::CRunCommandThreadBase(const String& threadName, const String& controlServerAddress,
                                             int64_t admittedUID)
    : CAsyncActionThread(threadName.isEmpty() ? String("strx.runCommandThread") : threadName,
                         controlServerAddress.isEmpty() ? String("run_command") : controlServerAddress, false,
                         admitted(admittedUID)),
      m_subProcess(new basq::CIPCConnectionToSubProcess()) {
  setAnswerAbortWithOK(false);
}

CRunCommandThreadBase::~CRunCommandThreadBase() = default;

void CRunCommandThreadBase::setProgress(double value, bool force) {
  if (force || value > m_progress) m_progress = value;
  m_forceProgress = force;
}

void CRunCommandThreadBase::setNonAsciiOutputCodepage(int32_t codepage, bool force) {
  m_nonAsciiOutputCodepage = codepage;
  if (m_reader) m_reader->setNonAsciiCodepage(codepage, force);
}

void CRunCommandThreadBase::prepareToRunCommand() {
  if (m_nonAsciiOutputCodepage >= 0) return;
  try {
    P<basq::CIPCConnectionToSubProcess> connection(new basq::CIPCConnectionToSubProcess());
    P<basq::CProcess> process =
        basq::execAsync(basq::makeShellCommand(kCodepageQuery, true), nullptr, basq::kOwnProcessGroup, nullptr,
                        connection.get(), connection.get(), nullptr, String(), basq::kHidden);
    basq::TBuffer<unsigned char> bytes;
    basq::readFileIntoBuffer(connection->getInStream().get(), bytes, false);
    process->waitFinished(-1);
    const int exitCode = process->getExitCode();
    const String text =
        String::fromCP(std::string_view(reinterpret_cast<const char*>(bytes.getData()), bytes.getUsed()));
    if (exitCode >= 0) {
      m_nonAsciiOutputCodepage = static_cast<int32_t>(basq::parseInt64(text.trim()));
      basq::logInfo("Detected default console codepage: " + basq::toString(m_nonAsciiOutputCodepage));
    } else {
      basq::log(basq::LogWarning, "Cannot detect default console codepage.\n" + text,
                "CRunCommandThreadBase::prepareToRunCommand", nullptr);
    }
  } catch (const std::exception& e) {
    m_nonAsciiOutputCodepage = 0;
    basq::logWarning(e, "Error detecting default console codepage.", "CRunCommandThreadBase::prepareToRunCommand");
  }
}

void CRunCommandThreadBase::processCommandOutput(bool) {}

String CRunCommandThreadBase::getResultData() { return m_reader ? m_reader->getCompleteOutput() : String(); }

void CRunCommandThreadBase::handleAnswerToQuestion(const CBackupMessage_RunCommandQuestionResponse&, int32_t) {}

bool CRunCommandThreadBase::getNextOutputLine(String& line) {
  if (!m_reader || !m_reader->nextLine()) return false;
  line = m_reader->getLine();
  return true;
}

String CRunCommandThreadBase::getOutputHistory(bool withRemaining) {
  if (!m_reader) return String();
  String history = m_reader->getLineHistory();
  int32_t start = 0;
  const String remaining = m_reader->getRemainingOutputAfterCurrentLine(start);
  if (history.endsWith(remaining)) {
    if (!withRemaining) history = history.left(history.size() - remaining.size());
  } else if (withRemaining) {
    history += remaining;
  }
  return history;
}

bool CRunCommandThreadBase::hasNewRemainingContentAfterLastOutputLine() {
  if (!m_reader) return false;
  int32_t start = 0;
  String remaining = m_reader->getRemainingOutputAfterCurrentLine(start);
  const int32_t end = start + static_cast<int32_t>(remaining.size());
  const int32_t old = m_remainingContentMark;
  const int32_t skip = std::max(old - start, 0);
  if (end > old) m_remainingContentMark = end;
  if (end - old - skip <= 0)
    remaining = String();
  else if (skip > 0)
    remaining = remaining.substr(static_cast<size_t>(skip));
  return !remaining.trimRight().isEmpty();
}

void CRunCommandThreadBase::sendQuestionToClient(const CBackupMessage_RunCommandQuestion& question) {
  m_pendingQuestionType = question.getQuestionType();
  sendIPCMessage(question);
}

bool CRunCommandThreadBase::sendToCommandStdIn(const String& text) { return sendToCommandStdIn(text.toUTF8().c_str()); }

bool CRunCommandThreadBase::sendToCommandStdIn(char c, bool withLineEnd) {
  const char one[2] = {c, 0};
  const bool sent = sendToCommandStdIn(one);
  return sent && withLineEnd ? sendToCommandStdIn("\r\n") : sent;
}

bool CRunCommandThreadBase::sendToCommandStdIn(const char* text) {
  if (!m_process) return false;
  P<basq::IOutStream> out = m_subProcess->getOutStream();
  if (!out) return false;
  out->write(text, static_cast<int64_t>(std::char_traits<char>::length(text)));
  return true;
}

bool CRunCommandThreadBase::doHandleMessage(CBackupMessage* message) {
  if (!message) return false;
  if (m_pendingQuestionType < 0 || message->getType() != msgRunCommandQuestionResponse) {
    basq::logWarning("Command thread received unknown message at runtime (type: " +
                     basq::toString(message->getType()) + ")");
    return true;
  }
  auto* answer = dynamic_cast<CBackupMessage_RunCommandQuestionResponse*>(message);
  if (!answer)
    throw basq::CCastError("message type " + basq::toString(message->getType()),
                           "CBackupMessage_RunCommandQuestionResponse");
  handleAnswerToQuestion(*answer, m_pendingQuestionType);
  if (answer->getQuestionType() == m_pendingQuestionType) m_pendingQuestionType = -1;
  return false;
}

void CRunCommandThreadBase::sendProgressIfNeeded(basq::CTime now) {
  if (!checkContinue()) return;
  const int64_t elapsed =
      m_lastProgressTime.isValid() ? (now - m_lastProgressTime).toMicros() / 1000 : m_maxProgressIntervalMillis;
  if (!m_forceProgress && elapsed < m_minProgressIntervalMillis) return;
  if (!m_forceProgress && std::abs(m_progress - m_lastSentProgress) < 0.001 && elapsed < m_maxProgressIntervalMillis)
    return;
  CBackupMessage_RunCommandStatus status;
  status.setProgress(m_progress);
  sendIPCMessage(status);
  m_lastSentProgress = m_progress;
  m_lastProgressTime = now;
  m_forceProgress = false;
}

void CRunCommandThreadBase::sendError(const basq::CError& error) {
  try {
    P<basq::CError> copy = error.clone();
    basq::CProps props = copy->getProps();
    props.set(u"command.ResultData", getResultData());
    const basq::CError withOutput(copy->getMessage(), copy->getDomain(), copy->getCode(), props, copy->getCause().get());
    sendIPCMessage(CBackupMessage_ErrorResponse(withOutput));
  } catch (const std::exception& e) {
    basq::logError(e, "Error sending error response in command thread");
  }
}

void CRunCommandThreadBase::killAndCloseReader() {
  if (m_process && !m_process->hasFinished()) {
    // A command is given 30 s to end after it is told to, then killed.
    m_process->kill(basq::CTimeSpan::fromSeconds(30));
    if (m_reader) m_reader->close();
  }
}

void CRunCommandThreadBase::runImpl() {
  basq::logInfo("Preparing console command.");
  P<basq::CError> held;
  basq::CExecCommand command;
  try {
    prepareToRunCommand();
    command = getExecCommand();
    m_reader = new CRunCommandThreadOutputReader(m_subProcess->getInStream().get(), m_nonAsciiOutputCodepage, 5);
  } catch (const basq::CError& e) {
    basq::logError(e, "Error during preparing to run console command");
    held = e.clone();
  } catch (const std::exception& e) {
    basq::logError(e, "Error during preparing to run console command");
    held = new basq::CStdExceptionError(e.what());
  }
  basq::logInfo("Console command prepared. Waiting for status client to connect.");
  try {
    // In waits of one second so that a stop is seen.
    if (!waitForIPCConnection(m_clientWaitMillis, 1000))
      throw basq::CError("Timeout waiting for client to connect.", String(), -1);
    if (held) held->throwClone();
    basq::logInfo("Status client has connected. Start the command.");
    m_progress = 0.0;
    m_process = basq::execAsync(command, nullptr, basq::kOwnProcessGroup, m_subProcess.get(), m_subProcess.get(),
                                m_subProcess.get(), nullptr, String(), basq::kHidden);
    basq::CTime lastPoll;
    while (checkContinue() && !m_process->waitFinished(0)) {
      const basq::CTime now = basq::CTime::now();
      if (!lastPoll.isValid() || (now - lastPoll).toMicros() >= int64_t(m_pollIntervalMillis) * 1000) {
        lastPoll = now;
        try {
          handleNextMessageNonBlocking(0);
        } catch (const basq::CError& e) {
          // The client went away as the command ended.
          if (e.getDomain() != basq::sysErrorDomain() || !m_process->hasFinished()) throw;
          signalStop();
        }
        if (!checkContinue()) break;
        if (m_pendingQuestionType < 0) {
          processCommandOutput(true);
          sendProgressIfNeeded(now);
        }
      }
      basq::CThread::sleep(std::min(m_pollIntervalMillis / 2, 1));
    }
    const bool finished = m_process->hasFinished();
    int32_t exitCode = -1;
    if (finished)
      exitCode = m_process->getExitCode();
    else
      // A command is given 30 s to end after it is told to, then killed.
      m_process->kill(basq::CTimeSpan::fromSeconds(30));
    m_reader->close();
    m_progress = 1.0;
    processCommandOutput(false);
    const String result = getResultData();
    sendIPCMessage(CBackupMessage_RunCommandEnded(!finished, exitCode, result));
  } catch (const basq::CError& e) {
    basq::logError(e, "Error in command thread (" + command.getCommandLine() + "). Sending error response.");
    killAndCloseReader();
    sendError(e);
  } catch (const std::exception& e) {
    basq::logError(e, "Exception in command thread (" + command.getCommandLine() + "). Sending error response.");
    killAndCloseReader();
    sendError(basq::CStdExceptionError(e.what()));
  }
  waitUntilAllDataTransmittedAndCloseIPCConnection(false);
}

CRunCustomCommandThread::CRunCustomCommandThread(const String& commandLine, int32_t commandMode,
                                                 const String& controlServerAddress, int64_t admittedUID)
    : CRunCustomCommandThread("strx.runCustomCommandThread", commandLine, commandMode, controlServerAddress,
                              admittedUID) {}

CRunCustomCommandThread::CRunCustomCommandThread(const String& threadName, const String& commandLine,
                                                 int32_t commandMode, const String& controlServerAddress,
                                                 int64_t admittedUID)
    : CRunCommandThreadBase(threadName, controlServerAddress, admittedUID),
      m_commandMode(commandMode),
      m_commandLine(commandLine) {}

void CRunCustomCommandThread::setCommand(const String& commandLine, int32_t commandMode) {
  m_commandLine = commandLine;
  m_commandMode = commandMode;
}

void CRunCustomCommandThread::prepareToRunCommand() {
  if (m_commandLine.isEmpty()) throw basq::CError("Missing command line", String(), -1);
  m_batchFile = nullptr;
  m_preparedCommand = String();
  if (m_commandMode == CommandMode::BatchScript) {
    const String text = m_commandLine.replaced(u"\r\n", u"\n").replaced(u"\n", u"\r\n").replaced(u"\r\r\n", u"\r\n");
    m_batchFile = new basq::CTempFile(basq::CSystemPaths::getTempFolder(true), String(), u".bat");
    {
      basq::CFileStream stream(m_batchFile->getPath(), basq::IIOStream::accessReadWrite, basq::IIOStream::flagCreate);
      const std::string bytes = text.toLatin1();
      stream.write(bytes.data(), static_cast<int64_t>(bytes.size()));
      stream.close();
    }
    // The shell runs the file itself: it must be executable (by its owner).
    ::chmod(basq::toHostPath(m_batchFile->getPath()).c_str(), 0700);
    m_preparedCommand = basq::CWindowsPathTraits::toAPIPath(m_batchFile->getPath());
  } else if (m_commandLine.contains(u'\n')) {
    String joined;
    for (const String& piece : m_commandLine.replaced(u"\r", u"\n").split(u'\n')) {
      const String trimmed = piece.trim();
      if (trimmed.isEmpty()) continue;
      // cmd's "&" runs one after the other; the shell's is ";".
      if (!joined.isEmpty()) joined += u" ; ";
      joined += trimmed;
    }
    m_preparedCommand = joined;
  }
  CRunCommandThreadBase::prepareToRunCommand();
}

basq::CExecCommand CRunCustomCommandThread::getExecCommand() {
  if (!m_preparedCommand.isEmpty()) return basq::makeShellCommand(m_preparedCommand, true);
  if (m_commandMode == CommandMode::Shell) return basq::makeShellCommand(m_commandLine, true);
  return basq::CExecCommand::parseCommandLine(m_commandLine);
}

void CRunCustomCommandThread::processCommandOutput(bool running) {
  if (!running) m_batchFile = nullptr;
}

}  // namespace strx
