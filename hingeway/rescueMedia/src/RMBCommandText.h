#pragma once
// What may stand between double quotes on a cmd.exe command line: no
// quote, no character cmd.exe acts on (% ^ & | < >), no control character.

#include "basq/String.h"

namespace RescueMediaBuilderLibrary {

bool isSafeForCommandLine(const basq::String& text);

}  // namespace RescueMediaBuilderLibrary
