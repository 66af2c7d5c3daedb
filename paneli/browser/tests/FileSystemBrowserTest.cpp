// The file-system browser over a real folder tree through the machine's
// file system, and through failing doubles that hold or break listings.

#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/frame.h>
#include <wx/uiaction.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <fstream>

#include "TestSupport.h"
#include "basq/LocalFileSystem.h"
#include "basq/Log.h"
#include "basq/Signal.h"
#include "paneli/FileSystemBrowserControl.h"
#include "strxtest/FailingDoubles.h"
#include "strxtest/WaitFor.h"

namespace {

using namespace paneli;
namespace fs = std::filesystem;
using Browser = CFileSystemBrowserControl;

// Holds each listing at its opening while the gate is closed, and can make
// the iterator fail at its k-th entry.
class CGatedFileSystem : public strxtest::CFailingFileSystem {
 public:
  using CFailingFileSystem::CFailingFileSystem;
  basq::P<basq::IFolderContentsIterator> getFolderContents(const basq::CURI& uri) override {
    const int n = ++opened;
    gate->wait();
    basq::P<basq::CSignal> own;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (auto it = m_holds.find(n); it != m_holds.end()) own = it->second;
    }
    if (own) own->wait();
    basq::P<basq::IFolderContentsIterator> it = CFailingFileSystem::getFolderContents(uri);
    if (failAtEntry > 0) return new CBreakingIterator(it.get(), failAtEntry);
    return it;
  }
  // The n-th listing (from 1) waits until released.
  void holdListing(int n) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_holds[n] = new basq::CSignal;
  }
  void releaseListing(int n) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_holds.at(n)->set();
  }
  void releaseAll() {
    gate->set();
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& [n, signal] : m_holds) signal->set();
  }
  std::atomic<int> opened{0};
  std::atomic<int> failAtEntry{0};
  basq::P<basq::CSignal> gate{new basq::CSignal(true)};

 private:
  std::mutex m_mutex;
  std::map<int, basq::P<basq::CSignal>> m_holds;
  class CBreakingIterator : public basq::CBase, public virtual basq::IFolderContentsIterator {
   public:
    CBreakingIterator(basq::IFolderContentsIterator* target, int failAt) : m_target(target), m_failAt(failAt) {}
    bool nextItem() override {
      if (++m_count == m_failAt) throw basq::CIOError(basq::CIOError::readError, "the share went away");
      return m_target->nextItem();
    }
    basq::String getItemName() override { return m_target->getItemName(); }
    basq::P<basq::IFileInfoBase> getItemInfo() override { return m_target->getItemInfo(); }

   private:
    basq::P<basq::IFolderContentsIterator> m_target;
    int m_failAt, m_count = 0;
  };
};

class UIFileSystemBrowserTest : public paneli_test::UIFrameFixture {
 protected:
  UIFileSystemBrowserTest() : UIFrameFixture({"browser", wxSize(500, 400)}) {}
  void fillFrame() override {
    ::setenv("WINSIM_ROOT", m_machine.path().c_str(), 1);  // no drive map: C: is /
    const fs::path root = m_tree.path();
    for (const char* folder : {"nested/a/b", "abc", "ABC", "\xc3\x84rger", "big"}) fs::create_directories(root / folder);
    std::ofstream(root / "file1.bin") << std::string(1234, 'x');
    std::ofstream(root / "nested/a/b/deep.txt") << "deep";
    std::ofstream(root / "\xc3\x84rger/\xc3\xbc.txt") << "u";
    for (int i = 0; i < 300; ++i) std::ofstream(root / "big" / ("f" + std::to_string(1000 + i))) << i;
    m_fs = new CGatedFileSystem(basq::P<basq::IFileSystem>(new basq::CFileSystem).get());
    m_browser = new Browser(m_frame, nullptr);
  }
  void TearDown() override {
    if (!m_frame) return;  // skipped
    if (m_fs) m_fs->releaseAll();
    pumpFor(20);  // deliveries still under way land while the control lives
    UIFrameFixture::TearDown();
    ::unsetenv("WINSIM_ROOT");
  }

