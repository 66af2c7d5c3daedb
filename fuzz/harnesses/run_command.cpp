// What run-command threads and their clients read: the first byte picks
// the reader. 0: framed messages of the run-command and login-check
// exchanges one after another; 1: a command's console output, decoded in
// pieces of a size the next byte gives (with the code page the byte after
// picks) as the output reader takes it, then handed out line by line.

#include "../FuzzSupport.h"
#include "strx/CheckLoginMessages.h"
#include "strx/RunCommandMessages.h"
#include "strx/RunCommandOutputReader.h"

namespace {

// Returns the message as writeMessage lays it out. The stream writes into the buffer that bytes
// holds, and the used length, not a terminator, sets the size of the string, so zero bytes inside
// a message are kept.
std::string framed(const strx::CBackupMessage& m) {
  basq::P<basq::TBuffer<unsigned char>> bytes(new basq::TBuffer<unsigned char>());
  basq::CBufferStream stream(bytes);
  basq::CDataOutStream out(stream);
  strx::CBackupMessage::writeMessage(out, m);
  return std::string(reinterpret_cast<const char*>(bytes->getData()), bytes->getUsed());
}

// Asks for the current line, its history and the output after it at each step, so all three
// getters run in every state that nextLine reaches. The cap of 4096 lines bounds the work on one
// input.
void readLines(strx::CRunCommandThreadOutputReader& reader) {
  int32_t start = 0;
  for (int i = 0; i < 4096 && reader.nextLine(); ++i) {
    reader.getLine();
    reader.getLineHistory();
    reader.getRemainingOutputAfterCurrentLine(start);
  }
}

void readOutput(const uint8_t* data, size_t size) {
  // Both control bytes must be there; with fewer nothing is decoded.
  if (size < 2) return;
  static const int32_t kCodepages[] = {-1, 0, 437, 850, 65001};
  // Gives 1 to 15. A byte of 0x25 (37) gives 5; 0x10 gives 0, which is raised to 1, since a step
  // of 0 would keep the loop below from ever advancing.
  const size_t piece = std::max<size_t>(1, data[0] % 16);
  const int32_t codepage = kCodepages[data[1] % 5];
  data += 2;
  size -= 2;
  basq::String text;
  std::string undecoded;
  for (size_t at = 0; at < size; at += piece) {
    // The last piece may be short: 7 bytes in pieces of 3 come as 3, 3 and 1.
    undecoded.append(reinterpret_cast<const char*>(data + at), std::min(piece, size - at));
    size_t used = 0;
    // Bytes the decoder does not count in used stay in undecoded and go in front of the next
    // piece, so a character cut by a piece boundary can be completed there.
    text += strx::CRunCommandThreadOutputReader::createStringFromBuffer(
        reinterpret_cast<const unsigned char*>(undecoded.data()), undecoded.size(), codepage, false, &used);
    undecoded.erase(0, used);
  }
  // The last call passes true and asks for no count, since no further piece can complete what is
  // left over.
  text += strx::CRunCommandThreadOutputReader::createStringFromBuffer(
      reinterpret_cast<const unsigned char*>(undecoded.data()), undecoded.size(), codepage, true);
  strx::CRunCommandThreadOutputReader fixed(text);
  readLines(fixed);
  // The same bytes again, this time through a reader that takes them from a stream itself; data
  // and size already stand past the two control bytes.
  basq::P<basq::CBufferStream> stream = strxfuzz::streamOf(data, size);
  basq::P<strx::CRunCommandThreadOutputReader> reader(new strx::CRunCommandThreadOutputReader(stream.get(), codepage, 5));
  readLines(*reader);
  reader->getCompleteOutput();
  reader->close();
  // Reads once more after close, so the getters also meet a closed reader.
  readLines(*reader);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // Only the value 1 picks the output reader; 0 and 2 to 255 all go to the messages.
  if (data[0] == 1) {
    strxfuzz::tolerate([&] { readOutput(data + 1, size - 1); });
    return 0;
  }
  basq::P<basq::CBufferStream> stream = strxfuzz::streamOf(data + 1, size - 1);
  strxfuzz::tolerate([&] {
    for (int i = 0; i < 16; ++i) {
      // Reset in each round: a message of an unknown type gives no object but sets this, and the
      // loop goes on. Null with -1 still in place ends it.
      int unknownType = -1;
      basq::P<strx::CBackupMessage> m = strx::CBackupMessage::readAvailableMessage(*stream, &unknownType);
      if (!m && unknownType < 0) break;
      if (m) framed(*m);
    }
  });
  return 0;
}

extern "C" void StrxFuzzSeeds(strxfuzz::SeedPut put) {
  using namespace strx;
  CBackupMessage_RunCommand run;
  run.setCommandType(CBackupMessage_RunCommand::ChkDsk);
  run.addParam(u"driveRoot", u"C:");
  run.addParam(u"fix", u"1");
  CBackupMessage_RunCommandStatus status;
  status.setProgress(0.45);
  CBackupMessage_RunCommandQuestion question(CBackupMessage_RunCommandQuestion::ScheduleCheck);
  question.setAdditionalDataObject(u"c:");
  CBackupMessage_RunCommandQuestionResponse answer(CBackupMessage_RunCommandQuestion::ScheduleCheck,
                                                   CBackupMessage_RunCommandQuestionResponse::Yes);
  const std::pair<const char*, std::string> messages[] = {
      {"run", framed(run)},
      {"run-response", framed(CBackupMessage_RunCommandResponse(basq::CIPCAddress(u"app", u"run_command_1", true), 1))},
      {"ended", framed(CBackupMessage_RunCommandEnded(false, 70000, u"{\"summary\":\"\",\"output\":\"ok\\n\"}\n"))},
      {"status", framed(status)},
      {"question", framed(question)},
      {"answer", framed(answer)},
      {"check-login", framed(CBackupMessage_StartAsyncCheckLogin(basq::TPathImpl<basq::CWindowsPathTraits>(u"\\\\nas\\s"),
                                                                  u"ann", u"pw"))},
      {"check-login-response",
       framed(CBackupMessage_StartAsyncCheckLoginResponse(basq::CIPCAddress(u"app", u"checklogin_1", true)))},
      {"check-login-wait", framed(CBackupMessage_AsyncCheckLoginWaitFinished(1000))},
      {"check-login-result", framed(CBackupMessage_AsyncCheckLoginWaitAndGetResult())},
      {"check-login-wait-response",
       framed(CBackupMessage_AsyncCheckLoginWaitResponse(true, wirekit::winNetCheckLoginCredentialConflict))},
  };
  // All eleven messages end to end, which fits in the 16 rounds of the reader.
  std::string all;
  for (const auto& [name, bytes] : messages) {
    strxfuzz::putSeed(put, std::string("ours-") + name, 0, bytes.data(), bytes.size());
    all += bytes;
  }
  strxfuzz::putSeed(put, "ours-exchange", 0, all.data(), all.size());
  // The first two bytes of each row are piece size and code page index: 2 and 3 mean pieces of 2
  // bytes and code page 850. Their length is given explicitly because a zero byte would end the
  // literal early. Literals are split after \x81 and \x9f because the f or e that follows would be
  // taken as another hex digit.
  const std::pair<const char*, std::string> outputs[] = {
      {"output-lines", std::string("\x03\x00", 2) + "a\r\nb\ncd"},
      {"output-progress", std::string("\x01\x00", 2) + "50%\r60%\r"},
      {"output-utf16", std::string("\x05\x00", 2) + std::string("A\0B\0\r\0\n\0", 8)},
      {"output-cp850", std::string("\x02\x03", 2) + "Pr\x81" "fung\r\n"},
      {"output-utf8-split", std::string("\x01\x01", 2) + "gr\xc3\xbc\xc3\x9f" "e\n"},
      {"output-prompt", std::string("\x07\x02", 2) + "Convert lost chains to files (Y/N)? "},
  };
  for (const auto& [name, bytes] : outputs)
    strxfuzz::putSeed(put, std::string("ours-") + name, 1, bytes.data(), bytes.size());
}
