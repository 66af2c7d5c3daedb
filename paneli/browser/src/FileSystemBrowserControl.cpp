/*
 * Drives the folder browser from navigation to drawn rows. A button or an activated row updates
 * the histories and calls setActiveFolder, which picks the item, sets the buttons and redraws the
 * list. Redrawing shows loaded contents at once, or a loading row while startListing sends a
 * thread to read them. The thread's result comes back through the forwarder to updateSubItems,
 * which merges it into the item and redraws if that folder is still shown.
 */
#include "paneli/FileSystemBrowserControl.h"

#include <wx/bmpbuttn.h>
#include <wx/dcmemory.h>
#include <wx/imaglist.h>
#include <wx/sizer.h>
#include <wx/xrc/xmlres.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "basq/Log.h"
#include "basq/TranslationService.h"
#include "paneli/ResourceManager.h"
#include "paneli/ScreenFacts.h"
#include "paneli/WXString.h"

wxIMPLEMENT_DYNAMIC_CLASS(paneli::CFileSystemBrowserControl, wxPanel);
wxBEGIN_EVENT_TABLE(paneli::CFileSystemBrowserControl, wxPanel)
  EVT_WINDOW_DESTROY(paneli::CFileSystemBrowserControl::onDestroy)
  EVT_LIST_ITEM_ACTIVATED(paneli::CFileSystemBrowserControl::ChildList,
                          paneli::CFileSystemBrowserControl::onListItemActivated)
  EVT_LIST_ITEM_SELECTED(paneli::CFileSystemBrowserControl::ChildList,
                         paneli::CFileSystemBrowserControl::onListItemSelected)
  EVT_LIST_ITEM_DESELECTED(paneli::CFileSystemBrowserControl::ChildList,
                           paneli::CFileSystemBrowserControl::onListItemDeSelected)
  EVT_BUTTON(paneli::CFileSystemBrowserControl::ChildBack, paneli::CFileSystemBrowserControl::onBackButton)
  EVT_BUTTON(paneli::CFileSystemBrowserControl::ChildForward, paneli::CFileSystemBrowserControl::onForwardButton)
  EVT_BUTTON(paneli::CFileSystemBrowserControl::ChildUp, paneli::CFileSystemBrowserControl::onUpButton)
  EVT_BUTTON(paneli::CFileSystemBrowserControl::ChildRefresh, paneli::CFileSystemBrowserControl::onRefreshButton)
wxEND_EVENT_TABLE()

