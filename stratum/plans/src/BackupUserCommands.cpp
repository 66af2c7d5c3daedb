#include "strx/BackupUserCommands.h"

#include "strx/RecordStreams.h"
#include "strx/StreamCounts.h"

namespace strx {

void CUserCommand::store(basq::CDataOutStream& out) const {
  out.writeUInt8(1);
  out.writeString(m_commandLine);
  out.writeBool(m_abortIfFails);
}

void CUserCommand::load(basq::CDataInStream& in) {
  records::requireVersion(in, 1, "Invalid user command data version.");
  basq::String line = in.readString();
  const bool abort = in.readBool();
  *this = CUserCommand(line, abort);
}

void CBackupUserCommands::store(basq::CDataOutStream& out) const {
  out.writeUInt8(1);
  out.writeInt32(static_cast<int32_t>(m_commands.size()));
  for (const auto& [slot, command] : m_commands) {
    out.writeString(slot);
    command.store(out);
  }
}

void CBackupUserCommands::load(basq::CDataInStream& in) {
  records::requireVersion(in, 1, "Invalid user commands data version.");
  // Slot name length, version, command line length, flag.
  const int32_t count = readCheckedCount(in, 4 + 1 + 4 + 1, "user commands");
  CommandMap commands;
  for (int32_t i = 0; i < count; ++i) {
    basq::String slot = in.readString();
    commands[slot].load(in);
  }
  m_commands = std::move(commands);
}

}  // namespace strx
