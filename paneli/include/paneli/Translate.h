#pragma once
// Replaces wxWidgets' _() and wxPLURAL() with the prefix-aware lookup.
// Include this in every file of ours that shows translated text.

#include "paneli/TranslationsWithPrefixes.h"

#undef _
#define _(s) ::paneli::getTranslation(wxString(s))
#undef wxPLURAL
#define wxPLURAL(sing, plur, n) ::paneli::getTranslation(wxString(sing), wxString(plur), n)
