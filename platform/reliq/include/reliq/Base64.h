#pragma once
// Base64 with the alphabet A-Z a-z 0-9 "+" "_" and "=" padding. Its text
// never holds "-" or "/", so it can stand inside identifiers that "-"
// separates and inside file names. Wire protocols that need standard
// Base64 use basq's encoder instead.

#include <cstddef>

#include "basq/Buffer.h"
#include "basq/String.h"

namespace reliq {

// insertLineBreaks: a line feed after every 76 characters.
// omitPadding: no trailing "=".
basq::String base64Encode(const void* data, size_t n, bool insertLineBreaks = false, bool omitPadding = false);

// Inverts base64Encode with any options: line breaks and other white space
// are skipped, padding may be absent. Any other character outside the
// alphabet, or a length no encoding makes, throws basq::CParseError; the
// output then holds nothing.
void base64Decode(const basq::String& text, basq::TBuffer<unsigned char>& out);
void base64Decode(const basq::String& text, basq::TCryptBuffer<unsigned char>& out);

}  // namespace reliq
