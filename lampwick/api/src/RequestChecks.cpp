#include "lampwick/RequestChecks.h"

#include <algorithm>

#include "lampwick/ApiException.h"

namespace LampwickLib::Api {

namespace {

bool isAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Refusals of the rescue request's own checks carry their text alone.
[[noreturn]] void refuse(const char* text) { throw ApiException(Model::ErrorCode::InvalidRequestData, text); }

}  // namespace

bool IsLanguageTag(std::string_view text) {
  return !text.empty() && text.size() <= 35 && std::all_of(text.begin(), text.end(), [](char c) {
    return isAsciiLetter(c) || (c >= '0' && c <= '9') || c == '-';
  });
}

void CheckLanguageTag(const std::string& member, const std::string& text) {
  if (!IsLanguageTag(text))
    throw ApiException::InvalidRequestData(member + " must be a language tag (letters, digits and \"-\", at most 35 "
                                                    "characters).");
}

std::string CheckTargetUsbDrive(const std::string& text, const std::vector<Model::StorageDrive>& drives) {
  if (text.empty()) refuse("targetUsbDrive must be set");
  if (text.size() != 2 || text[1] != ':' || !isAsciiLetter(text[0]))
    refuse("targetUsbDrive must of the form \"X:\"");
  const std::string drive{upper(text[0]), ':'};
  const bool removable = std::any_of(drives.begin(), drives.end(), [&](const Model::StorageDrive& d) {
    const std::string root = d.RootPath.value_or(std::string());
    return d.DriveType == Model::StorageDriveType::Removable && root.size() >= 2 && upper(root[0]) == drive[0] &&
           root[1] == ':';
  });
  if (!removable) refuse("targetUsbDrive must name a removable drive");
  return drive;
}

std::string ToSingleLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    const auto third = i + 2 < text.size() ? static_cast<unsigned char>(text[i + 2]) : 0;
    if (c < 0x20 || c == 0x7F) {
      out += ' ';
    } else if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {  // C1 controls, NEL among them
      out += ' ';
      ++i;
    } else if (c == 0xE2 && next == 0x80 && (third == 0xA8 || third == 0xA9)) {  // U+2028, U+2029
      out += ' ';
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace LampwickLib::Api
