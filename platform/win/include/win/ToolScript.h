#pragma once
// What the simulated machine's tools answer, scripted per test, and what
// they were asked: for a tool T, $WINSIM_ROOT/T/control.ini holds sections
// named after the tool's operations, whose keys apply to every call or,
// as "key.N", to the N-th call of that section (counted from 1 across
// processes, in T/counts.ini under a lock); T/calls.log gets one line per
// call, "section<TAB>arguments". Values take \n, \r, \t and \\ escapes.

#include <optional>
#include <string>

namespace win {

class CToolScript {
 public:
  explicit CToolScript(const std::string& tool);

  // Logs the call and returns its number within the section.
  int recordCall(const std::string& section, const std::string& arguments);
  // "key.N" of the section, else "key"; none when neither is set.
  std::optional<std::string> value(const std::string& section, const std::string& key, int call) const;
  std::string value(const std::string& section, const std::string& key, int call, const std::string& fallback) const;
  const std::string& folder() const { return m_folder; }

 private:
  std::string m_folder;
};

std::string unescapeScriptValue(const std::string& value);

}  // namespace win
