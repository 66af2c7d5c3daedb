#pragma once
// What the model's tests share: error texts as values, records as their
// compact text, and python3's canonical dump of a JSON text.

#include <exception>
#include <functional>
#include <string>

#include "hgwy/JsonText.h"
#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"

namespace hgwytest {

// The text of what f throws, or "(no error)".
inline std::string errorText(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

template <class R>
std::string textOf(const R& record) {
  return Ziza::toJsonText(record.toJson());
}

// json.dumps(json.loads(text), sort_keys=True, separators=(',',':'),
// ensure_ascii=False): what a text is, written canonically by another
// implementation.
inline std::string pythonCanonical(const std::string& text) {
  strxtest::TempDir dir;
  strxtest::writeFile(dir / "in.json", text);
  return strxtest::mustRunTool("python3 model/tests/canonical_json.py " + strxtest::shellQuote(dir / "in.json"));
}

}  // namespace hgwytest