namespace paneli {

namespace {

basq::String translated(const char* text) { return basq::ITranslationService::get()->translate(basq::String(text)); }

// Rounds to the nearest pixel: a factor of 1.25 and a length of 10 give 12.5, hence 13.
int scaled(double f, double length) { return static_cast<int>(std::lround(f * length)); }

}  // namespace

// --- items, forwarder, load thread

void CFileSystemBrowserControl::CItem::fillFrom(basq::IFileInfoBase& info) {
  type = info.getType();
  // The size is asked for files alone; other types get 0.
  size = type == basq::IFileInfoBase::typeFile ? info.getSize() : 0;
}

void CFileSystemBrowserControl::CUpdateForwarder::detach() {
  // Waits for a delivery in progress on another thread to finish. Once this returns, later actions
  // find no control and do nothing.
  basq::CMutexLock lock(m_mutex);
  m_control = nullptr;
}

CFileSystemBrowserControl::CUpdateForwarder::CUpdateSubItemsAction::CUpdateSubItemsAction(
    CUpdateForwarder* forwarder, const basq::CURI& folder, int64_t loadID, basq::P<CItemMap> items,
    const basq::String& error)
    : m_forwarder(forwarder), m_folder(folder), m_loadID(loadID), m_items(std::move(items)), m_error(error) {}

void CFileSystemBrowserControl::CUpdateForwarder::CUpdateSubItemsAction::performAction() {
  // Held through the whole update, not just the test, so that a detach cannot come between finding
  // the control and using it.
  basq::CMutexLock lock(m_forwarder->m_mutex);
  if (m_forwarder->m_control) m_forwarder->m_control->updateSubItems(m_folder, m_loadID, *m_items, m_error);
}

CFileSystemBrowserControl::CSubItemLoadThread::CSubItemLoadThread(
    CUpdateForwarder * forwarder, basq::IFileSystem * fileSystem, const basq::CURI& folder, int64_t loadID)
    : basq::CThread("strx.fileSystemBrowser.load"),
      m_forwarder(forwarder),
      m_fileSystem(fileSystem),
      m_folder(folder),
      m_loadID(loadID) {}

void CFileSystemBrowserControl::CSubItemLoadThread::runImpl() {
  // Made outside the try block, so the entries read before a failure are still delivered.
  basq::P<CItemMap> items(new CItemMap);
  basq::String error;
  // The display form of a URI carries no password.
  const basq::String folderText = m_folder.toString(true);
  try {
    basq::P<basq::IFolderContentsIterator> it = m_fileSystem->getFolderContents(m_folder);
    // An exception from nextItem leaves the loop for the outer handler and ends the listing with
    // an error. One from reading a single entry is caught inside and costs that entry alone, with
    // no error shown.
    while (it->nextItem()) {
      try {
        const basq::String name = it->getItemName();
        basq::P<CItem> item(new CItem(m_folder << name));
        basq::P<basq::IFileInfoBase> info = it->getItemInfo();
        item->fillFrom(*info);
        // Comes after fillFrom, so an entry whose details cannot be read does not get into the map
        // half filled.
        items->set(name, item);
      } catch (const std::exception& e) {
        basq::logError(e, "Error initializing item from '" + folderText + "' in CFileSystemBrowserControl. Ignoring.",
                       basq::String());
      }
    }
  } catch (const std::exception& e) {
    basq::logError(e, "CFileSystemBrowserControl: Error loading the contents of '" + folderText + "'. Ignoring.",
                   basq::String());
    const auto* ce = dynamic_cast<const basq::CError*>(&e);
    // The message of a CError is preferred, and what() is used if it is missing or empty. The list
    // shows its error row when this text is not empty.
    error = ce && !ce->getMessage().isEmpty() ? ce->getMessage() : basq::String(e.what());
  }
  // Posted after a failure as well. Without it the item would go on waiting for its load ID and
  // the list would keep its loading row.
  basq::P<CAction>(new CUpdateForwarder::CUpdateSubItemsAction(m_forwarder.get(), m_folder, m_loadID, items, error))
      ->post();
}

// --- control

CFileSystemBrowserControl::CFileSystemBrowserControl() { construct(nullptr, nullptr); }

CFileSystemBrowserControl::CFileSystemBrowserControl(wxWindow* parent, IButtonCreator* buttonCreator) {
  // The base class's Create is called by name because this class's own would build the child
  // controls here, before construct has stored the button creator, and construct would then build
  // them a second time.
  wxPanel::Create(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxBORDER_NONE,
                  wxPanelNameStr);
  construct(parent, buttonCreator);
}

CFileSystemBrowserControl::~CFileSystemBrowserControl() {
  // Sent while the object is still of this class, so that onDestroy can run. The deinit below then
  // finds little left to do, and covers the case where the event did not reach the handler.
  SendDestroyEvent();
  deinit();
}

bool CFileSystemBrowserControl::Create(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size,
                                       long style, const wxString& name) {
  if (!wxPanel::Create(parent, id, pos, size, style, name)) return false;
  createSubControls();
  return true;
}

void CFileSystemBrowserControl::construct(wxWindow* parent, IButtonCreator* creator) {
  m_singleSelection = false;
  m_updateForwarder = new CUpdateForwarder(this);
  m_listener = nullptr;
  m_nextLoadID = 0;
  // Set before the child controls are made, since createButton reads it. With no parent, they wait
  // for Create.
  m_buttonCreator = creator;
  if (parent) createSubControls();
}

wxButton* CFileSystemBrowserControl::getButton(ChildID id) const {
  switch (id) {
    case ChildBack: return m_backButton;
    case ChildForward: return m_forwardButton;
    case ChildUp: return m_upButton;
    case ChildRefresh: return m_refreshButton;
    default: return nullptr;
  }
}

wxButton* CFileSystemBrowserControl::createButton(ChildID id, const basq::String& bitmapName) {
  wxBitmap bitmap = wxXmlResource::Get()->LoadBitmap(toWX(bitmapName));
  // A missing bitmap resource gives a black 16 by 16 square, so the button still has something to
  // show.
  if (!bitmap.IsOk()) {
    bitmap = wxBitmap(16, 16);
    // The device context lives in this block so that it lets go of the bitmap before a button
    // takes it.
    wxMemoryDC dc(bitmap);
    dc.SetBackground(*wxBLACK_BRUSH);
    dc.Clear();
  }
  if (m_buttonCreator) {
    wxButton* button = m_buttonCreator->createButton(this, id, basq::String());
    button->SetBitmap(bitmap, wxLEFT);
    // The disabled button shows the same picture as the enabled one.
    button->SetBitmapDisabled(bitmap);
    return button;
  }
  return new wxBitmapButton(this, id, bitmap, wxDefaultPosition, wxDefaultSize, wxBU_AUTODRAW);
}

int CFileSystemBrowserControl::addToImageList(const wxBitmap& bitmap, wxImageList* list) {
  // A bitmap that did not load gets -1, which the list shows as no image, and takes up no place in
  // the image list.
  if (!bitmap.IsOk()) return -1;
  wxBitmap mask;
  if (bitmap.GetMask()) mask = bitmap.GetMask()->GetBitmap();
  return list->Add(bitmap, mask);
}

void CFileSystemBrowserControl::createSubControls() {
  const double f = getContentScaleFactor(this);
  const basq::P<CResourceManager> resources = CResourceManager::get();
  auto* column = new wxBoxSizer(wxVERTICAL);
  SetSizer(column);
  auto* top = new wxBoxSizer(wxHORIZONTAL);
  m_backButton = createButton(ChildBack, "fileSystemBrowser_back");
  top->Add(m_backButton, 0, 0, 0);
  top->AddSpacer(scaled(f, 2));
  m_forwardButton = createButton(ChildForward, "fileSystemBrowser_forward");
  top->Add(m_forwardButton, 0, 0, 0);
  top->AddSpacer(scaled(f, 10));
  m_upButton = createButton(ChildUp, "fileSystemBrowser_up");
  top->Add(m_upButton, 0, 0, 0);
  top->AddSpacer(scaled(f, 10));
  m_refreshButton = createButton(ChildRefresh, "fileSystemBrowser_refresh");
  top->Add(m_refreshButton, 0, 0, 0);
  top->AddSpacer(scaled(f, 10));
  m_folderLabel = new wxStaticText(this, ChildFolderLabel, wxEmptyString);
  top->Add(m_folderLabel, 1, wxALIGN_CENTER_VERTICAL, 0);
  column->Add(top, 0, 0, 0);
  column->AddSpacer(scaled(f, 10));

  const char* names[] = {"fileSystemBrowser_folder", "fileSystemBrowser_file", "fileSystemBrowser_loading",
                         "fileSystemBrowser_folderEmpty"};
  wxBitmap bitmaps[4];
  // An image list has one size for all its images: that of the first bitmap that loaded, or 16 by
  // 16 if none did.
  wxSize imageSize(16, 16);
  bool sized = false;
  for (int i = 0; i < 4; ++i) {
    bitmaps[i] = wxXmlResource::Get()->LoadBitmap(names[i]);
    if (!sized && bitmaps[i].IsOk()) {
      imageSize = bitmaps[i].GetSize();
      sized = true;
    }
  }
  auto* images = new wxImageList(imageSize.GetWidth(), imageSize.GetHeight(), true, 1);
  // The positions are kept because they depend on what loaded: without the file bitmap, the
  // loading image is at 1 instead of 2.
  m_folderImage = addToImageList(bitmaps[0], images);
  m_fileImage = addToImageList(bitmaps[1], images);
  m_loadingImage = addToImageList(bitmaps[2], images);
  m_folderEmptyImage = addToImageList(bitmaps[3], images);

  // Reads the stored flag, so a setSingleSelection made before Create takes effect here.
  m_list = new wxListView(this, ChildList, wxDefaultPosition, wxDefaultSize,
                          wxLC_REPORT | (m_singleSelection ? wxLC_SINGLE_SEL : 0));
  // Assigning hands the image list over to the control, which deletes it; SetImageList would leave
  // that to this class.
  m_list->AssignImageList(images, wxIMAGE_LIST_SMALL);
  column->Add(m_list, 1, wxEXPAND, 0);
  m_list->AppendColumn(toWX(translated("Name")), wxLIST_FORMAT_LEFT, -1);
  m_list->AppendColumn(toWX(translated("Size")), wxLIST_FORMAT_RIGHT, -1);
  updateButtonStates();
}

// Normalised first, so that two spellings of one folder find the same item.
basq::String CFileSystemBrowserControl::cacheKey(const basq::CURI& uri) { return uri.toNormalized().toString(true); }

void CFileSystemBrowserControl::init(basq::IFileSystem* fileSystem, const basq::CURI& root,
                                     const basq::CURI& initialFolder) {
  // Besides dropping old results and items, this empties the active folder. Otherwise
  // setActiveFolder would return early when the new initial folder equals the old one.
  deinit();
  m_fileSystem = fileSystem;
  // Kept normalised because the Up button compares it as text with the active folder, which is
  // normalised too.
  m_root = root.toNormalized();
  if (!m_root.isEmpty()) m_itemCache.set(cacheKey(m_root), basq::P<CItem>(new CItem(m_root)));
  setActiveFolder(initialFolder);
  // Needed for an empty initial folder: setActiveFolder then sees no change and returns before it
  // sets the buttons.
  updateButtonStates();
}

void CFileSystemBrowserControl::deinit() {
  // Threads still running hold the old forwarder, and their results end there. Listings started
  // from now on get the new one.
  if (m_updateForwarder) m_updateForwarder->detach();
  m_updateForwarder = new CUpdateForwarder(this);
  m_fileSystem = nullptr;
  m_root = basq::CURI();
  m_itemCache.clear();
  if (m_list) m_list->DeleteAllItems();
  m_listRows.clear();
  m_activeFolder = basq::CURI();
  m_activeItem = nullptr;
}

void CFileSystemBrowserControl::setActiveFolder(const basq::CURI& folder) {
  const basq::CURI normalized = folder.toNormalized();
  // Choosing the active folder again does nothing: no new listing and no call to the listener.
  // Reading it again is the job of refreshActiveFolder.
  if (normalized.toString(false) == m_activeFolder.toString(false)) return;
  m_activeFolder = normalized;
  if (m_folderLabel) m_folderLabel->SetLabel(toWX(getActiveFolderText(normalized)));
  m_activeItem = nullptr;
  if (!normalized.isEmpty()) {
    const basq::String key = cacheKey(normalized);
    if (basq::P<CItem>* cached = m_itemCache.find(key)) {
      // A folder visited before keeps its item, so its contents appear at once and are not read
      // again until Refresh.
      m_activeItem = *cached;
    } else {
      m_activeItem = new CItem(normalized);
      m_itemCache.set(key, m_activeItem);
    }
  }
  updateButtonStates();
  // The listener hears of the selection from inside this call, and of the new folder after it,
  // when label, buttons and list already match.
  updateListItems();
  if (m_listener) m_listener->onActiveFolderChanged(this);
}

void CFileSystemBrowserControl::refreshActiveFolder() {
  if (!m_activeItem) return;
  // Empties this folder's own map. Sub-folders that were visited stay in the cache, where
  // updateSubItems finds them again.
  m_activeItem->subItems.clear();
  m_activeItem->subItemsLoaded = false;
  // Lets startListing begin a new listing although one may still be running, and makes the result
  // of that one be refused.
  m_activeItem->pendingLoadID = -1;
  m_activeItem->loadError = basq::String();
  updateListItems();
}

void CFileSystemBrowserControl::startListing() {
  // Leaves a folder with a listing under way alone, so going away and back does not start a second
  // one. The caller has made sure that there is an active item.
  if (!m_fileSystem || m_activeItem->pendingLoadID != -1) return;
  const int64_t id = m_nextLoadID++;
  basq::P<CSubItemLoadThread> thread(
      new CSubItemLoadThread(m_updateForwarder.get(), m_fileSystem.get(), m_activeFolder, id));
  // Noted before the thread starts, so the item already waits for this ID whenever the result is
  // delivered.
  m_activeItem->pendingLoadID = id;
  thread->start();
  // Nobody waits for the thread; it reports through the forwarder alone.
  thread->detach();
}

void CFileSystemBrowserControl::insertPlaceholder(const basq::String& text, int image) {
  // Adds a row without an entry in m_listRows. It must come after the real rows, as a row number
  // is used directly as an index into m_listRows.
  m_list->InsertItem(m_list->GetItemCount(), toWX(text), image);
}

void CFileSystemBrowserControl::updateListItems() {
  if (!m_list) return;
  m_list->DeleteAllItems();
  m_listRows.clear();
  if (m_activeItem) {
    if (!m_activeItem->subItemsLoaded) {
      insertPlaceholder(translated("Loading. Please wait..."), m_loadingImage);
      // Does nothing if a listing is already pending; the loading row then stands for that one.
      startListing();
    } else {
      addListItemsFromMap(m_activeItem->subItems);
      // After a failure the entries that were read stay above the error row. The row for an empty
      // folder appears when no row was added, which includes a folder whose entries are neither
      // files nor folders.
      if (!m_activeItem->loadError.isEmpty())
        insertPlaceholder(translated("This folder could not be read: ") + m_activeItem->loadError, m_folderEmptyImage);
      else if (m_list->GetItemCount() == 0)
        insertPlaceholder(translated("This folder is empty."), m_folderEmptyImage);
    }
  }
  const double f = getContentScaleFactor(this);
  m_list->SetColumnWidth(0, wxLIST_AUTOSIZE);
  m_list->SetColumnWidth(1, wxLIST_AUTOSIZE);
  // Takes the width fitted to the contents, raises it to a minimum and adds a margin. At a factor
  // of 1.5 a fitted width of 80 becomes max(80, 150) + 15 = 165.
  m_list->SetColumnWidth(0, std::max(m_list->GetColumnWidth(0), scaled(f, 100)) + scaled(f, 10));
  m_list->SetColumnWidth(1, std::max(m_list->GetColumnWidth(1), scaled(f, 75)));
  // Deleting the rows has dropped the selection, so the listener is told even if the contents are
  // the same.
  if (m_listener) m_listener->onSelectionChanged(this);
}

// Folders, then files, each by the lower-case name; names equal in lower
// case keep both rows, ordered by the exact name.
void CFileSystemBrowserControl::addListItemsFromMap(const CItemMap& items) {
  std::vector<std::pair<basq::String, CItem*>> folders, files;
  // Entries of other types get no row. The pointers are borrowed from the map, which must stay
  // unchanged until the rows are added.
  for (const auto& [name, item] : items) {
    if (item->type == basq::IFileInfoBase::typeFolder) folders.emplace_back(name, item.get());
    if (item->type == basq::IFileInfoBase::typeFile) files.emplace_back(name, item.get());
  }
  const auto order = [](const auto& a, const auto& b) {
    const basq::String la = a.first.toLower(), lb = b.first.toLower();
    return la != lb ? la < lb : a.first < b.first;
  };
  std::sort(folders.begin(), folders.end(), order);
  std::sort(files.begin(), files.end(), order);
  for (const auto& e : folders) addListItem(e.second);
  for (const auto& e : files) addListItem(e.second);
}

void CFileSystemBrowserControl::addListItem(CItem* item) {
  const bool folder = item->type == basq::IFileInfoBase::typeFolder;
  const long row = m_list->InsertItem(m_list->GetItemCount(), toWX(item->uri.getName()),
                                      folder ? m_folderImage : m_fileImage);
  // The size column stays blank for folders and for sizes below -1.
  if (!folder && item->size >= -1) m_list->SetItem(row, 1, toWX(basq::getHumanReadableFileSize(item->size, 1, -1, 1024)));
  // Added along with the list row, which keeps the two at the same index.
  m_listRows.add(basq::P<CItem>(item));
}

void CFileSystemBrowserControl::updateSubItems(const basq::CURI& folder, int64_t loadID, const CItemMap& items,
                                               const basq::String& error) {
  const basq::CURI normalized = folder.toNormalized();
  basq::P<CItem>* found = m_itemCache.find(cacheKey(normalized));
  // The folder is no longer in the cache, so there is nothing to update.
  if (!found) return;
  CItem* item = found->get();
  // Refuses a result that has been overtaken. If listing 3 is running when Refresh starts listing
  // 4, the item waits for 4; the result of 3 is dropped here, whether it comes before or after
  // that of 4.
  if (item->pendingLoadID != loadID) return;
  basq::TSet<basq::String> notMet;
  for (const auto& [name, sub] : item->subItems) notMet.add(name);
  for (const auto& [name, listed] : items) {
    basq::P<CItem> target;
    if (basq::P<CItem>* existing = item->subItems.find(name)) {
      target = *existing;
    } else {
      const basq::CURI child = (normalized << name).toNormalized();
      // The cache holds the root and folders that have been active. Reusing such an item keeps
      // what was already read below it, where a new one would have to be listed again.
      if (basq::P<CItem>* cached = m_itemCache.find(cacheKey(child)))
        target = *cached;
      else
        target = new CItem(child);
      item->subItems.set(name, target);
    }
    // Type and size are what a listing knows; the item's own sub-items and load state stay
    // untouched.
    target->type = listed->type;
    target->size = listed->size;
    notMet.remove(name);
  }
  for (const basq::String& gone : notMet) {
    item->subItems.remove(gone);
    m_itemCache.remove(cacheKey((normalized << gone).toNormalized()));
  }
  // Set after an error too, so that the redraw below shows the error row instead of listing again.
  item->subItemsLoaded = true;
  item->pendingLoadID = -1;
  item->loadError = error;
  // A result for a folder the user has left is kept in its item and shown on the next visit.
  if (item == m_activeItem.get()) updateListItems();
}

basq::String CFileSystemBrowserControl::getActiveFolderText(const basq::CURI& uri) {
  // A local folder shows its full path, other folders their path relative to the root.
  if (uri.isFileURI()) return uri.toFilePath().getString();
  return uri.toRelative(m_root).getPath();
}

basq::CURI CFileSystemBrowserControl::getParentURI(const basq::CURI& uri) { return uri.getParent(); }

void CFileSystemBrowserControl::updateButtonStates() {
  // Up is off at the root and where there is no parent; onUpButton makes the same tests. The null
  // tests are for calls made before the child controls exist.
  if (m_upButton)
    m_upButton->Enable(m_activeFolder.toString(false) != m_root.toString(false) &&
                       !getParentURI(m_activeFolder).isEmpty());
  if (m_backButton) m_backButton->Enable(!m_backHistory.isEmpty());
  if (m_forwardButton) m_forwardButton->Enable(!m_forwardHistory.isEmpty());
  if (m_refreshButton) m_refreshButton->Enable(bool(m_activeItem));
}

void CFileSystemBrowserControl::getSelectedItems(basq::TList<basq::P<CItem>>& items) {
  if (!m_list) return;
  for (long row = m_list->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED); row >= 0;
       row = m_list->GetNextItem(row, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED)) {
    // Rows without an item come last, so the first one met ends the search.
    if (static_cast<size_t>(row) >= m_listRows.size()) break;
    items.add(m_listRows[static_cast<size_t>(row)]);
  }
}

