#pragma once
// What the model's tests share: a record read and written again by its
// name, and Python's verdict on our texts.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lampwick/ApiSerializationContext.h"
#include "lampwick/ModelUtil.h"
#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"

namespace lwkmodeltest {

inline std::string readAndWrite(const std::string& record, const std::string& json,
                                const LampwickLib::Model::ModelJsonSerializerOptions& options = {}) {
  const auto* entry = LampwickLib::Api::ApiSerializationContext::FindRecord(record);
  if (!entry) throw std::runtime_error("no record " + record);
  return entry->ReadAndWrite(json, options);
}

// The written text, or the reader's message.
inline std::string readAndWriteOrMessage(const std::string& record, const std::string& json,
                                         const LampwickLib::Model::ModelJsonSerializerOptions& options = {}) {
  try {
    return readAndWrite(record, json, options);
  } catch (const LampwickLib::Model::ModelJsonException& e) {
    return e.what();
  }
}

// json_oracle.py over the lines (fields joined by tabs); its complaints, or
// "" when it has none.
inline std::string pythonVerdict(const std::string& mode, const std::vector<std::vector<std::string>>& lines) {
  strxtest::TempDir dir;
  std::string text;
  for (const auto& fields : lines) {
    for (size_t i = 0; i < fields.size(); ++i) text += (i ? "\t" : "") + fields[i];
    text += '\n';
  }
  strxtest::writeFile(dir / "lines", text);
  const auto result = strxtest::runTool("python3 model/tests/json_oracle.py " + mode + " " + strxtest::shellQuote(dir / "lines"));
  if (result.exitCode != 0 && result.out.empty()) return "json_oracle.py failed";
  return result.out;
}

}  // namespace lwkmodeltest
