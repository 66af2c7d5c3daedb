/*
 * Keeps a cache of folder items keyed by normalised URI and shows the active one in the list.
 * Making a folder active looks up or creates its item; if its contents are not loaded, a thread
 * with a numbered load ID reads them and posts an action, which reaches the control through the
 * forwarder's mutex. The control takes a result when the ID matches the one the item waits for.
 * Items are shared by reference between the cache, their parent's sub-items and the list rows.
 */
#pragma once
// A panel that walks the folder tree of a basq::IFileSystem below a root:
// Back, Forward, Up and Refresh buttons and the active folder's name above
// a report list of its sub-folders, then its files. Folders are listed on
// background threads; the results come back to the user-interface thread
// through a forwarder that deinit (and destruction) detaches, so late
// results are dropped. A listing that fails shows what was read and a row
// with the error; Refresh lists again. User-interface thread only.

#include <wx/listctrl.h>
#include <wx/panel.h>
#include <wx/stattext.h>

#include "basq/FileSystem.h"
#include "basq/List.h"
#include "basq/Map.h"
#include "basq/Mutex.h"
#include "basq/Thread.h"
#include "basq/ThreadSafety.h"
#include "basq/URI.h"
#include "paneli/Action.h"
#include "paneli/SlickControls.h"

namespace paneli {

class CFileSystemBrowserControl : public wxPanel {
 public:
  // The event table binds its handlers by these IDs, so a button made by a button creator must use
  // the ID it is given.
  enum ChildID {
    ChildBack = 13776,
    ChildForward = 13777,
    ChildUp = 13778,
    ChildRefresh = 13779,
    ChildFolderLabel = 13780,
    ChildList = 13781,
  };

  class CItem : public basq::CBase {
   public:
    explicit CItem(const basq::CURI& uri) : uri(uri) {}
    void fillFrom(basq::IFileInfoBase& info);

    basq::CURI uri;
    int32_t type = basq::IFileInfoBase::typeFile;
    int64_t size = 0;
    basq::TMap<basq::String, basq::P<CItem>> subItems;
    // Also true after a listing that failed; otherwise redrawing the folder would start the
    // listing again.
    bool subItemsLoaded = false;
    // The ID of the listing whose result will be accepted, or -1 when none is awaited.
    int64_t pendingLoadID = -1;
    // The last listing failed here (after what the entries read before it).
    basq::String loadError;
  };
  using CItemMap = basq::TMap<basq::String, basq::P<CItem>>;

  // The control a listing delivers to; none once detached.
  class CUpdateForwarder : public basq::CBase {
   public:
    explicit CUpdateForwarder(CFileSystemBrowserControl* control) : m_control(control) {}
    void detach();

    class CUpdateSubItemsAction : public CAction {
     public:
      CUpdateSubItemsAction(CUpdateForwarder* forwarder, const basq::CURI& folder, int64_t loadID,
                            basq::P<CItemMap> items, const basq::String& error);
      void performAction() override;

     private:
      basq::P<CUpdateForwarder> m_forwarder;
      basq::CURI m_folder;
      int64_t m_loadID;
      basq::P<CItemMap> m_items;
      basq::String m_error;
    };

   private:
    basq::CMutex m_mutex;
    // A raw pointer, read and used under the mutex. The control must detach before it goes away.
    CFileSystemBrowserControl* m_control GUARDED_BY(m_mutex);
  };

  class CSubItemLoadThread : public basq::CThread {
   public:
    CSubItemLoadThread(CUpdateForwarder* forwarder, basq::IFileSystem* fileSystem, const basq::CURI& folder,
                       int64_t loadID);

   protected:
    void runImpl() override;

   private:
    basq::P<CUpdateForwarder> m_forwarder;
    // Held by reference, as the control may drop its own reference in deinit while the thread is
    // still reading.
    basq::P<basq::IFileSystem> m_fileSystem;
    basq::CURI m_folder;
    int64_t m_loadID;
  };

  class IListener {
   public:
    virtual ~IListener() = default;
    virtual void onSelectionChanged(CFileSystemBrowserControl* control) = 0;
    virtual void onActiveFolderChanged(CFileSystemBrowserControl* control) = 0;
  };

