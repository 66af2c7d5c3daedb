// No cloud service keeps links: each of the four file systems refuses all
// four link calls as not supported, under its own name, with both URIs.
#include <gtest/gtest.h>

#include <functional>

#include "basq/Error.h"
#include "skyvault/DropBoxFileSystem.h"
#include "skyvault/GoogleDriveFileSystem.h"
#include "skyvault/OneDriveFileSystem.h"
#include "skyvault/RequestRecycler.h"
#include "skyvault/WebDAVFileSystem.h"

using basq::CFileSystemError;
using basq::CURI;
using basq::P;
using basq::String;

// No login manager is set on any of the file systems, so the refusal has to come without a login.
TEST(LinkRefusal, EveryCloudFileSystemRefusesEveryLinkUnderItsName) {
  const CURI proxy(u"https://127.0.0.1:9/oauth");
  struct Case {
    const char* name;
    P<basq::IFileSystem> fs;
    const char* scheme;
    // Whether the wrapped error must carry a graphAPI property, which here holds for OneDrive
    // alone.
    bool graphAPI;
  };
  const Case cases[] = {
      {"WebDAV", new skyvault::CWebDAVFileSystem(), "https://127.0.0.1:9/dav", false},
      {"Dropbox", new skyvault::CDropBoxFileSystem(proxy, "test-app"), "dropbox://user@account", false},
      {"GoogleDrive", new skyvault::CGoogleDriveFileSystem(new skyvault::CRequestRecycler(1), proxy, "test-app"),
       "googledrive://user@account", false},
      {"OneDrive", new skyvault::COneDriveFileSystem(new skyvault::CRequestRecycler(1), proxy, "test-app", true,
                                                     "Strx Vendor", "Strx Backup", "1.2.3"),
       "onedrive://user@account", true},
  };
  for (const Case& c : cases) {
    const CURI existing(String(c.scheme) + "/a.txt"), made(String(c.scheme) + "/b.txt");
    // The label is the very wording expected in the message, so file and folder links share it.
    // The lambdas refer to this iteration's URIs and must not outlive it.
    const std::pair<const char*, std::function<void()>> calls[] = {
        {"hard links", [&] { c.fs->createFileHardLink(existing, made); }},
        {"hard links", [&] { c.fs->createFolderHardLink(existing, made); }},
        {"symlinks", [&] { c.fs->createFileSymLink(existing, made); }},
        {"symlinks", [&] { c.fs->createFolderSymLink(existing, made); }},
    };
    int i = 0;
    for (const auto& [what, call] : calls) {
      // The running number tells apart the two calls with the same label: 0 is the hard link of a
      // file, 1 that of a folder.
      SCOPED_TRACE(std::string(c.name) + " call " + std::to_string(i++));
      try {
        call();
        // ADD_FAILURE does not return, so the remaining calls are still tried.
        ADD_FAILURE() << "not refused";
      } catch (const CFileSystemError& e) {
        EXPECT_EQ(e.getProblem(), CFileSystemError::notSupported);
        // For the first row and call this is "WebDAV does not support hard links."
        EXPECT_EQ(e.getMessage(), String(c.name) + " does not support " + what + ".");
        // The properties stand on the refusal the problem wraps.
        ASSERT_TRUE(e.getCause());
        EXPECT_EQ(e.getCause()->getProp("existingURI"), existing.toString(true));
        EXPECT_EQ(e.getCause()->getProp("newURI"), made.toString(true));
        // Compares presence with the expected flag, so the property must also be absent where it
        // does not belong.
        EXPECT_EQ(e.getCause()->hasProp("graphAPI"), c.graphAPI);
      }
    }
  }
}
