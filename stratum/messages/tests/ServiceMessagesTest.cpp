/*
 * Checks the messages exchanged with the service, for backup, restore, login check, run command
 * and client app, by writing them to memory and reading them back. The helpers form a loop: framed
 * turns a message into bytes, parse turns bytes into a message, and roundTrip joins the two and
 * checks the class. Where the layout or a refusal matters, frame builds the bytes by hand, so that
 * an error shared by writer and reader cannot hide. One test uses socket pairs instead, because
 * time-outs and a closed peer do not arise in a memory buffer.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "basq/IPC.h"
#include "basq/Stream.h"
#include "strx/EngineErrors.h"
#include "strx/FolderNotEmptyError.h"
#include "strx/CheckLoginMessages.h"
#include "strx/ClientAppMessages.h"
#include "strx/RunCommandMessages.h"
#include "strx/ServiceMessages.h"
#include "strx/StorageSystemInfo.h"

using basq::P;
using basq::String;
using namespace strx;

namespace {

// The explicit length keeps zero bytes in the result; a plain C string would end at the first one,
// often inside the length field.
std::string framed(const CBackupMessage& m) {
  P<basq::TBuffer<unsigned char>> bytes(new basq::TBuffer<unsigned char>());
  basq::CBufferStream stream(bytes);
  basq::CDataOutStream out(stream);
  CBackupMessage::writeMessage(out, m);
  return std::string(reinterpret_cast<const char*>(bytes->getData()), bytes->getUsed());
}

// Reads one message from the bytes. Errors from the reader pass through unchanged, and the refusal
// tests below catch them.
P<CBackupMessage> parse(const std::string& bytes) {
  P<basq::TBuffer<unsigned char>> b(
      new basq::TBuffer<unsigned char>(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
  basq::CBufferStream stream(b);
  basq::CDataInStream in(stream);
  return CBackupMessage::readMessage(in);
}

// Writes and rereads a message, then narrows it to the class that was sent. The returned pointer
// keeps the object alive after the local one is gone. A wrong class is recorded as a failure along
// with the type number, and the result is then null.
template <class M>
P<M> roundTrip(const M& m) {
  P<CBackupMessage> back = parse(framed(m));
  P<M> typed = dynamic_cast<M*>(back.get());
  EXPECT_TRUE(typed) << "type " << m.getType();
  return typed;
}

// A frame of the type with the body's bytes.
std::string frame(int type, const std::string& body) {
  // The header is one type byte and the body length in four bytes, low byte first. For type 104
  // and a body of 6 bytes it is 68 06 00 00 00 in hex, so the body starts at index 5 and the whole
  // frame has 11 bytes.
  std::string f(1, static_cast<char>(type));
  const uint32_t n = static_cast<uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) f += static_cast<char>(n >> (8 * i));
  return f + body;
}

}  // namespace

// Each block gives the fields values that differ from one another or from a default where it can,
// so that a swapped or skipped field shows up.
TEST(ServiceMessages, EveryMessageReadsBackWhatWasWritten) {
  {
    // Two flags with opposite values would reveal an exchange of their order on the wire.
    P<CReloadPlansMessage> m = roundTrip(CReloadPlansMessage(u"plan-a", true, false));
    EXPECT_EQ(m->getOnlyPlanID(), u"plan-a");
    EXPECT_TRUE(m->getOnlyUpdatePlan());
    EXPECT_FALSE(m->getShutdownAfterBackup());
  }
  {
    CBackupMessage_Restore r;
    r.setLocationXML(u"<location/>");
    r.setControlFolder(u"C:\\ctl");
    r.setDestinationFolderURI(basq::CURI(u"file:///C:/dest%20x"));
    r.setDestinationLoginInfo(basq::CProps{{u"user", u"ann"}});
    r.setRestorePermissions(true);
    r.setIgnoreStartTime(basq::CTime::fromMicros(42));
    P<CBackupItem> item(new CBackupItem());
    r.setSelectionBaseItem(item.get());
    P<CBackupMessage_Restore> m = roundTrip(r);
    EXPECT_EQ(m->getLocationXML(), u"<location/>");
    EXPECT_EQ(m->getControlFolder(), u"C:\\ctl");
    // Compared with the sender's own text rather than with the literal, so the check is about the
    // transfer and not about how CURI spells an escaped space.
    EXPECT_EQ(m->getDestinationFolderURI().toString(false), r.getDestinationFolderURI().toString(false));
    EXPECT_EQ(m->getDestinationLoginInfo().get(u"user"), u"ann");
    EXPECT_TRUE(m->getRestorePermissions());
    EXPECT_EQ(m->getIgnoreStartTime().toMicros(), 42);
    EXPECT_TRUE(m->getSelectionBaseItem());
    // The same request is sent again without the item: an absent object must read back as null,
    // not as an empty item.
    r.setSelectionBaseItem(nullptr);
    EXPECT_FALSE(roundTrip(r)->getSelectionBaseItem());
  }
  // A message without fields has not even a version byte, so its frame is the 5-byte header alone.
  EXPECT_EQ(framed(CAbortMessage()), frame(3, ""));
  EXPECT_EQ(roundTrip(CStartBackupMessage(u"p"))->getBackupPlanID(), u"p");
  {
    basq::CError cause("cause", u"sys", 5);
    // A subclass with a property and a cause is used because a reader that rebuilt just the base
    // fields would pass with a plain error. The dynamic_cast below checks that the class itself
    // survives the bytes.
    CFolderNotEmptyError error(basq::CProps{{u"uri", u"file:///C:/d"}});
    error.setCause(&cause);
    P<CStartBackupResponse> m = roundTrip(CStartBackupResponse(5, &error));
    EXPECT_EQ(m->getResult(), 5);
    ASSERT_TRUE(m->getError());
    EXPECT_TRUE(dynamic_cast<CFolderNotEmptyError*>(m->getError().get())) << "rebuilt in its class";
    EXPECT_EQ(m->getError()->getProp(u"uri"), u"file:///C:/d");
    ASSERT_TRUE(m->getError()->getCause());
    EXPECT_EQ(m->getError()->getCause()->getCode(), 5);
    // No error is a state of its own and must not come back as an empty error object.
    EXPECT_FALSE(roundTrip(CStartBackupResponse(0, nullptr))->getError());
  }
  EXPECT_EQ(roundTrip(CBackupMessage_GetBackupPlanStatus(u"x"))->getPlanID(), u"x");
  EXPECT_TRUE(roundTrip(CBackupMessage_GetBackupPlanStatusResponse(true))->getPlanFound());
  EXPECT_EQ(roundTrip(CBackupMessage_AbortBackup(u"y"))->getPlanID(), u"y");
  EXPECT_TRUE(roundTrip(CBackupMessage_RestoreResponse(basq::CIPCAddress(u"app", u"r1", true)))->getRestoreServerAddress() ==
              basq::CIPCAddress(u"app", u"r1", true));
  {
    P<CBackupMessage_ShouldStartBackup> m =
        roundTrip(CBackupMessage_ShouldStartBackup(u"z", basq::CTime::fromMicros(7)));
    EXPECT_EQ(m->getPlanID(), u"z");
    EXPECT_EQ(m->getRefTime().toMicros(), 7);
  }
  {
    // The IDs are added out of alphabetical order, so a reader or writer that sorted them would
    // fail the check on the first one.
    basq::TArray<String> ids;
    ids.add(u"b");
    ids.add(u"a");
    P<CBackupMessage_StartBatchModeBackups> m = roundTrip(CBackupMessage_StartBatchModeBackups(ids, true));
    ASSERT_EQ(m->getPlanIDs().size(), 2u);
    EXPECT_EQ(m->getPlanIDs()[0], u"b");
    EXPECT_TRUE(m->doShutdownAfterAll());
  }
  EXPECT_TRUE(roundTrip(CBackupMessage_AuthorizationResult(true))->getAuthorized());
  // Unlike the optional objects above, a null layout reads back as an object, so the receiver
  // finds something to query.
  EXPECT_TRUE(roundTrip(CBackupMessage_QueryStorageSystemInfoResponse(nullptr))->getStorageSystemInfo());
}

TEST(ServiceMessages, RestoreStatusAndEndKeepTheirFieldsAndLayout) {
  {
    // A negative count shows that the field is read back with its sign.
    P<CBackupMessage_RestoreEnded> m = roundTrip(CBackupMessage_RestoreEnded(true, -7));
    EXPECT_TRUE(m->getAborted());
    EXPECT_EQ(m->getErrorCount(), -7);
    // Version, aborted, then the count, low byte first.
    EXPECT_EQ(framed(CBackupMessage_RestoreEnded(false, 0x01020304)),
              frame(104, std::string("\x01\x00\x04\x03\x02\x01", 6)));
  }
  // Pins the values of a status nobody has filled: progress and the two sizes start at -1, which
  // keeps them apart from a real 0, while the restored bytes start at 0.
  CBackupMessage_RestoreStatus fresh;
  EXPECT_EQ(fresh.getProgress(), -1.0);
  EXPECT_EQ(fresh.getStateInfo().currItemSize, -1);
  EXPECT_EQ(fresh.getStateInfo().totalSize, -1);
  EXPECT_EQ(fresh.getStateInfo().totalRestoredBytes, 0);
  CBackupMessage_RestoreStatus status;
  status.setProgress(0.25);
  status.getStateInfo().currItem = u"C:\\a\\b\u00e9.txt";
  // 5 << 32 is 21474836480, whose low 32 bits are all zero. A size cut to 32 bits anywhere on the
  // way would come back as 0.
  status.getStateInfo().currItemSize = int64_t(5) << 32;
  status.getStateInfo().currItemRestoredBytes = 3;
  status.getStateInfo().totalSize = 9;
  status.getStateInfo().totalRestoredBytes = 4;
  P<CBackupMessage_RestoreStatus> back = roundTrip(status);
  EXPECT_EQ(back->getProgress(), 0.25);
  EXPECT_EQ(back->getStateInfo().currItem, status.getStateInfo().currItem);
  EXPECT_EQ(back->getStateInfo().currItemSize, int64_t(5) << 32);
  EXPECT_EQ(back->getStateInfo().currItemRestoredBytes, 3);
  EXPECT_EQ(back->getStateInfo().totalSize, 9);
  EXPECT_EQ(back->getStateInfo().totalRestoredBytes, 4);
  // A cut body is an error, not a status of zeros.
  std::string cut = framed(status);
  // Takes off the 5-byte header and the last 8 bytes of the body, then frames the rest anew. The
  // header's length is true for the shorter body, so the error has to come from reading the fields
  // and not from a length mismatch.
  cut = frame(105, cut.substr(5, cut.size() - 5 - 8));
  EXPECT_THROW(parse(cut), basq::CError);
}

// The texts are compared in full, so a change of wording in a message class has to be made here
// too.
TEST(ServiceMessages, UnknownVersionsAreRefusedWithTheirTexts) {
  // Nearly all bodies hold the version byte alone. The version must therefore be judged before the
  // next field is read, or the test would see an end-of-data error instead. The explicit lengths
  // are needed for "\x00", which as a plain C string would give an empty body.
  const struct {
    int type;
    std::string body;
    const char* text;
  } cases[] = {
      {1, std::string("\x02", 1), "Unknown version for 'reload plans' message."},
      {2, std::string("\x05", 1), "Unsupported version of CBackupMessage_Restore: 5"},
      {9, std::string("\x01", 1), "Unknown version for 'start backup response' message."},
      {18, std::string("\x02", 1), "Unknown version for 'stop backup if necessary' message: 2"},
      {19, std::string("\x00", 1), "Unsupported QueryStorageSystemInfo message version"},
      {21, std::string("\x03", 1), "Unknown version for 'get backup plan status' message: 3"},
      {22, std::string("\x02\x01", 2), "Unknown version for 'get backup plan status response' message: 2"},
      {29, std::string("\x00", 1), "Unknown version for 'abort backup' message: 0"},
      {103, std::string("\x01", 1), "Unsupported version CBackupMessage_RestoreResponse."},
      {106, std::string("\x02", 1), "Unknown version for 'shouldStart backup' message: 2"},
      {107, std::string("\x02", 1), "Unknown version for 'batch mode backups' message."},
      {108, std::string("\x02", 1), "Unsupported version of CBackupMessage_GetBatchModeStatus"},
      {104, std::string("\x02", 1), "Unsupported version of CBackupMessage_RestoreEnded: 2"},
      {105, std::string("\x01", 1), "Unsupported version of CBackupMessage_RestoreStatus: 1"},
  };
  for (const auto& c : cases) {
    try {
      // If the message reads without an exception, the next line records the failure and the loop
      // goes on to the other types.
      parse(frame(c.type, c.body));
      ADD_FAILURE() << "type " << c.type << " read";
    } catch (const CStreamFormatError& e) {
      EXPECT_EQ(e.getMessage(), String(c.text)) << c.type;
      EXPECT_EQ(e.getCode(), CStreamFormatError::unsupportedVersion) << c.type;
    }
  }
  // Version 0 of the reload request carries the same fields.
  std::string v0 = framed(CReloadPlansMessage(u"p", false, true));
  // Index 5 is the first byte after the header, which is the version. The body keeps its length,
  // so the rest of the frame stays valid.
  v0[5] = 0;
  EXPECT_TRUE(dynamic_cast<CReloadPlansMessage*>(parse(v0).get())->getShutdownAfterBackup());
}

// Two ways of not getting a message must stay distinct: the peer is slow, which is a
// CTimeoutError, or the peer has closed, which is an end-of-data error.
TEST(ServiceMessages, StrictReadsWaitForTheWholeMessageAndTellTimeOutFromEnd) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  P<basq::CSocketStream> reader(new basq::CSocketStream(fds[0]));
  P<basq::CSocketStream> writer(new basq::CSocketStream(fds[1]));
  const std::string whole = framed(CBackupMessage_AbortBackup(u"plan"));
  // Half a message: the rest never comes in time.
  writer->write(whole.data(), 4);
  // Four bytes do not even complete the 5-byte header, so the reader cannot know the body length
  // yet. The small limit is one the test has to wait out; the 5000 used below is an upper bound
  // for data that is already there.
  EXPECT_THROW(readMessageWithTimeoutStrict(*reader, 200), CTimeoutError);
  writer->write(whole.data() + 4, static_cast<int64_t>(whole.size()) - 4);
  // The stream now starts mid-message; a fresh pair shows the good case.
  int fds2[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds2), 0);
  P<basq::CSocketStream> r2(new basq::CSocketStream(fds2[0]));
  P<basq::CSocketStream> w2(new basq::CSocketStream(fds2[1]));
  w2->write(whole.data(), static_cast<int64_t>(whole.size()));
  // The whole message was written before the read starts, so one thread can play both sides: the
  // few bytes fit in the socket's buffer.
  P<CBackupMessage> m = readMessageWithTimeoutStrict(*r2, 5000);
  ASSERT_TRUE(dynamic_cast<CBackupMessage_AbortBackup*>(m.get()));
  // The previous message was consumed whole, so these three bytes start a new header. Shutting
  // down the writing side then tells the reader that no more will come, and it must report that
  // instead of waiting for the limit.
  w2->write(whole.data(), 3);
  w2->shutdownWrite();
  try {
    readMessageWithTimeoutStrict(*r2, 5000);
    ADD_FAILURE() << "read past the end";
  } catch (const basq::CIOError& e) {
    // The code is checked as well as the class, since an end inside a message is just one of the
    // reasons for an I/O error.
    EXPECT_EQ(e.getCode(), basq::CIOError::unexpectedEndOfData);
  }
}

// Covers the start request, the address it is answered with, the two wait requests and their
// common answer.
TEST(ServiceMessages, TheLoginCheckExchangeReadsBackAndRefusesOtherVersions) {
  P<CBackupMessage_StartAsyncCheckLogin> start = roundTrip(
      CBackupMessage_StartAsyncCheckLogin(basq::TPathImpl<basq::CWindowsPathTraits>(u"\\\\nas\\share"), u"ann", u"pw"));
  EXPECT_EQ(start->getNetPath(), u"\\\\nas\\share");
  EXPECT_EQ(start->getUserName(), u"ann");
  EXPECT_EQ(start->getPassword(), u"pw");
  P<CBackupMessage_StartAsyncCheckLoginResponse> at =
      roundTrip(CBackupMessage_StartAsyncCheckLoginResponse(basq::CIPCAddress(u"app", u"checklogin_1_2", true)));
  EXPECT_TRUE(at->getServerAddress() == basq::CIPCAddress(u"app", u"checklogin_1_2", true));
  // A negative timeout is carried as it is; the message neither clamps nor rejects it.
  EXPECT_EQ(roundTrip(CBackupMessage_AsyncCheckLoginWaitFinished(-7))->getTimeout(), -7);
  EXPECT_TRUE(roundTrip(CBackupMessage_AsyncCheckLoginWaitAndGetResult()));
  P<CBackupMessage_AsyncCheckLoginWaitResponse> r =
      roundTrip(CBackupMessage_AsyncCheckLoginWaitResponse(true, wirekit::winNetCheckLoginCredentialConflict));
  EXPECT_TRUE(r->getWaitDone());
  EXPECT_EQ(r->getCheckResult(), wirekit::winNetCheckLoginCredentialConflict);
  // The wait answer is version 2, with the wait flag and the result as int32.
  EXPECT_EQ(framed(CBackupMessage_AsyncCheckLoginWaitResponse(true, wirekit::winNetCheckLoginOK)),
            frame(214, std::string("\x02\x01\x00\x00\x00\x00", 6)));

  struct Case {
    int type;
    std::string body;
    const char* text;
  };
  // The wait answer is written as version 2, so for type 214 the refused version is the lower one,
  // 1.
  const Case cases[] = {
      {210, "\x02", "Unsupported version of CBackupMessage_StartAsyncCheckLogin"},
      {211, "\x02", "Unsupported version CBackupMessage_StartAsyncCheckLoginResponse."},
      {212, "\x02", "Unsupported version of CBackupMessage_AsyncCheckLoginWaitFinished"},
      {213, "\x02", "Unsupported version of CBackupMessage_AsyncCheckLoginWaitAndGetResult"},
      {214, "\x01", "Unsupported version of CBackupMessage_AsyncCheckLoginWaitResponse: 1"},
  };
  for (const Case& c : cases) {
    try {
      parse(frame(c.type, c.body));
      ADD_FAILURE() << c.type;
    } catch (const CStreamFormatError& e) {
      EXPECT_EQ(e.getMessage().toUTF8(), c.text);
    }
  }
}

// The last check sends a question whose data length is 0x7FFFFFFF, that is 2147483647, in a body
// of 6 bytes. It has to fail on the comparison with the body and not on an attempt to get that
// much memory.
TEST(ServiceMessages, TheRunCommandExchangeReadsBackAndRefusesOtherVersions) {
  CBackupMessage_RunCommand run;
  run.setCommandType(CBackupMessage_RunCommand::ChkDsk);
  // The value has a colon, spaces and an ampersand, which must come back unchanged however the
  // parameters are encoded.
  run.addParam(u"driveRoot", u"C: & more");
  P<CBackupMessage_RunCommand> r = roundTrip(run);
  EXPECT_EQ(r->getCommandType(), CBackupMessage_RunCommand::ChkDsk);
  EXPECT_EQ(r->getCommandParams().get(u"driveRoot"), u"C: & more");
  P<CBackupMessage_RunCommandResponse> response =
      roundTrip(CBackupMessage_RunCommandResponse(basq::CIPCAddress(u"app", u"run_command_1", true), 1));
  EXPECT_TRUE(response->getControlServerAddress() == basq::CIPCAddress(u"app", u"run_command_1", true));
  EXPECT_EQ(response->getCommandType(), 1);
  // The exit code keeps its low 16 bits, read back with their sign.
  for (auto [sent, back] : {std::pair{3, 3}, std::pair{-1, -1}, std::pair{40000, -25536}, std::pair{70000, 4464}}) {
    P<CBackupMessage_RunCommandEnded> ended = roundTrip(CBackupMessage_RunCommandEnded(true, sent, u"out"));
    EXPECT_EQ(ended->getExitCode(), back) << sent;
    EXPECT_TRUE(ended->getAborted());
    EXPECT_EQ(ended->getResultData(), u"out");
  }
  CBackupMessage_RunCommandStatus status;
  EXPECT_EQ(status.getProgress(), 0.0);
  // 0.45 has no exact binary form, so the exact comparison holds only if the full double is
  // carried; a pass through float would change it.
  status.setProgress(0.45);
  EXPECT_EQ(roundTrip(status)->getProgress(), 0.45);
  CBackupMessage_RunCommandQuestion question(CBackupMessage_RunCommandQuestion::ScheduleCheck);
  question.setAdditionalDataObject(u"c:\u00fc");
  // The text is 3 UTF-16 units but 4 bytes in UTF-8: one each for c and the colon, two for the u
  // with umlaut.
  EXPECT_EQ(question.getAdditionalDataSizeInBytes(), 4u) << "UTF-8 bytes, no terminator";
  String text;
  // The return value tells whether there was data to decode, and the text arrives through the
  // argument.
  EXPECT_TRUE(roundTrip(question)->getAdditionalDataObject(text));
  EXPECT_EQ(text, u"c:\u00fc");
  P<CBackupMessage_RunCommandQuestionResponse> answer = roundTrip(CBackupMessage_RunCommandQuestionResponse(0, 1));
  EXPECT_EQ(answer->getAnswer(), CBackupMessage_RunCommandQuestionResponse::Yes);
  EXPECT_EQ(answer->getAdditionalDataSizeInBytes(), 0u);

  struct Case {
    int type;
    std::string body;
    const char* text;
  };
  const Case cases[] = {
      {220, "\x02", "Unsupported version of CBackupMessage_RunCommand: 2"},
      {221, "\x02", "Unsupported version CBackupMessage_RunCommandResponse."},
      {222, "\x02", "Unsupported version CBackupMessage_RunCommandEnded."},
      {223, "\x03", "Unsupported version of CBackupMessage_RunCommandStatus: 3"},
      {224, "\x02", "Unsupported version of CBackupMessage_RunCommandQuestion: 2"},
      {225, "\x02", "Unsupported version of CBackupMessage_RunCommandQuestionResponse: 2"},
  };
  for (const Case& c : cases) {
    try {
      parse(frame(c.type, c.body));
      ADD_FAILURE() << c.type;
    } catch (const CStreamFormatError& e) {
      EXPECT_EQ(e.getMessage().toUTF8(), c.text);
    }
  }
  // Additional data longer than the body is refused before anything is made.
  EXPECT_THROW(parse(frame(224, std::string("\x01\x00\xff\xff\xff\x7f", 6))), CStreamFormatError);
}

TEST(ServiceMessages, TheClientAppExchangeKeepsItsLayout) {
  // Version 2 followed by the wizard choice as one byte.
  EXPECT_EQ(framed(CBackupMessage_ShowClientApp(CBackupMessage_ShowClientApp::goToBackupAndShutdown)),
            frame(250, std::string("\x02\x01", 2)));
  EXPECT_EQ(roundTrip(CBackupMessage_ShowClientApp())->getGoToWizard(), CBackupMessage_ShowClientApp::goToNormal);
  EXPECT_EQ(framed(CBackupMessage_QuitClientApp()), frame(251, ""));
  EXPECT_TRUE(roundTrip(CBackupMessage_QuitClientApp()));
  // The value needs five bytes, so a 32-bit field would lose the leading 01. It goes out as 8
  // bytes, low byte first, with no version byte before it.
  EXPECT_EQ(framed(CBackupMessage_QuitClientAppResponse(0x0102030405)),
            frame(252, std::string("\x05\x04\x03\x02\x01\x00\x00\x00", 8)));
  EXPECT_EQ(roundTrip(CBackupMessage_QuitClientAppResponse(-1))->getProcessID(), -1);
  try {
    // The second byte is a valid choice, so the version is the sole reason for the refusal.
    parse(frame(250, std::string("\x01\x01", 2)));
    ADD_FAILURE();
  } catch (const CStreamFormatError& e) {
    EXPECT_EQ(e.getMessage().toUTF8(), "Unsupported version of CBackupMessage_ShowClientApp: 1");
  }
}

// The storage layout in the service's answer is XML another process wrote:
// a document type that would grow it many times, or a wide encoding, is
// refused as a damaged answer; a label no XML can carry is written as
// U+FFFD, never into an answer that cannot be read.
TEST(ServiceMessages, AStorageLayoutIsReadWithinItsSizeAndWrittenSoThatItReads) {
  // Each of the 190 attributes refers to the entity, which holds 1048576 characters, so full
  // expansion would turn about 1 MB of input into some 199 million characters. The attribute names
  // are numbered because XML forbids two attributes with the same name in one element.
  std::string references;
  for (int i = 0; i < 190; ++i) references += " a" + std::to_string(i) + "=\"&e;\"";
  const std::string documents[] = {
      "<!DOCTYPE storage-system [<!ENTITY e \"" + std::string(1 << 20, 'x') + "\">]>\n<storage-system" + references +
          "/>",
      "<?xml version=\"1.0\" encoding=\"UCS-2\"?><storage-system/>",
      "<?xml version=\"1.0\" encoding=\"UCS-4\"?><storage-system/>",
  };
  for (const std::string& xml : documents) {
    // The first document is over 1 MB, so the trace shows just its first 60 characters.
    SCOPED_TRACE(xml.substr(0, 60));
    // The body is built by hand: version 1, the XML length in four bytes with the low byte first,
    // then the XML itself.
    std::string body(1, '\x01');
    const uint32_t n = static_cast<uint32_t>(xml.size());
    for (int i = 0; i < 4; ++i) body += static_cast<char>(n >> (8 * i));
    const std::string bytes = frame(CBackupMessage_QueryStorageSystemInfoResponse(nullptr).getType(), body + xml);
    try {
      parse(bytes);
      ADD_FAILURE() << "read";
    } catch (const basq::CError& e) {
      // The three documents fail for different reasons, so the test looks for the shared outer
      // text and leaves the cause open.
      EXPECT_NE(std::string(e.what()).find("Error loading storage system layout"), std::string::npos) << e.what();
    }
  }

  // Nested past the XML loader's bound: refused with the reason, never built.
  for (size_t depth : {size_t(300), size_t(100000), size_t(1000000)}) {
    // 300 lies just above the bound of 256. The larger depths would exhaust the stack of a parser,
    // or of a tree's destructor, that recursed once per level.
    SCOPED_TRACE(depth);
    std::string xml = "<storage-system>";
    for (size_t i = 0; i < depth; ++i) xml += "<disk>";
    for (size_t i = 0; i < depth; ++i) xml += "</disk>";
    xml += "</storage-system>";
    std::string body(1, '\x01');
    const uint32_t n = static_cast<uint32_t>(xml.size());
    for (int i = 0; i < 4; ++i) body += static_cast<char>(n >> (8 * i));
    try {
      parse(frame(CBackupMessage_QueryStorageSystemInfoResponse(nullptr).getType(), body + xml));
      ADD_FAILURE() << "read";
    } catch (const basq::CError& e) {
      EXPECT_EQ(e.getMessage(),
                u"Error loading storage system layout from CBackupMessage_QueryStorageSystemInfoResponse.");
      ASSERT_TRUE(e.getCause());
      EXPECT_EQ(e.getCause()->getMessage(), u"XML parsing error: 'elements nested deeper than 256 levels' at line 1");
    }
  }

  P<CStorageSystemInfo> info(new CStorageSystemInfo());
  P<CVolumeInfo> volume = new CVolumeInfo("\\\\?\\Volume{1}\\", 1, "NTFS", u"label", 4096, -1, -1, 1, 1, 0, -1, 1, 0, 0);
  // The literal is split after \x01 because a hex escape takes as many digits as follow: "\x01b"
  // would be the single character 0x1B. Neither U+0001 nor U+FFFE is allowed in XML 1.0, so both
  // have to be replaced.
  volume->getMountPoints().add(String(u"E:\\a\x01" "b\uFFFE\\"));
  info->getVolumes().add(volume);
  P<CBackupMessage_QueryStorageSystemInfoResponse> back = roundTrip(CBackupMessage_QueryStorageSystemInfoResponse(info));
  // Stops here if the answer could not be read, since the lines below go through these pointers.
  ASSERT_TRUE(back && back->getStorageSystemInfo());
  ASSERT_EQ(back->getStorageSystemInfo()->getVolumes().size(), 1u);
  EXPECT_EQ(back->getStorageSystemInfo()->getVolumes()[0]->getMountPoints()[0], String(u"E:\\a\uFFFDb\uFFFD\\"));
}
