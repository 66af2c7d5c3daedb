#pragma once
// The run-command exchange: a requester asks a host to run a command (220)
// and learns the endpoint of the thread that runs it (221); the thread
// then reports progress (223), asks questions (224) that its client
// answers (225), and ends with the command's exit code and output (222)
// or an error answer.

#include <vector>

#include "basq/IPC.h"
#include "basq/Props.h"
#include "strx/BackupMessage.h"

namespace strx {

enum RunCommandMessageType : int {
  msgRunCommand = 220,
  msgRunCommandResponse = 221,
  msgRunCommandEnded = 222,
  msgRunCommandStatus = 223,
  msgRunCommandQuestion = 224,
  msgRunCommandQuestionResponse = 225,
};

// Null for a type outside the exchange.
basq::P<CBackupMessage> createEmptyRunCommandMessage(int type);

class CBackupMessage_RunCommand : public CBackupMessage {
 public:
  enum CommandType : uint8_t { Custom = 0, ChkDsk = 1 };
  // How a custom command line is run.
  enum CommandMode : int32_t { Program = 0, Shell = 1, BatchScript = 2 };
  // How the disk check answers the question about scheduling the check.
  enum QuestionMode : int32_t { AnswerNo = 0, AnswerYes = 1, AskClient = 2 };

  int getType() const override { return msgRunCommand; }
  uint8_t getCommandType() const { return m_commandType; }
  void setCommandType(uint8_t type) { m_commandType = type; }
  const basq::CProps& getCommandParams() const { return m_params; }
  void setCommandParams(const basq::CProps& params) { m_params = params; }
  void addParam(const basq::String& key, const basq::String& value) { m_params.set(key, value); }

 protected:
  void storeBody(basq::CDataOutStream& out) const override;
  void loadBody(basq::CDataInStream& in) override;

 private:
  uint8_t m_commandType = Custom;
  basq::CProps m_params;
};

class CBackupMessage_RunCommandResponse : public CBackupMessage {
 public:
  CBackupMessage_RunCommandResponse() = default;
  CBackupMessage_RunCommandResponse(const basq::CIPCAddress& address, uint8_t commandType)
      : m_address(address), m_commandType(commandType) {}
  int getType() const override { return msgRunCommandResponse; }
  const basq::CIPCAddress& getControlServerAddress() const { return m_address; }
  uint8_t getCommandType() const { return m_commandType; }

 protected:
  void storeBody(basq::CDataOutStream& out) const override;
  void loadBody(basq::CDataInStream& in) override;

 private:
  basq::CIPCAddress m_address;
  uint8_t m_commandType = 0;
};

// The exit code travels in 16 bits and comes back sign-extended.
class CBackupMessage_RunCommandEnded : public CBackupMessage {
 public:
  CBackupMessage_RunCommandEnded() = default;
  CBackupMessage_RunCommandEnded(bool aborted, int32_t exitCode, const basq::String& resultData)
      : m_aborted(aborted), m_exitCode(exitCode), m_resultData(resultData) {}
  int getType() const override { return msgRunCommandEnded; }
  bool getAborted() const { return m_aborted; }
  int32_t getExitCode() const { return m_exitCode; }
  const basq::String& getResultData() const { return m_resultData; }

 protected:
  void storeBody(basq::CDataOutStream& out) const override;
  void loadBody(basq::CDataInStream& in) override;

 private:
  bool m_aborted = false;
  int32_t m_exitCode = 0;
  basq::String m_resultData;
};

class CBackupMessage_RunCommandStatus : public CBackupMessage {
 public:
  int getType() const override { return msgRunCommandStatus; }
  double getProgress() const { return m_progress; }
  void setProgress(double progress) { m_progress = progress; }

 protected:
  void storeBody(basq::CDataOutStream& out) const override;
  void loadBody(basq::CDataInStream& in) override;

 private:
  double m_progress = 0.0;
};

// Additional data: bytes; a text is carried as its UTF-8 bytes.
class CRunCommandAdditionalData {
 public:
  size_t getAdditionalDataSizeInBytes() const { return m_data.size(); }
  void setAdditionalDataObject(const basq::String& text);
  bool getAdditionalDataObject(basq::String& text) const;

 protected:
  void storeData(basq::CDataOutStream& out) const;
  void loadData(basq::CDataInStream& in);

 private:
  std::vector<unsigned char> m_data;
};

class CBackupMessage_RunCommandQuestion : public CBackupMessage, public CRunCommandAdditionalData {
 public:
  enum QuestionType : uint8_t { ScheduleCheck = 0 };
  CBackupMessage_RunCommandQuestion() = default;
  explicit CBackupMessage_RunCommandQuestion(uint8_t questionType) : m_questionType(questionType) {}
  int getType() const override { return msgRunCommandQuestion; }
  uint8_t getQuestionType() const { return m_questionType; }

 protected:
  void storeBody(basq::CDataOutStream& out) const override;
  void loadBody(basq::CDataInStream& in) override;

 private:
  uint8_t m_questionType = ScheduleCheck;
};

class CBackupMessage_RunCommandQuestionResponse : public CBackupMessage, public CRunCommandAdditionalData {
 public:
  enum AnswerType : uint8_t { No = 0, Yes = 1 };
  CBackupMessage_RunCommandQuestionResponse() = default;
  CBackupMessage_RunCommandQuestionResponse(uint8_t questionType, uint8_t answer)
      : m_questionType(questionType), m_answer(answer) {}
  int getType() const override { return msgRunCommandQuestionResponse; }
  uint8_t getQuestionType() const { return m_questionType; }
  uint8_t getAnswer() const { return m_answer; }

 protected:
  void storeBody(basq::CDataOutStream& out) const override;
  void loadBody(basq::CDataInStream& in) override;

 private:
  uint8_t m_questionType = 0;
  uint8_t m_answer = No;
};

}  // namespace strx