  basq::CURI uri(const std::string& relative = "") const {
    std::string text = "C:" + (relative.empty() ? m_tree.str() : m_tree.file(relative));
    return basq::CURI(basq::TPathImpl<basq::CWindowsPathTraits>(basq::String(text), true), false);
  }
  // Runs the posted deliveries and the window's events before each look.
  template <class Look, class Done>
  bool waitInUI(const std::string& what, Look look, Done done) {
    return strxtest::waitFor(
        what,
        [&] {
          pumpPostedActions();
          wxTheApp->Yield(true);
          return look();
        },
        done, strxtest::defaultWaitBound, std::chrono::milliseconds(1));
  }
  bool waitLoaded() {
    return waitInUI(
        "the listing in the list (its rows)", [&] { return rows(); },
        [](const std::vector<std::string>& r) { return !r.empty() && r[0] != "Loading. Please wait..."; });
  }
  bool waitOpened(int listings) {
    return waitInUI(
        std::to_string(listings) + " listings begun", [&] { return m_fs->opened.load(); },
        [listings](int n) { return n == listings; });
  }
  // Runs the deliveries for a while: what a dropped listing would still
  // bring lands meanwhile.
  void pumpFor(int rounds) {
    for (int i = 0; i < rounds; ++i) {
      pumpPostedActions();
      wxTheApp->Yield(true);
      basq::CThread::sleep(1);
    }
  }
  std::vector<std::string> rows() const {
    std::vector<std::string> out;
    for (long i = 0; i < m_browser->getList()->GetItemCount(); ++i) {
      std::string row = m_browser->getList()->GetItemText(i, 0).utf8_string();
      const wxString size = m_browser->getList()->GetItemText(i, 1);
      if (!size.empty()) row += " " + size.utf8_string();
      out.push_back(row);
    }
    return out;
  }
  void press(Browser::ChildID id) {
    wxCommandEvent click(wxEVT_BUTTON, id);
    click.SetEventObject(m_browser->getButton(id));
    m_browser->getButton(id)->ProcessWindowEvent(click);
  }
  void activate(long row) {
    wxListEvent event(wxEVT_LIST_ITEM_ACTIVATED, Browser::ChildList);
    event.m_itemIndex = row;
    event.SetEventObject(m_browser->getList());
    m_browser->getList()->ProcessWindowEvent(event);
  }
  long rowOf(const std::string& name) const {
    const auto r = rows();
    for (size_t i = 0; i < r.size(); ++i)
      if (r[i] == name || r[i].rfind(name + " ", 0) == 0) return static_cast<long>(i);
    return -1;
  }

  paneli_test::TempDir m_machine, m_tree;
  basq::P<CGatedFileSystem> m_fs;
  Browser* m_browser = nullptr;
};

TEST_F(UIFileSystemBrowserTest, ListsARealTreeFoldersFirstAndNavigates) {
  m_browser->init(m_fs.get(), uri(), uri());
  EXPECT_EQ(rows(), std::vector<std::string>{"Loading. Please wait..."});
  ASSERT_TRUE(waitLoaded());
  // "abc" and "ABC" both stay, ordered by the exact name; then the files.
  EXPECT_EQ(rows(), (std::vector<std::string>{"ABC", "abc", "big", "nested", "\xc3\x84rger",
                                              "file1.bin " + basq::getHumanReadableFileSize(1234, 1, -1, 1024).toUTF8()}));
  EXPECT_FALSE(m_browser->getButton(Browser::ChildUp)->IsEnabled());  // at the root
  EXPECT_FALSE(m_browser->getButton(Browser::ChildBack)->IsEnabled());

  activate(rowOf("nested"));
  ASSERT_TRUE(waitLoaded());
  EXPECT_EQ(rows(), std::vector<std::string>{"a"});
  activate(0);
  ASSERT_TRUE(waitLoaded());
  EXPECT_EQ(m_browser->getActiveFolder().toString(false), uri("nested/a").toNormalized().toString(false));
  press(Browser::ChildUp);
  EXPECT_EQ(rows(), std::vector<std::string>{"a"});  // cached: shown at once
  press(Browser::ChildBack);                           // back to the folder left
  EXPECT_EQ(m_browser->getActiveFolder().getName(), "a");
  press(Browser::ChildForward);
  EXPECT_EQ(m_browser->getActiveFolder().getName(), "nested");
  press(Browser::ChildBack);
  EXPECT_TRUE(m_browser->getButton(Browser::ChildForward)->IsEnabled());
  activate(rowOf("b"));  // opening a folder clears Forward
  EXPECT_FALSE(m_browser->getButton(Browser::ChildForward)->IsEnabled());
  ASSERT_TRUE(waitLoaded());
  activate(rowOf("deep.txt"));  // a file: nothing
  EXPECT_EQ(m_browser->getActiveFolder().getName(), "b");

  // A large folder, and one with non-ASCII names.
  m_browser->setActiveFolder(uri("big"));
  ASSERT_TRUE(waitLoaded());
  EXPECT_EQ(rows().size(), 300u);
  EXPECT_EQ(rows()[0].substr(0, 5), "f1000");
  m_browser->setActiveFolder(uri("\xc3\x84rger"));
  ASSERT_TRUE(waitLoaded());
  EXPECT_EQ(rows()[0].substr(0, 6), "\xc3\xbc.txt");

  // Selection: what was chosen, appended to what the list held.
  m_browser->setActiveFolder(uri());
  m_browser->getList()->Select(rowOf("big"));
  m_browser->getList()->Select(rowOf("nested"));
  basq::TList<basq::CURI> chosen;
  chosen.add(basq::CURI("file:///already"));
  m_browser->getSelectedItemURIs(chosen);
  ASSERT_EQ(chosen.size(), 3u);
  EXPECT_EQ(chosen.back().getName(), "nested");
  // Re-initialising keeps the history.
  m_browser->init(m_fs.get(), uri(), uri("nested"));
  EXPECT_TRUE(m_browser->getButton(Browser::ChildBack)->IsEnabled());
}