  // Makes no child controls; Create does that later. Until then the control pointers are null,
  // which the methods test for.
  CFileSystemBrowserControl();
  CFileSystemBrowserControl(wxWindow* parent, IButtonCreator* buttonCreator);
  ~CFileSystemBrowserControl() override;
  bool Create(wxWindow* parent, wxWindowID id = wxID_ANY, const wxPoint& pos = wxDefaultPosition,
              const wxSize& size = wxDefaultSize, long style = wxTAB_TRAVERSAL | wxBORDER_NONE,
              const wxString& name = wxPanelNameStr);

  // Starts over with another file system; results still under way for the earlier one are dropped.
  void init(basq::IFileSystem* fileSystem, const basq::CURI& root, const basq::CURI& initialFolder);
  void setActiveFolder(const basq::CURI& folder);
  basq::CURI getActiveFolder() const { return m_activeFolder; }
  void refreshActiveFolder();
  // Append to the given list, in row order.
  void getSelectedItems(basq::TList<basq::P<CItem>>& items);
  void getSelectedItemURIs(basq::TList<basq::CURI>& uris);
  void setSingleSelection(bool single);
  // The listener is not owned. It must outlive the control or be reset to null first.
  void setListenerWeak(IListener* listener) { m_listener = listener; }
  void setButtonCreator(IButtonCreator* creator) { m_buttonCreator = creator; }

  wxListView* getList() const { return m_list; }
  wxButton* getButton(ChildID id) const;
  wxStaticText* getFolderLabel() const { return m_folderLabel; }
  // Row n of the list is entry n here. The rows for loading, empty and error come after these
  // entries and have none of their own.
  const basq::TArray<basq::P<CItem>>& getListRows() const { return m_listRows; }
  size_t getBackHistorySize() const { return m_backHistory.size(); }
  size_t getForwardHistorySize() const { return m_forwardHistory.size(); }

 protected:
  void construct(wxWindow* parent, IButtonCreator* creator);
  void createSubControls();
  void deinit();
  void updateButtonStates();
  void updateListItems();
  wxButton* createButton(ChildID id, const basq::String& bitmapName);
  void updateSubItems(const basq::CURI& folder, int64_t loadID, const CItemMap& items, const basq::String& error);
  void addListItem(CItem* item);
  void addListItemsFromMap(const CItemMap& items);
  static int addToImageList(const wxBitmap& bitmap, wxImageList* list);
  virtual basq::String getActiveFolderText(const basq::CURI& uri);
  // An empty result means that there is no way up and disables the Up button.
  virtual basq::CURI getParentURI(const basq::CURI& uri);

  void onDestroy(wxWindowDestroyEvent& event);
  void onListItemActivated(wxListEvent& event);
  void onListItemSelected(wxListEvent& event);
  void onListItemDeSelected(wxListEvent& event);
  void onBackButton(wxCommandEvent& event);
  void onForwardButton(wxCommandEvent& event);
  void onUpButton(wxCommandEvent& event);
  void onRefreshButton(wxCommandEvent& event);

 private:
  static basq::String cacheKey(const basq::CURI& uri);
  void startListing();
  void insertPlaceholder(const basq::String& text, int image);

  basq::P<basq::IFileSystem> m_fileSystem;
  basq::CURI m_root;
  bool m_singleSelection = false;
  basq::P<IButtonCreator> m_buttonCreator;
  IListener* m_listener = nullptr;
  // Replaced in deinit, so each init has a forwarder that earlier threads do not know.
  basq::P<CUpdateForwarder> m_updateForwarder;
  basq::CURI m_activeFolder;
  basq::P<CItem> m_activeItem;
  // The folder left last is at the tail here, and at the head of the forward history.
  basq::TList<basq::CURI> m_backHistory;
  basq::TList<basq::CURI> m_forwardHistory;
  wxButton* m_backButton = nullptr;
  wxButton* m_forwardButton = nullptr;
  wxButton* m_upButton = nullptr;
  wxButton* m_refreshButton = nullptr;
  wxStaticText* m_folderLabel = nullptr;
  wxListView* m_list = nullptr;
  // Positions in the list's image list; -1 shows no image.
  int m_folderImage = -1, m_fileImage = -1, m_loadingImage = -1, m_folderEmptyImage = -1;
  basq::TArray<basq::P<CItem>> m_listRows;
  CItemMap m_itemCache;
  // Not reset by deinit, so an ID from before an init cannot match a later listing.
  int64_t m_nextLoadID = 0;

  wxDECLARE_DYNAMIC_CLASS(CFileSystemBrowserControl);
  wxDECLARE_EVENT_TABLE();
};

}  // namespace paneli
