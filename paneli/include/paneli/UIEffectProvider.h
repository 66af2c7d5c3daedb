#pragma once
// How a page of the wizard framework shows and hides itself. A page
// without a provider simply shows or hides its window.

#include <wx/window.h>

#include "basq/Base.h"

namespace paneli {

class IUIEffectProvider : public virtual basq::IBase {
 public:
  // The visual direction of a page change.
  enum NavFlow {
    FlowNone = 0,
    FlowHorizontalBack = 1,
    FlowHorizontalForward = 2,
    FlowVerticalBack = 3,
    FlowVerticalForward = 4,
  };

  // Pages pass zero as the last argument.
  virtual void showPage(wxWindow* page, NavFlow flow, int reserved) = 0;
  virtual void hidePage(wxWindow* page, NavFlow flow, int reserved) = 0;
};

// Shows and hides pages at once, with no transition.
class CNoUIEffectProvider : public basq::CBase, public virtual IUIEffectProvider {
 public:
  CNoUIEffectProvider() = default;

  void showPage(wxWindow* page, NavFlow flow);
  void hidePage(wxWindow* page, NavFlow flow);

  void showPage(wxWindow* page, NavFlow flow, int) override { showPage(page, flow); }
  void hidePage(wxWindow* page, NavFlow flow, int) override { hidePage(page, flow); }
};

}  // namespace paneli
