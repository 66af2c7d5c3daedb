/*
 * Checks that named sub-streams opened through the file system class are kept as user extended
 * attributes of the host file and leave its main data alone. Content goes in through the stream
 * and is read back with getfattr, so writer and reader do not share code. Storage that cannot hold
 * a stream must answer with system error 282, whether at opening, writing or closing. The last
 * test covers opening without following links and the Windows-style calls on the same paths.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "FilesTestSupport.h"
#include "basq/FileRef.h"
#include "basq/LocalFileSystem.h"
#include "basq/WindowsHandle.h"
#include "win/FileApi.h"

namespace {

using namespace basq;
using strxtest::mustRunTool;
using strxtest::readFile;
using strxtest::shellQuote;
using strxtest::writeFile;
using Flags = TFlags<IIOStream::Flags>;

class SubDataStream : public ::testing::Test, protected test::CMachineFixture {
 protected:
  P<CFileSystem> fs = new CFileSystem();
  CURI uri(const std::string& name) { return CURI(win(name), false); }
  // Lists only attributes whose names begin with user.winstrm, so the result is empty when the
  // file has no sub-streams.
  std::string attrs(const std::string& name) {
    return mustRunTool("getfattr -d -m '^user\\.winstrm' --absolute-names " + shellQuote(host(name)));
  }
};

TEST_F(SubDataStream, NamedStreamsAreExtendedAttributesOfTheFile) {
  writeFile(host("f"), "main");
  {
    P<IIOStream> s = fs->createSubDataStream(uri("f"), String("Zone.Identifier"), IIOStream::accessWrite,
                                             Flags(IIOStream::flagTruncate));
    s->write("[ZoneTransfer]", 14);
    s->close();
  }
  // An empty stream exists from its opening on.
  fs->createSubDataStream(uri("f"), String("empty"), IIOStream::accessReadWrite, Flags(IIOStream::flagTruncate))
      ->close();
  std::string a = attrs("f");
  EXPECT_NE(a.find("user.winstrm.Zone.Identifier=\"[ZoneTransfer]\""), std::string::npos) << a;
  EXPECT_NE(a.find("user.winstrm.empty"), std::string::npos) << a;
  EXPECT_EQ(readFile(host("f")), "main");

  // Opened for reading with no flags: the stream must exist already, and writing to it throws.
  P<IIOStream> in = fs->createSubDataStream(uri("f"), String("Zone.Identifier"), IIOStream::accessRead, Flags());
  // The zeroed buffer ends the 14 bytes read with a nul, which the string built from it below
  // relies on.
  char buf[32] = {};
  EXPECT_EQ(in->readLax(buf, sizeof buf), 14);
  EXPECT_EQ(std::string(buf), "[ZoneTransfer]");
  EXPECT_THROW(in->write("x", 1), CIOError);
  // Appending keeps what was there.
  {
    P<IIOStream> s = fs->createSubDataStream(uri("f"), String("Zone.Identifier"), IIOStream::accessWrite, Flags());
    // Without flagTruncate the old 14 bytes stay, and the seek to the length puts the "!" behind
    // them.
    s->seek(s->getLength());
    s->write("!", 1);
  }  // written when the stream goes
  EXPECT_NE(attrs("f").find("=\"[ZoneTransfer]!\""), std::string::npos);

  try {
    fs->createSubDataStream(uri("f"), String("missing"), IIOStream::accessRead, Flags());
    FAIL();
  } catch (const CError& e) {
    EXPECT_TRUE(isFileOrFolderNotFoundError(e)) << e.getMessage().toUTF8();
  }
}

TEST_F(SubDataStream, WhatTheFileSystemCannotKeepIsError282) {
  writeFile(host("f"), "");
  std::filesystem::create_symlink(host("f"), host("link"));
  // Gives 0 if nothing was thrown and -1 for an error of another domain, so 282 can only mean the
  // system error of that number.
  auto code = [&](auto&& f) -> int64_t {
    try {
      f();
    } catch (const CError& e) {
      EXPECT_TRUE(couldBeUnsupportedError(e)) << e.getMessage().toUTF8();
      return e.getDomain() == sysErrorDomain() ? e.getCode() : -1;
    }
    return 0;
  };
  // A link keeps no user attributes, and nothing is written through it.
  EXPECT_EQ(code([&] {
              fs->createSubDataStream(uri("link"), String("s"), IIOStream::accessWrite, Flags(IIOStream::flagTruncate));
            }),
            282);
  EXPECT_EQ(attrs("f"), "");
  // More than one block of this file system at its end, more than any
  // attribute at its write.
  EXPECT_EQ(code([&] {
              P<IIOStream> s =
                  fs->createSubDataStream(uri("f"), String("mid"), IIOStream::accessWrite, Flags(IIOStream::flagTruncate));
              std::string data(10000, 'x');
              s->write(data.data(), static_cast<int64_t>(data.size()));
              // The 10000 bytes pass the write and are refused only here, so close has to run
              // inside the lambda for its error to be caught.
              s->close();
            }),
            282);
  EXPECT_EQ(code([&] {
              P<IIOStream> s =
                  fs->createSubDataStream(uri("f"), String("big"), IIOStream::accessWrite, Flags(IIOStream::flagTruncate));
              // 70000 is above the 65536 bytes Linux allows for one attribute value. There is no
              // close here, so the write itself must throw.
              std::string data(70000, 'x');
              s->write(data.data(), static_cast<int64_t>(data.size()));
            }),
            282);
}

TEST_F(SubDataStream, NoFollowStreamsAndWindowsCallsStopAtALink) {
  writeFile(host("outside"), "keep");
  std::filesystem::create_symlink(host("outside"), host("link"));
  EXPECT_THROW(fs->createStream(uri("link"), IIOStream::accessReadWrite,
                                Flags(IIOStream::flagTruncate) | IIOStream::flagNoFollow),
               CError);
  // The refused call asked for truncation, so following the link would have emptied this file.
  EXPECT_EQ(readFile(host("outside")), "keep");
  // The same flags create a plain file. The stream is a temporary that goes at the end of the
  // statement, before the content is read.
  fs->createStream(uri("plain"), IIOStream::accessReadWrite, Flags(IIOStream::flagTruncate) | IIOStream::flagNoFollow)
      ->write("new", 3);
  EXPECT_EQ(readFile(host("plain")), "new");

  // The Windows calls take Windows paths through the same drive map.
  String path = win("viaWindows").toString();
  CWindowsHandle h(win::CreateFileW(path.c_str(), win::GENERIC_WRITE, 0, nullptr, win::CREATE_ALWAYS,
                                    win::FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  ASSERT_TRUE(h.isValid());
  CFileRef::winSetFileCompressed(h.get(), true);
  EXPECT_TRUE(h.close());
  EXPECT_TRUE(std::filesystem::exists(host("viaWindows")));
  // The compression set through the handle must show up in the file system class, which looks the
  // file up by its path.
  EXPECT_TRUE(fs->getFileInfo(uri("viaWindows"), false)->isCompressed());
  EXPECT_EQ(win::CreateFileW(win("no\\such\\file").toString().c_str(), win::GENERIC_WRITE, 0, nullptr,
                             win::CREATE_ALWAYS, 0, nullptr),
            win::INVALID_HANDLE_VALUE);
  // The parent folder is missing, so the error is about the path, not the file. It has to be read
  // before another call can replace it.
  EXPECT_EQ(win::GetLastError(), win::ERROR_PATH_NOT_FOUND);
}

}  // namespace
