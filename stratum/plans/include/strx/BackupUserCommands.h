#pragma once
// Commands run around a backup: one command line with an abort flag, and a
// plan's commands by slot name.

#include "basq/Base.h"
#include "basq/Map.h"
#include "basq/Stream.h"
#include "basq/String.h"

namespace strx {

class CUserCommand : public basq::CBase {
 public:
  CUserCommand() = default;
  CUserCommand(const basq::String& commandLine, bool abortIfFails)
      : m_commandLine(commandLine), m_abortIfFails(abortIfFails) {}
  CUserCommand(const CUserCommand&) = default;
  CUserCommand(CUserCommand&&) = default;
  CUserCommand& operator=(const CUserCommand&) = default;
  CUserCommand& operator=(CUserCommand&&) = default;
  ~CUserCommand() override = default;

  basq::String getCommandLine() const { return m_commandLine; }
  void setCommandLine(const basq::String& commandLine) { m_commandLine = commandLine; }
  bool getAbortIfFails() const { return m_abortIfFails; }
  void setAbortIfFails(bool abort) { m_abortIfFails = abort; }
  bool isEmpty() const { return m_commandLine.empty(); }

  bool operator==(const CUserCommand& o) const {
    return m_commandLine == o.m_commandLine && m_abortIfFails == o.m_abortIfFails;
  }
  bool operator!=(const CUserCommand& o) const { return !(*this == o); }

  // Version byte 1, command line, abort flag.
  void store(basq::CDataOutStream& out) const;
  void load(basq::CDataInStream& in);

 private:
  basq::String m_commandLine;
  bool m_abortIfFails = false;
};

class CBackupUserCommands : public basq::CBase {
 public:
  using CommandMap = basq::TMap<basq::String, CUserCommand>;

  CBackupUserCommands() = default;
  CBackupUserCommands(const CBackupUserCommands&) = default;
  CBackupUserCommands(CBackupUserCommands&&) = default;
  CBackupUserCommands& operator=(const CBackupUserCommands&) = default;
  CBackupUserCommands& operator=(CBackupUserCommands&&) = default;
  ~CBackupUserCommands() override = default;

  static basq::String getBeforeStartName() { return "beforeStart"; }
  static basq::String getAfterStopName() { return "afterStop"; }
  static basq::String getConnectName() { return "connect"; }
  static basq::String getDisconnectName() { return "disconnect"; }

  const CommandMap& getCommandMap() const { return m_commands; }
  // An empty command when the slot was never set; the slot is not added.
  CUserCommand getCommand(const basq::String& slot) const { return m_commands.getOr(slot, CUserCommand()); }
  void setCommand(const basq::String& slot, const CUserCommand& command) {
    CUserCommand& stored = m_commands[slot];
    stored.setCommandLine(command.getCommandLine());
    stored.setAbortIfFails(command.getAbortIfFails());
  }

  CUserCommand getBeforeStartCommand() const { return getCommand(getBeforeStartName()); }
  CUserCommand getAfterStopCommand() const { return getCommand(getAfterStopName()); }
  CUserCommand getConnectCommand() const { return getCommand(getConnectName()); }
  CUserCommand getDisconnectCommand() const { return getCommand(getDisconnectName()); }
  void setBeforeStartCommand(const CUserCommand& c) { setCommand(getBeforeStartName(), c); }
  void setAfterStopCommand(const CUserCommand& c) { setCommand(getAfterStopName(), c); }
  void setConnectCommand(const CUserCommand& c) { setCommand(getConnectName(), c); }
  void setDisconnectCommand(const CUserCommand& c) { setCommand(getDisconnectName(), c); }

  bool operator==(const CBackupUserCommands& o) const { return m_commands == o.m_commands; }
  bool operator!=(const CBackupUserCommands& o) const { return !(*this == o); }

  // Version byte 1, int32 slot count, then each slot name and its command.
  void store(basq::CDataOutStream& out) const;
  void load(basq::CDataInStream& in);

 private:
  CommandMap m_commands;
};

}  // namespace strx
