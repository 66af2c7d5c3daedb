#pragma once
// Checks of client texts that would otherwise reach a path, a script, a
// disk or a log line unchecked. Each refusal is invalidRequestData with a
// message that names the member.

#include <string>
#include <string_view>
#include <vector>

#include "lampwick/StorageRecords.h"

namespace LampwickLib::Api {

// A language tag: 1 to 35 ASCII letters, digits and "-". It becomes part of
// catalogue paths and of the rescue medium's start-up script.
bool IsLanguageTag(std::string_view text);
void CheckLanguageTag(const std::string& member, const std::string& text);

// "X:" for a drive letter A-Z (either case) that the drive list reports as
// removable: the medium writer wipes the whole disk behind that letter.
// Returns the drive as "X:" with its letter upper-case.
std::string CheckTargetUsbDrive(const std::string& text, const std::vector<Model::StorageDrive>& drives);

// One line: CR, LF, tab and every other control character (C0, DEL, C1)
// and the Unicode line and paragraph separators become a blank.
std::string ToSingleLine(std::string_view text);

}  // namespace LampwickLib::Api
