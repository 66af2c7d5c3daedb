#pragma once
// A table of records read from texts and written back. Each case names a
// record class, the texts read into one record in turn (the first by the
// constructor, the rest by fromJson) and what it then writes:
//   "!text"    the read throws, with this text;
//   "+{...}"   the record's full default object with these keys changed;
//   otherwise  the compact text itself.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ModelTestSupport.h"

namespace hgwytest {

struct RecordCase {
  std::string record;
  std::vector<std::string> inputs;
  std::string expected;
};

struct RecordOps {
  std::function<std::string(const std::vector<std::string>&)> readAndWrite;
  std::function<nlohmann::json()> flaggedDefault;
};

using RecordTable = std::map<std::string, RecordOps>;

template <class R>
nlohmann::json flaggedDefault() {
  R record;
  record.setKnownToBeNotNull(true);
  return record.toJson();
}

template <class R>
std::string flaggedDefaultText() {
  return Ziza::toJsonText(flaggedDefault<R>());
}

template <class R>
std::pair<const std::string, RecordOps> entry(const std::string& name) {
  RecordOps ops;
  ops.readAndWrite = [](const std::vector<std::string>& inputs) {
    std::string written;
    const std::string error = errorText([&] {
      R record(inputs.at(0));
      for (std::size_t i = 1; i < inputs.size(); ++i) record.fromJson(inputs[i]);
      written = textOf(record);
    });
    return error == "(no error)" ? written : "!" + error;
  };
  ops.flaggedDefault = &flaggedDefault<R>;
  return {name, ops};
}

inline void checkCases(const RecordTable& table, const std::vector<RecordCase>& cases) {
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.record + " read from " + c.inputs.front());
    const auto ops = table.find(c.record);
    ASSERT_NE(ops, table.end()) << "no table entry for " << c.record;
    std::string expected = c.expected;
    if (expected.starts_with("+")) {
      nlohmann::json object = ops->second.flaggedDefault();
      const nlohmann::json changes = Ziza::parseJsonText(expected.substr(1));
      for (const auto& [key, value] : changes.items()) {
        ASSERT_TRUE(object.contains(key)) << key;
        object[key] = value;
      }
      expected = Ziza::toJsonText(object);
    }
    EXPECT_EQ(ops->second.readAndWrite(c.inputs), expected);
  }
}

}  // namespace hgwytest
