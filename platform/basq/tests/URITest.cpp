#include <gtest/gtest.h>

#include "basq/URI.h"
#include "basq/URISelector.h"

using namespace basq;
using WPath = TPathImpl<CWindowsPathTraits>;

TEST(URI, ParsesEveryPart) {
  CURI u("https://ann:s%3Acret@Example.COM:8443/dav/a%20b/c.txt?x=1#frag");
  EXPECT_EQ(u.getScheme(), "https");
  EXPECT_EQ(u.getUserName(), "ann");
  EXPECT_EQ(u.getUserAuthInfo(), "s:cret");
  EXPECT_EQ(u.getHost(), "Example.COM");
  EXPECT_EQ(u.getPort(), 8443);
  EXPECT_EQ(u.getPath(), "/dav/a b/c.txt");
  EXPECT_EQ(u.getQuery(), "x=1");
  EXPECT_EQ(u.getFragment(), "frag");
  EXPECT_EQ(u.toString(false), "https://ann:s%3Acret@Example.COM:8443/dav/a%20b/c.txt?x=1#frag");
  // The display form never shows the password, and still parses.
  EXPECT_EQ(u.toString(true), "https://ann@Example.COM:8443/dav/a%20b/c.txt?x=1#frag");
  EXPECT_EQ(CURI(u.toString(true)).getPath(), u.getPath());
  EXPECT_THROW(CURI("http://host:99999/"), CParseError);
  EXPECT_THROW(CURI("http://host:x1/"), CParseError);
}

TEST(URI, WindowsPathsRoundTrip) {
  struct Case {
    const char* path;
    const char* uri;
  } cases[] = {
      {"C:\\Users\\Ann\\a b.txt", "file:///C:/Users/Ann/a%20b.txt"},
      {"C:\\", "file:///C:/"},
      {"\\\\srv\\share\\dir\\f", "file://srv/share/dir/f"},
      {"\\\\?\\UNC\\srv\\share\\f", "file://srv/share/f"},
      {"\\\\?\\D:\\long", "file:///D:/long"},
      {"\\\\.\\PhysicalDrive0", "file://./PhysicalDrive0"},
      {"rel\\x", "rel/x"},
      {"C:\\100%\\#hash", "file:///C:/100%25/%23hash"},
  };
  for (const auto& c : cases) {
    CURI u(WPath(c.path), false);
    EXPECT_EQ(u.toString(false), c.uri) << c.path;
    CURI back(String(c.uri));
    EXPECT_EQ(back, u) << c.uri;
  }
  EXPECT_EQ(CURI(WPath("C:\\a\\b"), false).toFilePath().toString(), "C:\\a\\b");
  EXPECT_EQ(CURI(WPath("\\\\srv\\share\\x"), false).toFilePath().toString(), "\\\\srv\\share\\x");
  EXPECT_EQ(CURI("file:///C:/").toFilePath().toString(), "C:\\");
  EXPECT_EQ(CURI("C:\\x\\y").toString(false), "file:///C:/x/y");
  EXPECT_EQ(CURI("file:////srv/share/a").getHost(), "srv");
  EXPECT_TRUE(CURI("file://srv/share").isNetworkFileURI());
  EXPECT_FALSE(CURI("file:///C:/x").isNetworkFileURI());
  EXPECT_THROW(CURI("https://h/x").toFilePath(), CURIIncompatibleError);
  // raw keeps what normalising would resolve
  EXPECT_EQ(CURI(WPath("C:\\a\\..\\b"), true).getPath(), "/C:/a/../b");
  EXPECT_EQ(CURI(WPath("C:\\a\\..\\b"), false).getPath(), "/C:/b");
  EXPECT_THROW(CURI(WPath("C:\\..\\b"), false), CBadPathError);
}

TEST(URI, NormalisingMakesOnePlaceOneText) {
  const char* same[][2] = {
      {"HTTPS://Host.Example/dav/./x//y/", "https://host.example/dav/x/y"},
      {"http://h", "http://h/"},
      {"file:///c:/a/b/../c", "file:///C:/a/c"},
      {"file:///C:", "file:///C:/"},
      {"https://h/a/b/..", "https://h/a"},
  };
  for (const auto& s : same)
    EXPECT_EQ(CURI(s[0]).toNormalized().toString(false), CURI(s[1]).toNormalized().toString(false)) << s[0];
  EXPECT_THROW(CURI("https://h/a/../..").toNormalized(), CBadPathError);
  EXPECT_THROW(CURI("file:///C:/..").toNormalized(), CBadPathError);
}

