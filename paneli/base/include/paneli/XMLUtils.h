#pragma once
// Reading and writing wxWidgets XML documents from basq text.
//
// XML handed to and from wxWidgets is always UTF-8. Loaders throw
// basq::CError("wxXMLDocument::Load failed") when the text does not parse;
// the saver throws basq::CError("wxXMLDocument::Save failed") or one that
// names a character XML cannot carry. The loaders
// read with loadXMLDocument (XMLLoader.h), which logs parse errors to
// wxWidgets' active log target as wx's own loader does.

#include <wx/xml/xml.h>

#include <optional>
#include <string>

#include "basq/String.h"

namespace paneli {

// The first direct child element of that exact (case-sensitive) name, or
// null; null for a null parent.
wxXmlNode* findXMLChildElement(wxXmlNode* parent, const basq::String& name);

// The text of that child; the default only when there is no such child (an
// empty child gives empty text).
basq::String getXMLChildElementContent(wxXmlNode* parent, const basq::String& name,
                                       const basq::String& defaultValue);

// Whether the text parses as an XML document; never throws for bad XML.
bool isValidXMLData(const basq::String& text);

void loadXMLDocumentFromString(wxXmlDocument& doc, basq::String text);
void loadXMLDocumentFromUTF8Data(wxXmlDocument& doc, const void* data, int count);

// For text an older writer stored with every UTF-8 byte widened to one
// character: the low byte of each character is taken back as a UTF-8 byte.
// Correct text is only valid input when it is pure ASCII.
void loadXMLDocumentFromBuggyWCharedUTF8String(wxXmlDocument& doc, basq::String text);

// XML 1.0 carries every character but the control characters other than
// tab, line feed and carriage return, the surrogates, U+FFFE and U+FFFF;
// not even as a reference.
bool isXMLCharacter(char32_t c);
// The first character of the text XML cannot carry, or none.
std::optional<char32_t> findCharacterXMLCannotCarry(const wxString& text);
// Replaces each such character of names, contents and attributes of the
// node and all below it with U+FFFD, for writers of texts that only
// describe (what a disk calls its volume) and need not read back exactly.
void replaceCharactersXMLCannotCarry(wxXmlNode* node);

// The document with its XML declaration, nested elements indented by two,
// in UTF-8, in time linear in its size. A document holding a character XML
// cannot carry is refused (basq::CError naming it): its bytes would load
// nowhere, so nothing is written.
std::string saveXMLDocumentToUTF8(const wxXmlDocument& doc);
// The same bytes by wx's own saver alone (no check of characters), which
// the one above writes without its conversions: for comparing the two.
std::string saveXMLDocumentWithWXToUTF8(const wxXmlDocument& doc);
basq::String saveXMLDocumentToString(const wxXmlDocument& doc);

}  // namespace paneli
