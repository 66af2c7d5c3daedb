#pragma once
// Windows code pages over iconv: 65001 is UTF-8, 1200 UTF-16LE, 20127
// ASCII, 28591 Latin-1, any other number N the iconv charset "CPN" (437,
// 850, 1252, ...). A code page iconv does not know is not valid.

#include <cstddef>
#include <string>
#include <string_view>

namespace win {

bool IsValidCodePage(unsigned codePage);

// Decodes the bytes; an invalid sequence becomes U+FFFD. A sequence cut
// off at the end is left undecoded when consumed is given (its byte count
// stops before it) and decoded as invalid otherwise. An invalid code page
// gives an empty text and consumes nothing.
std::u16string MultiByteToWideChar(unsigned codePage, std::string_view bytes, size_t* consumed = nullptr);

// Encodes the text; a character the code page cannot hold becomes "?", as
// Windows writes its default character. An invalid code page gives an
// empty text.
std::string WideCharToMultiByte(unsigned codePage, std::u16string_view text);

}  // namespace win
