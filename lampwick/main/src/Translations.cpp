/*
 * Turns gettext catalogues, PO text or MO binary, into maps from source text to translation and
 * hands them to the core at start-up and through a reload callback. A language id is checked, then
 * widened into a list of folders under `lang` that ends in English, and the first catalogue found
 * is parsed according to its extension. Both parsers gather raw bytes and convert them to UTF-8
 * only at the end, using the charset declared by the entry with the empty key. They keep the first
 * plural form, drop untranslated entries and throw std::runtime_error on malformed input, which
 * the loaders let through.
 */
#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "basq/Path.h"
#include "hgwy/ProcessInitializers.h"
#include "lampwick/FileUtil.h"
#include "lampwick/ServiceOperations.h"
#include "lampwick/Services.h"

namespace LampwickLib::Services {

namespace {

uint32_t readU32(const std::string& bytes, size_t at, bool bigEndian) {
  // Testing `at` first keeps the unsigned subtraction from wrapping when the position lies past
  // the end.
  if (at > bytes.size() || bytes.size() - at < 4) throw std::runtime_error("MO catalogue cut short");
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    // The most significant byte is taken first in either order: the bytes de 12 04 95 read as
    // little-endian start at index 3 and give 0x950412de.
    const auto b = static_cast<unsigned char>(bytes[at + static_cast<size_t>(bigEndian ? i : 3 - i)]);
    v = v << 8 | b;
  }
  return v;
}

std::string readMoString(const std::string& bytes, size_t tableAt, uint32_t index, bool bigEndian) {
  // A table entry is 8 bytes, the string's length and then its offset from the start of the file.
  const size_t entry = tableAt + static_cast<size_t>(index) * 8;
  const uint32_t length = readU32(bytes, entry, bigEndian), offset = readU32(bytes, entry + 4, bigEndian);
  // Compared by subtraction so that a huge offset plus length cannot overflow. An empty string
  // placed exactly at the end of the file still passes.
  if (offset > bytes.size() || bytes.size() - offset < length) throw std::runtime_error("MO string out of the file");
  return bytes.substr(offset, length);
}

std::string lower(std::string s) {
  // The parameter is unsigned char because std::tolower is undefined for the negative values a
  // plain char can hold for bytes from 0x80 up.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The character set a catalogue's header declares, lower-cased.
std::string headerCharset(const std::string& header) {
  const std::string text = lower(header);
  const size_t at = text.find("charset=");
  if (at == std::string::npos) return std::string();
  // The value starts 8 characters on, past "charset=", and ends at white space or a semicolon:
  // "text/plain; charset=UTF-8\n" gives "utf-8". With no such end the rest of the text is taken.
  const size_t end = text.find_first_of(" \t\r\n;", at + 8);
  return text.substr(at + 8, end == std::string::npos ? std::string::npos : end - at - 8);
}

std::string toUtf8(const std::string& bytes, const std::string& charset) {
  if (charset == "iso-8859-1" || charset == "latin1") return basq::String::fromCP(bytes, 28591).toUTF8();
  if (charset == "windows-1252" || charset == "cp1252") return basq::String::fromCP(bytes, 1252).toUTF8();
  // Anything else, an undeclared charset included, is read as UTF-8.
  return basq::String::fromUTF8(bytes).toUTF8();
}

}  // namespace

std::map<std::string, std::string> ReadMoCatalogue(const std::string& bytes) {
  constexpr size_t kMagicAt = 0;
  constexpr bool kLittleEndian = false;
  const uint32_t magicLe = readU32(bytes, kMagicAt, kLittleEndian);
  bool bigEndian;
  // The catalogue's magic number read in either byte order tells the file's.
  if (magicLe == 0x950412de)
    bigEndian = false;
  else if (magicLe == 0xde120495)
    bigEndian = true;
  else
    throw std::runtime_error("not an MO catalogue");
  const uint32_t count = readU32(bytes, 8, bigEndian);
  const size_t originals = readU32(bytes, 12, bigEndian), translations = readU32(bytes, 16, bigEndian);
  // Each entry takes 8 bytes in a table, so a count above an eighth of the file's size cannot be
  // true and is refused before the loop starts.
  if (count > bytes.size() / 8) throw std::runtime_error("MO catalogue cut short");
  // Held unconverted because the charset is known only once the entry with the empty key has been
  // met, wherever it stands.
  std::vector<std::pair<std::string, std::string>> entries;
  std::string charset;
  for (uint32_t i = 0; i < count; ++i) {
    // A plural entry holds its forms one after the other, NUL between:
    // the key is the singular, the translation the first form.
    std::string key = readMoString(bytes, originals, i, bigEndian);
    std::string translation = readMoString(bytes, translations, i, bigEndian);
    // Without a NUL, find gives npos and substr keeps the whole string.
    key = key.substr(0, key.find('\0'));
    translation = translation.substr(0, translation.find('\0'));
    if (key.empty()) {
      charset = headerCharset(translation);
      continue;
    }
    // An entry without a translation is left out, so a lookup finds nothing rather than an empty
    // text.
    if (!translation.empty()) entries.emplace_back(std::move(key), std::move(translation));
  }
  std::map<std::string, std::string> map;
  // Of keys that are equal after conversion the last one wins.
  for (auto& [key, translation] : entries) map[toUtf8(key, charset)] = toUtf8(translation, charset);
  return map;
}

namespace {

struct PoEntry {
  // An empty msgid is meaningful, as it marks the header, so whether a keyword was seen is kept in
  // the two flags and not read from the strings.
  std::string msgid, msgstr;
  bool hasId = false, hasStr = false;
};

// A quoted string of a PO line, with its escapes.
bool unquote(const std::string& text, std::string& out) {
  size_t b = text.find_first_not_of(" \t");
  size_t e = text.find_last_not_of(" \t\r");
  // `e <= b` refuses a lone quote, which would otherwise serve as both the opening and the closing
  // one.
  if (b == std::string::npos || text[b] != '"' || e <= b || text[e] != '"') return false;
  for (size_t i = b + 1; i < e; ++i) {
    char c = text[i];
    // A bare quote before the closing one is an error. On failure `out` may already hold part of
    // the text, so callers pass a fresh string.
    if (c == '"') return false;
    if (c != '\\') {
      out += c;
      continue;
    }
    // Reaching `e` here means the backslash escapes the last quote, which leaves the string
    // unclosed.
    if (++i >= e) return false;
    switch (text[i]) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'v': out += '\v'; break;
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      default: return false;
    }
  }
  return true;
}

}  // namespace

