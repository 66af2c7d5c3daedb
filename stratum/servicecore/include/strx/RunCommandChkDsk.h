#pragma once
// The disk check as a run command: the thread runs the system's disk check
// program on one drive or volume, turns its console output into one
// progress over its stages, answers the questions it asks on its console
// (or passes the one about scheduling the check on to the client), and
// ends with a JSON text {"summary", "output"}. The client answers that
// question through its listener and turns the end into a result code.

#include <map>

#include "strx/RunCommandClient.h"
#include "strx/RunCommandThread.h"

namespace strx {

class CRunCommandChkDskThread : public CRunCustomCommandThread {
 public:
  using QuestionMode = CBackupMessage_RunCommand::QuestionMode;
  enum FileSystem : int { NotDetected = 0, Fat32 = 1, ExFat = 2, Ntfs = 3, Raw = 4, Fat = 5, Unrecognized = 6 };

  CRunCommandChkDskThread(const basq::String& driveRoot, bool fixErrors, bool recoverBadSectors,
                          int64_t admittedUID = -1);

  void setScheduleCheckMode(QuestionMode mode) { m_scheduleCheckMode = mode; }
  static basq::String makeControlServerAddress(const basq::String& driveRoot);
  basq::String getChkDskCommandLine() const;

  // Line operations: lines are lower case without trailing white space; a
  // progress value is a fraction, -1 when the line holds none.
  FileSystem findAndInitFileSystemInLine(const basq::String& line);
  static double findProgressPercentageAtLineStart(const basq::String& line, unsigned maxStart);
  static double parseProgressPercentageFromString(const basq::String& text);
  double findProgressValueInLineNtfs(const basq::String& line, bool complete, int* kind = nullptr) const;
  double findProgressValueInLineExFat(const basq::String& line, bool complete, int* kind = nullptr) const;
  double findProgressValueInLineFat32(const basq::String& line, bool complete, int* kind = nullptr) const;
  bool handleProgressLineNtfs(const basq::String& line, bool complete);
  bool handleProgressLineExFat(const basq::String& line, bool complete);
  bool handleProgressLineFat32(const basq::String& line, bool complete);
  bool handleQuestions(const basq::String& text);
  void setBatchScriptCommand();
  void initNumberOfStages(int stages, int currentStage);

  void setProgress(double value, bool force) override;
  FileSystem getFileSystem() const { return m_fileSystem; }
  int getStages() const { return m_stages; }
  int getCurrentStage() const { return m_currentStage; }

 protected:
  void prepareToRunCommand() override;
  void processCommandOutput(bool running) override;
  basq::String getResultData() override;
  void handleAnswerToQuestion(const CBackupMessage_RunCommandQuestionResponse& answer, int32_t pendingType) override;

 private:
  void answer(int optionIndex);
  int progressKind(const basq::String& lowerLine, bool complete) const;

  basq::String m_driveRoot;
  bool m_fixErrors, m_recoverBadSectors;
  QuestionMode m_scheduleCheckMode = QuestionMode::AskClient;
  int m_stages = 1;
  int m_currentStage = 0;
  FileSystem m_fileSystem = NotDetected;
  int m_linesProcessed = 0;
  basq::String m_answerOptions = u"y/n";
};

class CRunCommandChkDskClient : public CRunCommandClient {
 public:
  class IChkDskListener : public virtual CRunCommandClient::IListener {
   public:
    virtual bool askScheduleCheck(const basq::String& driveRoot) = 0;
  };
  enum ChkDskResult : int { CheckNotScheduled = 4, CheckScheduled = 5, MissingDriveOrVolume = 6 };

  CRunCommandChkDskClient(const basq::CIPCAddress& address, IListener* listener, basq::IBase* kept = nullptr)
      : CRunCommandClient(address, listener, kept) {}
  CRunCommandChkDskClient(basq::IConnection* connection, IListener* listener, basq::IBase* kept = nullptr)
      : CRunCommandClient(connection, listener, kept) {}

  int getResultCode() const;
  basq::String getChkDskSummaryText() const;
  int getGivenAnswerToQuestion(int questionType) const;

 protected:
  bool handleCommandQuestion(const CBackupMessage_RunCommandQuestion* question) override;
  void onCommandEnded(const CBackupMessage_RunCommandEnded& message) override;
  bool onCommandError(const CBackupMessage_ErrorResponse* response) override;

 private:
  std::map<int, int> m_givenAnswers;
  basq::String m_summaryText;
};

}  // namespace strx
