#pragma once
// Values written into PowerShell text as literals the shell does not expand.

#include <string>

namespace LampwickLib::Util {

// A single-quoted literal: every quote character PowerShell ends such a
// literal with (' and the typographic single quotes) is doubled.
std::string PowerShellLiteral(const std::string& text);

}  // namespace LampwickLib::Util