std::map<std::string, std::string> ReadPoCatalogue(const std::string& text) {
  std::map<std::string, std::string> map;
  std::vector<std::string> errors;
  PoEntry entry;
  std::string* target = nullptr;
  // Continuation lines of what no key or translation takes (a context, a
  // plural id, further plural forms).
  std::string ignored;
  std::string charset;
  // Ends the current entry: the header yields the charset, a translated entry goes into the map,
  // and others are dropped. Clearing `target` stops a stray continuation line from being added to
  // the next entry.
  auto flush = [&] {
    if (entry.hasId && entry.msgid.empty()) charset = headerCharset(entry.msgstr);
    if (entry.hasId && !entry.msgid.empty() && !entry.msgstr.empty()) map[entry.msgid] = entry.msgstr;
    entry = PoEntry();
    target = nullptr;
  };
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t start = line.find_first_not_of(" \t");
    // Blank and comment lines are passed over without ending the entry or its continuation.
    if (start == std::string::npos || line[start] == '#') continue;
    const std::string body = line.substr(start);
    auto keywordValue = [&](const std::string& keyword, std::string& into) {
      std::string value;
      if (!unquote(body.substr(keyword.size()), value)) {
        errors.push_back("line " + std::to_string(number) + ": invalid string: " + body);
        return;
      }
      // The text replaces what was there, and `target` then lets the following quoted lines append
      // to it.
      into = value;
      target = &into;
    };
    if (body[0] == '"') {
      std::string value;
      if (!target || !unquote(body, value))
        errors.push_back("line " + std::to_string(number) + ": unexpected string: " + body);
      else
        *target += value;
    } else if (body.rfind("msgctxt", 0) == 0 && (body.size() == 7 || body[7] == ' ' || body[7] == '\t')) {
      // A context stands before its msgid, so it opens a new entry and the one before must be
      // stored first.
      flush();
      keywordValue("msgctxt", ignored);  // the context is not part of the key
    } else if (body.rfind("msgid_plural", 0) == 0) {
      // Tested before msgid, whose shorter prefix would match this keyword too.
      keywordValue("msgid_plural", ignored);
    } else if (body.rfind("msgid", 0) == 0) {
      // Only a msgstr completes an entry, so a second msgid without one in between is reported
      // below instead of silently starting anew.
      if (entry.hasStr) flush();
      if (entry.hasId) errors.push_back("line " + std::to_string(number) + ": msgid without msgstr before it");
      entry.hasId = true;
      keywordValue("msgid", entry.msgid);
    } else if (body.rfind("msgstr", 0) == 0) {
      if (!entry.hasId) {
        errors.push_back("line " + std::to_string(number) + ": msgstr without msgid");
        continue;
      }
      size_t keywordEnd = 6;
      bool first = true;
      if (body.size() > 6 && body[6] == '[') {
        const size_t close = body.find(']');
        if (close == std::string::npos) {
          errors.push_back("line " + std::to_string(number) + ": invalid plural index: " + body);
          continue;
        }
        // For `msgstr[0] "x"` the bracket closes at 8, so one character from 7 on is compared.
        // Other indexes go to `ignored`.
        first = body.substr(7, close - 7) == "0";
        keywordEnd = close + 1;
      }
      entry.hasStr = true;
      keywordValue(body.substr(0, keywordEnd), first ? entry.msgstr : ignored);
    } else {
      errors.push_back("line " + std::to_string(number) + ": unknown keyword: " + body);
    }
  }
  // No keyword follows the last entry, so it has to be stored here.
  flush();
  // Errors are collected over the whole text, so one exception names all the bad lines. A
  // catalogue with any error yields no translations.
  if (!errors.empty()) {
    std::string joined;
    for (const auto& e : errors) joined += (joined.empty() ? "" : "\r\n") + e;
    throw std::runtime_error(joined);
  }
  std::map<std::string, std::string> converted;
  for (auto& [key, value] : map) converted[toUtf8(key, charset)] = toUtf8(value, charset);
  return converted;
}

