// INI texts: the base library's document (account and power files) with
// its round trip, and the machine stand-in's files.

#include <cstdlib>

#include "../FuzzSupport.h"
#include "basq/INIContent.h"
#include "win/Ini.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  strxfuzz::tolerate([&] {
    basq::P<basq::CINIContent> ini = basq::CINIContent::parse(basq::String::fromUTF8(bytes));
    // Whatever was read is written so that it reads back the same.
    basq::P<basq::CINIContent> again = basq::CINIContent::parse(ini->toString());
    for (const auto& section : ini->getSections())
      for (const auto& e : section.entries)
        if (again->getValue(section.name, e.key) != ini->getValue(section.name, e.key)) std::abort();
  });
  strxfuzz::tolerate([&] {
    win::CIniFile f = win::CIniFile::parse(bytes);
    win::CIniFile::parse(f.toText());
    f.getInt("drives", "C", 0);
    f.getBool("power", "enabled", false);
  });
  return 0;
}

extern "C" void StrxFuzzSeeds(strxfuzz::SeedPut put) {
  basq::P<basq::CINIContent> ini(new basq::CINIContent);
  ini->setValue("", "top", "1");
  ini->setValue("accounts", "alice", "\"quoted\"");
  ini->setValue("accounts", "bob", " blanks ");
  ini->setValue("power", "enabled", "0");
  const std::string text = ini->toString().toUTF8();
  put("ours-basq", text.data(), text.size());
  win::CIniFile f;
  f.set("drives", "C", "/");
  f.set("drives", "D", "/mnt/data");
  const std::string w = f.toText();
  put("ours-win", w.data(), w.size());
}