TEST_F(UIFileSystemBrowserTest, AHeldListingIsStartedOnceAndDeliversByItself) {
  m_fs->gate->reset();
  m_browser->init(m_fs.get(), uri(), uri());
  ASSERT_TRUE(waitOpened(1));
  EXPECT_EQ(rows(), std::vector<std::string>{"Loading. Please wait..."});
  // Away and back while it is held: no second listing.
  m_browser->setActiveFolder(uri("abc"));
  m_browser->setActiveFolder(uri());
  EXPECT_EQ(rows(), std::vector<std::string>{"Loading. Please wait..."});
  // The loading row gives no selection and opens nothing.
  m_browser->getList()->Select(0);
  basq::TList<basq::P<Browser::CItem>> selected;
  m_browser->getSelectedItems(selected);
  EXPECT_TRUE(selected.isEmpty());
  activate(0);
  EXPECT_EQ(m_browser->getActiveFolder().toString(false), uri().toNormalized().toString(false));
  m_fs->gate->set();
  ASSERT_TRUE(waitLoaded());
  // The listing of "abc" runs on a thread of its own: it may open after the
  // root is shown.
  ASSERT_TRUE(waitInUI(
      "two listings begun", [&] { return m_fs->opened.load(); }, [](int n) { return n >= 2; }));
  EXPECT_EQ(m_fs->opened, 2);  // the root and "abc", each once
  EXPECT_EQ(rowOf("nested"), 3);
}

TEST_F(UIFileSystemBrowserTest, RefreshWhileListingDropsTheOlderResult) {
  m_browser->init(m_fs.get(), uri(), uri());
  ASSERT_TRUE(waitLoaded());
  m_fs->holdListing(2);
  m_fs->holdListing(3);
  press(Browser::ChildRefresh);
  ASSERT_TRUE(waitOpened(2));
  press(Browser::ChildRefresh);  // a new listing at once
  ASSERT_TRUE(waitOpened(3));
  fs::create_directories(m_tree.path() / "fresh");
  m_fs->releaseListing(3);
  ASSERT_TRUE(waitLoaded());
  EXPECT_EQ(rowOf("fresh"), 3);
  // The older listing reads later and finds "late": its result changes
  // nothing.
  fs::create_directories(m_tree.path() / "late");
  m_fs->releaseListing(2);
  pumpFor(100);
  EXPECT_EQ(rowOf("late"), -1);
  EXPECT_EQ(rowOf("fresh"), 3);
}

TEST_F(UIFileSystemBrowserTest, ListingsRunningAtDeinitOrDestructionAreDropped) {
  m_fs->gate->reset();
  m_browser->init(m_fs.get(), uri(), uri());
  ASSERT_TRUE(waitOpened(1));
  m_browser->init(m_fs.get(), uri(), uri("nested"));  // detaches the first listing
  ASSERT_TRUE(waitOpened(2));
  m_browser->Destroy();  // and the second
  m_browser = nullptr;
  wxTheApp->ProcessIdle();
  m_fs->gate->set();
  pumpFor(200);
  SUCCEED();  // AddressSanitizer finds any touch of the freed control
}

TEST_F(UIFileSystemBrowserTest, FailedListingsShowWhatWasReadAndTheError) {
  basq::P<basq::CLogCapture> log(new basq::CLogCapture);
  m_fs->failNth(strxtest::FileSystemCall::getFolderContents, 1,
                [](const char*) { throw basq::CIOError(basq::CIOError::readError, "the share is unreachable"); });
  m_browser->init(m_fs.get(), uri(), uri());
  ASSERT_TRUE(waitLoaded());
  EXPECT_EQ(rows(), std::vector<std::string>{"This folder could not be read: the share is unreachable"});
  EXPECT_EQ(log->records().size(), 1u);
  EXPECT_TRUE(log->contains("CFileSystemBrowserControl: Error loading the contents of '", basq::LogError));
  press(Browser::ChildRefresh);  // lists again
  ASSERT_TRUE(waitLoaded());
  EXPECT_EQ(rowOf("nested"), 3);
  // Breaking at the third entry: the two read before and the error row.
  m_fs->failAtEntry = 3;
  press(Browser::ChildRefresh);
  ASSERT_TRUE(waitLoaded());
  const auto shown = rows();
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown.back(), "This folder could not be read: the share went away");
  // An empty folder.
  m_fs->failAtEntry = 0;
  fs::create_directories(m_tree.path() / "empty");
  m_browser->setActiveFolder(uri("empty"));
  ASSERT_TRUE(waitLoaded());
  EXPECT_EQ(rows(), std::vector<std::string>{"This folder is empty."});
}