bool TranslationLoader::IsValidLangId(const std::string& langId) {
  // Letters, digits and hyphens leave no way to write a dot or a separator: "en-US" passes,
  // "en_US" and "../x" do not. The test for 0x80 keeps the result for high bytes independent of
  // the C locale.
  return !langId.empty() && std::all_of(langId.begin(), langId.end(), [](unsigned char c) {
    return (c < 0x80 && std::isalnum(c)) || c == '-';
  });
}

std::string TranslationLoader::GetDefaultLocaleIdForLang(const std::string& lang) {
  static const std::map<std::string, std::string> table{{"ca", "ca-ES"}, {"cs", "cs-CZ"}, {"da", "da-DK"},
                                                        {"en", "en-US"}, {"ja", "ja-JP"}, {"ko", "ko-KR"},
                                                        {"nb", "nb-NO"}, {"zh", "zh-CN"}};
  if (lang.size() == 2)
    if (auto it = table.find(lang); it != table.end()) return it->second;
  std::string upper = lang;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  // Languages outside the table repeat their own code: "de" gives "de-DE".
  return lang + "-" + upper;
}

std::optional<std::string> TranslationLoader::FindLangFile(const std::string& folder, const std::string& langId,
                                                           const std::vector<std::string>& fileNames,
                                                           std::optional<std::string>& matchedLangId) {
  // Ordered from the closest match to the fallback: "de-AT" tries de-AT, de, de-DE, en and en-US,
  // looked up in folders with underscores such as de_AT.
  std::vector<std::string> candidates;
  if (!langId.empty()) {
    candidates.push_back(langId);
    const size_t dash = langId.find('-');
    const std::string first = langId.substr(0, dash);
    if (dash != std::string::npos) candidates.push_back(first);
    candidates.push_back(GetDefaultLocaleIdForLang(first));
  }
  candidates.insert(candidates.end(), {"en", "en-US"});
  for (const std::string& candidate : candidates) {
    std::string folderName = candidate;
    std::replace(folderName.begin(), folderName.end(), '-', '_');
    // The names are tried within one candidate before the next, so a .mo in the wanted language
    // comes before a .po in a fallback.
    for (const std::string& name : fileNames) {
      const std::filesystem::path path = std::filesystem::path(folder) / folderName / name;
      std::error_code ec;
      if (std::filesystem::exists(path, ec)) {
        matchedLangId = candidate;
        return path.string();
      }
    }
  }
  return std::nullopt;
}

