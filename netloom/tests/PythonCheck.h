#pragma once
// Runs a python3 program with arguments and returns its output lines, each
// printed by the program as the hex of its UTF-8 bytes (so any text
// survives the trip).

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "basq/String.h"
#include "strxtest/RunTool.h"

namespace netloomtest {

inline std::vector<std::string> runPython(const std::string& program, const std::vector<std::string>& args) {
  std::string cmd = "python3 -c " + strxtest::shellQuote(program);
  for (const auto& a : args) {
    cmd += ' ';
    cmd += strxtest::shellQuote(a);
  }
  strxtest::ToolResult r = strxtest::runTool(cmd);
  EXPECT_EQ(r.exitCode, 0) << cmd;
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  std::string hex;
  while (std::getline(in, hex)) {
    std::vector<uint8_t> bytes = basq::hexDecode(basq::String(hex));
    lines.emplace_back(bytes.begin(), bytes.end());
  }
  return lines;
}

// The python helper that prints a text the way runPython reads it.
inline const char* pythonOut() { return "import sys\ndef out(s):\n    print(s.encode('utf-8', 'surrogatepass').hex())\n"; }

}  // namespace netloomtest
