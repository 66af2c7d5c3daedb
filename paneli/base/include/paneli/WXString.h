#pragma once
// Text between basq::String (UTF-16) and wxString (UTF-32 wchar_t here).
// A lone surrogate has no code point and becomes U+FFFD on the way over.

#include <wx/string.h>

#include "basq/String.h"

namespace paneli {

wxString toWX(const basq::String& s);
basq::String fromWX(const wxString& s);

}  // namespace paneli
