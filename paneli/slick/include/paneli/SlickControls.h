#pragma once
// The skinned controls: button, check box, radio button, a panel and an
// overlay frame that covers its parent's client area; and the factory
// through which dialogs create push buttons. The native controls keep their
// own click processing (wxEVT_BUTTON, wxEVT_CHECKBOX, wxEVT_RADIOBUTTON).

#include <wx/button.h>

#include "paneli/EventConnection.h"
#include "paneli/SlickControlBase.h"

namespace paneli {

using CSlickButtonBase = TSlickControlBase<CSlickButtonIntermediate, CSlickButtonSkin>;
using CSlickCheckBoxBase = TSlickControlBase<CSlickCheckBoxIntermediate, CSlickCheckBoxSkin>;
using CSlickRadioButtonBase = TSlickControlBase<CSlickRadioButtonIntermediate, CSlickRadioButtonSkin>;
using CSlickNonOverlayBase = TSlickControlBase<CSlickNonOverlayIntermediate, CSlickOverlaySkin>;
using CSlickOverlayBase = TSlickControlBase<CSlickOverlayIntermediate, CSlickOverlaySkin>;

class CSlickButton : public CSlickButtonBase {
 public:
  CSlickButton();
  CSlickButton(wxWindow* parent, wxWindowID id, const wxString& label, const wxPoint& pos = wxDefaultPosition,
               const wxSize& size = wxDefaultSize, long style = 0, const wxValidator& validator = wxDefaultValidator,
               const wxString& name = wxButtonNameStr);
  // The alignment bits are dropped: the skin places the label.
  bool Create(wxWindow* parent, wxWindowID id, const wxString& label, const wxPoint& pos = wxDefaultPosition,
              const wxSize& size = wxDefaultSize, long style = 0, const wxValidator& validator = wxDefaultValidator,
              const wxString& name = wxButtonNameStr);

  // The label without its mnemonic ampersands ("&&" shows one).
  basq::String getDisplayText() const override;
  State getState() const override;
  State getBitmapState() const override;

 protected:
  void DoSetBitmap(const wxBitmapBundle& bitmap, wxAnyButtonBase::State which) override;

 private:
  wxDECLARE_DYNAMIC_CLASS(CSlickButton);
  wxDECLARE_EVENT_TABLE();
};

class CSlickCheckBox : public CSlickCheckBoxBase {
 public:
  CSlickCheckBox();
  CSlickCheckBox(wxWindow* parent, wxWindowID id, const wxString& label, const wxPoint& pos = wxDefaultPosition,
                 const wxSize& size = wxDefaultSize, long style = 0, const wxValidator& validator = wxDefaultValidator,
                 const wxString& name = wxCheckBoxNameStr);
  bool Create(wxWindow* parent, wxWindowID id, const wxString& label, const wxPoint& pos = wxDefaultPosition,
              const wxSize& size = wxDefaultSize, long style = 0, const wxValidator& validator = wxDefaultValidator,
              const wxString& name = wxCheckBoxNameStr);
  State getState() const override;
  // The check mark is ours to draw.
  void SetValue(bool value) override;

 private:
  wxDECLARE_DYNAMIC_CLASS(CSlickCheckBox);
  wxDECLARE_EVENT_TABLE();
};

class CSlickRadioButton : public CSlickRadioButtonBase {
 public:
  CSlickRadioButton();
  CSlickRadioButton(wxWindow* parent, wxWindowID id, const wxString& label, const wxPoint& pos = wxDefaultPosition,
                    const wxSize& size = wxDefaultSize, long style = 0,
                    const wxValidator& validator = wxDefaultValidator, const wxString& name = wxRadioButtonNameStr);
  bool Create(wxWindow* parent, wxWindowID id, const wxString& label, const wxPoint& pos = wxDefaultPosition,
              const wxSize& size = wxDefaultSize, long style = 0, const wxValidator& validator = wxDefaultValidator,
              const wxString& name = wxRadioButtonNameStr);
  State getState() const override;
  void SetValue(bool value) override;

 private:
  wxDECLARE_DYNAMIC_CLASS(CSlickRadioButton);
  wxDECLARE_EVENT_TABLE();
};

class CSlickNonOverlay : public CSlickNonOverlayBase {
 public:
  CSlickNonOverlay();
  CSlickNonOverlay(wxWindow* parent, wxWindowID id, const wxString& label, const wxPoint& pos = wxDefaultPosition,
                   const wxSize& size = wxDefaultSize, const wxString& name = wxPanelNameStr);
  bool Create(wxWindow* parent, wxWindowID id, const wxString& label, const wxPoint& pos = wxDefaultPosition,
              const wxSize& size = wxDefaultSize, const wxString& name = wxPanelNameStr);
  State getState() const override { return State(0); }

 private:
  wxDECLARE_DYNAMIC_CLASS(CSlickNonOverlay);
  wxDECLARE_EVENT_TABLE();
};

// A borderless frame over its parent's client area that follows the
// parent's moves, sizes and showing. The parent's own handling of those
// events goes on (its sizer still lays out).
class CSlickOverlay : public CSlickOverlayBase, public TEventConnectorMixin<CSlickOverlay> {
 public:
  CSlickOverlay();
  CSlickOverlay(wxWindow* parent, wxWindowID id, const wxString& label, bool onTopLevelParent = false);
  ~CSlickOverlay() override;
  bool Create(wxWindow* parent, wxWindowID id, const wxString& label, bool onTopLevelParent = false);
  State getState() const override { return State(0); }

 protected:
  void updatePosSizeAndVisibility();
  void onParentMoved(wxMoveEvent& event);
  void onParentSized(wxSizeEvent& event);
  void onParentShow(wxShowEvent& event);
  void onDestroy(wxWindowDestroyEvent& event);

 private:
  wxWindow* m_trackedParent = nullptr;
  basq::P<IEventConnection> m_moveConnection, m_sizeConnection, m_showConnection;

  wxDECLARE_DYNAMIC_CLASS(CSlickOverlay);
  wxDECLARE_EVENT_TABLE();
};

class IButtonCreator : public virtual basq::IBase {
 public:
  // The parent owns the button.
  virtual wxButton* createButton(wxWindow* parent, int id, const basq::String& label) = 0;
};

class CSlickButtonCreator : public basq::CBase, public virtual IButtonCreator {
 public:
  // Without a skin the buttons keep their default skin.
  explicit CSlickButtonCreator(CSlickButtonSkin* skin = nullptr) : m_skin(skin) {}
  wxButton* createButton(wxWindow* parent, int id, const basq::String& label) override;

 private:
  basq::P<CSlickButtonSkin> m_skin;
};

}  // namespace paneli