void CFileSystemBrowserControl::getSelectedItemURIs(basq::TList<basq::CURI>& uris) {
  basq::TList<basq::P<CItem>> items;
  getSelectedItems(items);
  for (const auto& item : items) uris.add(item->uri);
}

void CFileSystemBrowserControl::setSingleSelection(bool single) {
  // Stored as well as applied, since the list may not exist yet; createSubControls then reads it.
  m_singleSelection = single;
  if (m_list) m_list->SetSingleStyle(wxLC_SINGLE_SEL, single);
}

void CFileSystemBrowserControl::onDestroy(wxWindowDestroyEvent& event) {
  // Destroy events of child windows travel up to this handler as well, and those must not clear
  // the control.
  if (event.GetEventObject() == this) deinit();
  event.Skip();
}

void CFileSystemBrowserControl::onListItemActivated(wxListEvent& event) {
  const long row = event.GetIndex();
  // Activating the loading, empty or error row does nothing, as these lie past the end of
  // m_listRows.
  if (row < 0 || static_cast<size_t>(row) >= m_listRows.size()) return;
  // A reference of its own, because setActiveFolder clears m_listRows while it runs.
  const basq::P<CItem> item = m_listRows[static_cast<size_t>(row)];
  if (item->type != basq::IFileInfoBase::typeFolder) return;
  // The histories are changed before setActiveFolder, which sets the Back and Forward buttons from
  // them.
  if (!m_activeFolder.isEmpty()) m_backHistory.add(m_activeFolder);
  // Opening a folder starts a new path, so the folders that Forward led to no longer follow from
  // it.
  m_forwardHistory.clear();
  setActiveFolder(item->uri);
}