TEST_F(UIFileSystemBrowserTest, LoggedFolderURIsCarryNoPassword) {
  basq::P<basq::CLogCapture> log(new basq::CLogCapture);
  m_fs->failAll([](const char*) { throw basq::CIOError(basq::CIOError::readError, "refused"); });
  const basq::CURI dav("https://ann:s3cret@dav.example.org/backups/");
  m_browser->init(m_fs.get(), dav, dav);
  ASSERT_TRUE(waitLoaded());
  m_fs->failAll(nullptr);
  ASSERT_FALSE(log->records().empty());
  EXPECT_TRUE(log->contains("ann@dav.example.org"));
  EXPECT_FALSE(log->contains("s3cret"));
}

// The keyboard and the real pointer (XTest) on the virtual display.
TEST_F(UIFileSystemBrowserTest, KeyboardMovesSelectsAndOpens) {
  m_browser->init(m_fs.get(), uri(), uri());
  ASSERT_TRUE(waitLoaded());
  wxListView* list = m_browser->getList();
  wxUIActionSimulator sim;
  const wxRect firstRow = [&] {
    wxRect r;
    list->GetItemRect(0, r);
    return r;
  }();
  sim.MouseMove(list->ClientToScreen(firstRow.GetPosition() + wxPoint(20, firstRow.height / 2)));
  sim.MouseClick();
  ASSERT_TRUE(waitInUI(
      "the first row selected (the first selected)", [&] { return list->GetFirstSelected(); },
      [](long row) { return row == 0; }));
  const auto selectedNames = [&] {
    basq::TList<basq::CURI> uris;
    m_browser->getSelectedItemURIs(uris);
    std::vector<std::string> names;
    for (const auto& u : uris) names.push_back(u.getName().toUTF8());
    return names;
  };
  const auto folderName = [&] { return m_browser->getActiveFolder().getName(); };
  // The focused window by what it is to the test.
  const auto focusName = [&] {
    const wxWindow* focus = wxWindow::FindFocus();
    if (!focus) return std::string("none");
    if (focus == m_browser->getButton(Browser::ChildBack)) return std::string("back");
    if (focus == m_browser->getButton(Browser::ChildForward)) return std::string("forward");
    if (focus == m_browser->getList()) return std::string("the list");
    return "another window: " + focus->GetName().utf8_string();
  };
  sim.Char(WXK_DOWN);
  ASSERT_TRUE(waitInUI("\"abc\" selected", selectedNames, strxtest::equalTo(std::vector<std::string>{"abc"})));
  sim.Char(WXK_DOWN, wxMOD_SHIFT);
  ASSERT_TRUE(waitInUI("\"abc\" and \"big\" selected", selectedNames,
                       strxtest::equalTo(std::vector<std::string>{"abc", "big"})));
  sim.Char(WXK_DOWN);
  ASSERT_TRUE(waitInUI("\"nested\" selected", selectedNames, strxtest::equalTo(std::vector<std::string>{"nested"})));
  sim.Char(WXK_RETURN);
  ASSERT_TRUE(waitInUI("\"nested\" open (the folder)", folderName, strxtest::equalTo(basq::String("nested"))));
  ASSERT_TRUE(waitLoaded());
  EXPECT_EQ(rows(), std::vector<std::string>{"a"});
  // Single selection: Shift no longer extends.
  m_browser->setSingleSelection(true);
  list->Select(0);
  list->Focus(0);
  // Tab reaches the tool buttons; Space presses Back.
  m_browser->getButton(Browser::ChildBack)->SetFocus();
  ASSERT_TRUE(waitInUI("the focus on Back (the focused window)", focusName, strxtest::equalTo(std::string("back"))));
  sim.Char(' ');
  ASSERT_TRUE(waitInUI("a folder other than \"nested\" (the folder)", folderName,
                       [](const basq::String& name) { return name != "nested"; }));
  EXPECT_EQ(m_browser->getActiveFolder().toString(false), uri().toNormalized().toString(false));
  sim.Char(WXK_TAB);
  ASSERT_TRUE(
      waitInUI("the focus on Forward (the focused window)", focusName, strxtest::equalTo(std::string("forward"))));
  sim.Char(' ');
  ASSERT_TRUE(waitInUI("\"nested\" open again (the folder)", folderName, strxtest::equalTo(basq::String("nested"))));
}

}  // namespace
