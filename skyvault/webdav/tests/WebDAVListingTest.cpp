// Listings that name more than the folder's children: a server (or a
// crafted answer) must never make the storage list, and so delete, an
// entry outside the folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "WebDAVTestSupport.h"
#include "basq/Log.h"
#include "skyvault/WebDAVFileSystem.h"

using basq::CURI;
using basq::P;
using basq::String;
using namespace skyvault;

namespace {

basq::TBuffer<unsigned char> bytes(const std::string& s) {
  return basq::TBuffer<unsigned char>(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

// Builds a server's answer with one response for each href. The empty resourcetype marks each
// entry as no collection, whatever its href looks like. The hrefs go in unescaped, so they have to
// be valid XML text already.
std::string multistatus(const std::vector<std::string>& hrefs) {
  std::string doc = "<D:multistatus xmlns:D='DAV:'>";
  for (const auto& h : hrefs)
    doc += "<D:response><D:href>" + h +
           "</D:href><D:propstat><D:prop><D:resourcetype/></D:prop><D:status>HTTP/1.1 200 OK</D:status>"
           "</D:propstat></D:response>";
  return doc + "</D:multistatus>";
}

// Reads the iterator to its end. The result is a set, so the cases below say nothing about the
// order of a listing.
std::set<std::string> names(CWebDAVFolderContentsIterator& it) {
  std::set<std::string> out;
  while (it.nextItem()) out.insert(it.getItemName().toUTF8());
  return out;
}

TEST(WebDAVListing, OnlyDirectChildrenAreListed) {
  struct Case {
    const char* what;
    // The hrefs as the server would send them, still escaped; listed holds the decoded names that
    // may come out.
    std::vector<std::string> hrefs;
    std::set<std::string> listed;
  } cases[] = {
      {"the folder and two files", {"/dav/f/", "/dav/f/b", "/dav/f/a"}, {"a", "b"}},
      {"only the folder", {"/dav/f"}, {}},
      // The shortest href is no longer taken for the folder: nothing is lost.
      {"the folder's own response missing", {"/dav/f/a", "/dav/f/bb"}, {"a", "bb"}},
      {"full URLs of the same server", {"http://dav.example:8080/dav/f/", "http://DAV.example:8080/dav/f/x"}, {"x"}},
      {"default port written out", {"http://dav.example:80/dav/f/y"}, {}},
      {"escaped names", {"/dav/f/a%20b", "/dav/f/%C3%A4"}, {"a b", "\xC3\xA4"}},
      {"collections with and without slash", {"/dav/f/sub/", "/dav/f/sub2"}, {"sub", "sub2"}},
      {"places outside the folder",
       {"../x", "/dav/f/%2e%2e", "/dav/f/%2E%2E/x", "/dav/f/a%2Fb", "/dav/f/a%5Cb", "http://other.example/dav/f/e",
        "https://dav.example:8080/dav/f/s", "http://dav.example:8081/dav/f/p", "/dav/", "/", "/dav/f/sub/deeper",
        "/dav/fx", "/dav/f/a%00b", "/dav/f/%0a"},
       {}},
      {"a duplicate is one entry", {"/dav/f/a", "/dav/f/a"}, {"a"}},
  };
  // The folder has no slash at its end, and port 8080. So "/dav/f/" and "/dav/f" both mean the
  // folder itself, DAV.example is the same host, and port 80 is another server. "/dav/fx" merely
  // begins with the same letters, and "%2e%2e" is the parent once decoded.
  const CURI folder("http://dav.example:8080/dav/f");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    P<CMultiStatus> ms = CMultiStatus::parse(bytes(multistatus(c.hrefs)));
    P<CWebDAVFolderContentsIterator> it = new CWebDAVFolderContentsIterator(folder, ms.get());
    EXPECT_EQ(names(*it), c.listed);
  }
}

// A storage's clean-up deletes what a listing names: against a crafted
// server nothing outside the folder is deleted, and a canary beside the
// folder keeps its checksum.
TEST(WebDAVListing, CraftedListingsDeleteNothingOutsideTheFolder) {
  strxtest::TempDir root;
  namespace fs = std::filesystem;
  // good1 and good2 are the entries that may be deleted. sub/deeper lies inside the folder but is
  // no direct child of it, and canary lies beside it; both must survive.
  fs::create_directories(root.path() / "store/folder/good2/inner");
  fs::create_directories(root.path() / "store/folder/sub");
  strxtest::writeFile(root.file("store/folder/good1"), "1");
  strxtest::writeFile(root.file("store/folder/good2/inner/x"), "x");
  strxtest::writeFile(root.file("store/folder/sub/deeper"), "keep");
  strxtest::writeFile(root.file("store/canary"), "canary bytes");
  const std::string before = strxtest::mustRunTool("sha256sum " + strxtest::shellQuote(root.file("store/canary")));
  const std::string log = root.file("requests.log");
  strxtest::ServerProcess server({"python3", "webdav/tests/servers/crafted_dav.py", root.file(""), log});
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());

  skyvaulttest::OwnMachineRoot machine;
  P<CWebDAVFileSystem> dav = new CWebDAVFileSystem();
  // Has to exist before the listing, as the skipped hrefs are counted from what it captures.
  basq::CLogCapture capture;
  const CURI folder(String(base + "/store/folder"));
  std::vector<std::pair<String, bool>> listed;
  P<basq::IFolderContentsIterator> it = dav->getFolderContents(folder);
  while (it->nextItem()) listed.emplace_back(it->getItemName(), it->getItemInfo()->isFolder());
  // Both name and type matter: the type decides below which of the two delete calls is used.
  const std::vector<std::pair<String, bool>> expected{{"good1", false}, {"good2", true}};
  EXPECT_EQ(listed, expected);
  EXPECT_GE(skyvaulttest::countLogLines(capture, "Skipping listed WebDAV href that is no child of the folder"), 6);
  // Deletes what was listed and nothing else, as a clean-up would, so a wrongly listed name would
  // lead to a real request.
  for (const auto& [name, isFolder] : listed) {
    if (isFolder)
      dav->unlinkFolder(folder << name);
    else
      dav->deleteFile(folder << name, true);
  }
  EXPECT_FALSE(fs::exists(root.path() / "store/folder/good1"));
  EXPECT_FALSE(fs::exists(root.path() / "store/folder/good2"));
  EXPECT_EQ(strxtest::readFile(root.file("store/folder/sub/deeper")), "keep");
  EXPECT_EQ(strxtest::mustRunTool("sha256sum " + strxtest::shellQuote(root.file("store/canary"))), before);
  std::set<std::string> deletes;
  // The disk alone would not show a DELETE that the server refused or that named a missing path.
  // The server's request log does, and must hold these two targets, the folder with a slash at its
  // end.
  for (const auto& line : basq::String(strxtest::readFile(log)).split(u'\n', true))
    if (line.startsWith("DELETE ")) deletes.insert(line.toUTF8());
  EXPECT_EQ(deletes, (std::set<std::string>{"DELETE /store/folder/good1", "DELETE /store/folder/good2/"}));
}

}  // namespace