void CFileSystemBrowserControl::onListItemSelected(wxListEvent&) {
  if (m_listener) m_listener->onSelectionChanged(this);
}

void CFileSystemBrowserControl::onListItemDeSelected(wxListEvent&) {
  if (m_listener) m_listener->onSelectionChanged(this);
}

void CFileSystemBrowserControl::onBackButton(wxCommandEvent&) {
  if (m_backHistory.isEmpty()) return;
  // With A and B in the back history and C active, Back goes to B, leaving A behind it and C
  // ahead. Forward then goes to C and puts B back at the tail.
  const basq::CURI target = m_backHistory.removeTail();
  if (!m_activeFolder.isEmpty()) m_forwardHistory.addHead(m_activeFolder);
  setActiveFolder(target);
}

void CFileSystemBrowserControl::onForwardButton(wxCommandEvent&) {
  if (m_forwardHistory.isEmpty()) return;
  // Takes from the head, where Back puts the folder it leaves, so the folders come back in the
  // reverse order.
  const basq::CURI target = m_forwardHistory.removeHead();
  if (!m_activeFolder.isEmpty()) m_backHistory.add(m_activeFolder);
  setActiveFolder(target);
}

void CFileSystemBrowserControl::onUpButton(wxCommandEvent&) {
  const basq::CURI active = m_activeFolder.toNormalized();
  // Repeats the test behind the button's state, so that the handler does not climb above the root
  // whatever the button shows.
  if (active.isEmpty() || active.toString(false) == m_root.toString(false)) return;
  const basq::CURI parent = getParentURI(m_activeFolder);
  if (parent.isEmpty()) return;
  // Going up counts as a step of its own, and Back returns to the folder left here.
  m_backHistory.add(m_activeFolder);
  setActiveFolder(parent);
}

void CFileSystemBrowserControl::onRefreshButton(wxCommandEvent&) { refreshActiveFolder(); }

}  // namespace paneli