TEST(URI, ParentNameTitleExtensionRoot) {
  CURI u("file:///C:/backups/disk.vmdk");
  EXPECT_EQ(u.getName(), "disk.vmdk");
  EXPECT_EQ(u.getTitle(), "disk");
  EXPECT_EQ(u.getExtension(), "vmdk");
  EXPECT_EQ(u.getParent().toString(false), "file:///C:/backups");
  EXPECT_EQ(u.getParent().getParent().toString(false), "file:///C:/");
  EXPECT_TRUE(u.getParent().getParent().getParent().isEmpty());
  EXPECT_EQ(u.getRoot().toString(false), "file:///C:/");
  EXPECT_EQ(CURI("file://srv/share/a/b").getRoot().toString(false), "file://srv/share/");
  EXPECT_TRUE(CURI("file://srv/share").getParent().isEmpty());
  EXPECT_EQ(CURI("https://h:81/x/y?q").getRoot().toString(false), "https://h:81/");
  EXPECT_EQ(CURI("https://h/x").getParent().toString(false), "https://h/");
  EXPECT_TRUE(CURI("https://h/").getParent().isEmpty());
  EXPECT_TRUE(CURI("rel/x").getRoot().isEmpty());
  EXPECT_EQ(CURI("rel/x").getParent().toString(false), "rel");
  EXPECT_EQ(CURI("file:///C:/.profile").getExtension(), "");
}

TEST(URI, JoiningAndResolving) {
  CURI folder("https://h/dav/folder");
  EXPECT_EQ((folder << "a b.txt").toString(false), "https://h/dav/folder/a%20b.txt");
  EXPECT_EQ((folder << "sub/x").toString(false), "https://h/dav/folder/sub/x");
  EXPECT_EQ((CURI("file:///C:/") << "x").toString(false), "file:///C:/x");
  EXPECT_EQ((CURI("https://h") << "x").toString(false), "https://h/x");
  EXPECT_EQ((CURI("file:///C:/a") << "b\\c").toString(false), "file:///C:/a/b/c");
  EXPECT_EQ((folder << CURI("/dav/folder/f1")).toString(false), "https://h/dav/folder/f1");
  EXPECT_EQ((folder << CURI("f2")).toString(false), "https://h/dav/folder/f2");
  EXPECT_EQ((folder << CURI("https://other/z")).toString(false), "https://other/z");
  EXPECT_EQ((folder << CURI("//other2/z")).toString(false), "https://other2/z");
}

TEST(URI, RelativeAndContainment) {
  CURI base("file:///C:/Backups/Image");
  CURI rev("file:///c:/backups/image/rev1/disk.vmdk");
  EXPECT_TRUE(base.contains(rev));
  EXPECT_EQ(rev.toRelative(base).toString(false), "rev1/disk.vmdk");
  EXPECT_TRUE(CURI("https://h/a").contains(CURI("https://h/a/b")));
  EXPECT_FALSE(CURI("https://h/a").contains(CURI("https://h/A/b")));
  EXPECT_FALSE(CURI("https://h/a").contains(CURI("https://h/ab")));
  EXPECT_THROW(CURI("https://h/x").toRelative(CURI("https://h/y")), CURIIncompatibleError);
  EXPECT_TRUE(base.toRelative(base).isEmpty());
}

TEST(URISelector, MatchesByComponentsAndPrefix) {
  CURISelector s = CURISelector::fromURI(CURI("https://Ann@Host:8080/dav/backups"), false);
  EXPECT_TRUE(s.matches(CURI("https://host:8080/dav/backups/x")));
  EXPECT_TRUE(s.matches(CURI("HTTPS://HOST:8080/dav/backups")));
  EXPECT_FALSE(s.matches(CURI("https://host:8080/dav/backupsX")));
  EXPECT_FALSE(s.matches(CURI("https://host/dav/backups")));
  EXPECT_FALSE(s.matches(CURI("http://host:8080/dav/backups")));
  EXPECT_FALSE(s.hasOtherComponents());
  CURISelector withUser = CURISelector::fromURI(CURI("https://ann@host/x"), true);
  EXPECT_TRUE(withUser.hasOtherComponents());
  EXPECT_FALSE(withUser.matches(CURI("https://bob@host/x")));
  CURISelector share = CURISelector::fromURI(CURI(WPath("\\\\srv\\share"), false), false);
  EXPECT_TRUE(share.matches(CURI(WPath("\\\\SRV\\Share\\dir\\f"), false)));
  EXPECT_FALSE(share.matches(CURI(WPath("\\\\srv\\other"), false)));
  EXPECT_FALSE(CURISelector().matches(CURI("https://h/")));
}
