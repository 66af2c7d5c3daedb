// Hands the windowless library the one release step that needs the
// user-interface part of wxWidgets, as soon as this library is loaded.
#include <wx/gdicmn.h>

#include "paneli/PaneliInit.h"

namespace {

struct CGUIReleaseRegistration {
  CGUIReleaseRegistration() {
    paneli::detail::setGUIReleaseStep([] { wxStockGDI::DeleteAll(); });
  }
} g_guiReleaseRegistration;

}  // namespace