std::map<std::string, std::string> TranslationLoader::LoadTranslations(const std::string& appDir,
                                                                       const std::string& langId,
                                                                       std::optional<std::string>& matchedLangId) {
  std::map<std::string, std::string> map;
  matchedLangId.reset();
  // The id names folders: nothing else may reach the path.
  if (!IsValidLangId(langId)) return map;
  const std::string folder = (std::filesystem::path(appDir) / "lang").string();
  bool first = true;
  // Each base name is searched separately, so the two catalogues may come from different
  // languages. Where both hold a key, the later catalogue's text replaces the earlier one's.
  for (const std::string base : {"hingeway", "rescueMedia"}) {
    std::optional<std::string> matched;
    const auto file = FindLangFile(folder, langId, {base + ".po", base + ".mo"}, matched);
    // Only the first catalogue decides the reported id, which stays empty if that one is not found
    // even when the second is.
    if (first) matchedLangId = matched;
    first = false;
    if (!file) continue;
    const std::string bytes = Lampwick::Main::FileUtil::ReadTextFile(*file);
    const std::string extension = lower(std::filesystem::path(*file).extension().string());
    for (auto& [key, value] : extension == ".mo" ? ReadMoCatalogue(bytes) : ReadPoCatalogue(bytes)) map[key] = value;
  }
  return map;
}

std::map<basq::String, basq::String> TranslationService::LoadTranslationsForCore(
    const std::optional<std::string>& langId) {
  std::map<basq::String, basq::String> map;
  // Without a language the map is empty and the app configuration is not touched.
  if (!langId) return map;
  const auto appDir = hgwy::AppConfigInitializer::ensureInitialized(basq::String())->getAppDir();
  std::optional<std::string> matched;
  for (const auto& [key, value] : TranslationLoader::LoadTranslations(basq::toHostPath(appDir), *langId, matched))
    map[basq::String(key)] = basq::String(value);
  return map;
}

void InitAll::InitAllServices(const std::optional<std::string>& langId) {
  XmlService::Init();
  JsonService::Init();
  hgwy::TranslationServiceInitializerForCS::initTranslations(TranslationService::LoadTranslationsForCore(langId));
  // The callback captures nothing, so it can outlive this call. It repeats the load above with the
  // id it is given.
  LampwickLib::Api::SetTranslationReloader([](const std::string& id) {
    hgwy::TranslationServiceInitializerForCS::initTranslations(TranslationService::LoadTranslationsForCore(id));
  });
}

}  // namespace LampwickLib::Services
