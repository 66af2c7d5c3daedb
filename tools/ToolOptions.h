#pragma once
// The command line of every program: its arguments and options, each with
// what it does, and the help made from them, so that no option exists
// without its help. --help and -h print the help on stdout (exit 0); a
// wrong command line prints its reason, the usage and a pointer to --help
// on stderr (exit 2). Every program also takes --verbose: the internal
// detail of an error after its first line.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace strxtools {

// Ends the program with an exit code and nothing more to say (after the
// help, say).
struct CToolExit {
  int code;
};

// What the thread counts that default to the machine's CPUs count.
inline constexpr const char* kUsableCpusText =
    "Usable CPUs are those that the process's affinity mask allows (taskset, a container's cpuset), fewer where a "
    "cgroup CPU quota (cpu.max, cpu.cfs_quota_us) allows less, a fraction of a CPU counting as one.";

// Whether the user asked for the internal detail of errors (--verbose).
inline bool& verboseErrors() {
  static bool verbose = false;
  return verbose;
}

// Text broken into lines of at most width columns, each after indent
// spaces; a "\n" in the text starts a new line.
inline std::string wrapText(const std::string& text, size_t indent, size_t width = 79) {
  std::string out, line;
  const auto flush = [&] {
    out += std::string(indent, ' ') + line + "\n";
    line.clear();
  };
  size_t i = 0;
  while (i <= text.size()) {
    const size_t end = text.find_first_of(" \n", i);
    const std::string word = text.substr(i, end == std::string::npos ? std::string::npos : end - i);
    if (!word.empty()) {
      if (!line.empty() && indent + line.size() + 1 + word.size() > width) flush();
      line += (line.empty() ? "" : " ") + word;
    }
    if (end == std::string::npos) break;
    if (text[end] == '\n') flush();
    i = end + 1;
  }
  if (!line.empty()) flush();
  return out;
}

class CToolOptions {
 public:
  static constexpr size_t kAny = std::numeric_limits<size_t>::max();

  // summary: what the program does, in one sentence.
  CToolOptions(std::string program, std::string summary) : m_program(std::move(program)), m_summary(std::move(summary)) {
    flag("--verbose", "After an error's first line, its internal detail (codes, properties, causes).",
         [] { verboseErrors() = true; });
  }

  // A form of the command line, without the program's name.
  CToolOptions& usage(std::string line) {
    m_usages.push_back(std::move(line));
    return *this;
  }
  // An argument the usage names ("SOURCE"), and what it is.
  CToolOptions& argument(std::string name, std::string help) {
    m_arguments.push_back({std::move(name), std::move(help)});
    return *this;
  }
  // An option without a value.
  CToolOptions& flag(std::string name, std::string help, std::function<void()> set) {
    return add(Option{std::move(name), std::string(), std::move(help), std::string(), [set](const std::string&) { set(); }});
  }
  CToolOptions& flag(std::string name, std::string help, bool& target) {
    return flag(std::move(name), std::move(help), [&target] { target = true; });
  }
  // An option with a value ("--threads N"); defaultText is what holds
  // without it ("" when nothing needs saying).
  CToolOptions& option(std::string name, std::string valueName, std::string help, std::string defaultText,
                       std::function<void(const std::string&)> set) {
    return add(Option{std::move(name), std::move(valueName), std::move(help), std::move(defaultText), std::move(set)});
  }
  CToolOptions& option(std::string name, std::string valueName, std::string help, std::string defaultText,
                       std::string& target) {
    return option(std::move(name), std::move(valueName), std::move(help), std::move(defaultText),
                  [&target](const std::string& v) { target = v; });
  }
  // An option with a whole number; anything else is a usage error.
  template <typename Int>
  CToolOptions& number(std::string name, std::string valueName, std::string help, std::string defaultText,
                       Int& target, int64_t min = std::numeric_limits<int64_t>::min()) {
    const std::string shown = name;
    return option(std::move(name), std::move(valueName), std::move(help), std::move(defaultText),
                  [this, &target, shown, min](const std::string& v) {
                    size_t used = 0;
                    long long n = 0;
                    try {
                      n = std::stoll(v, &used);
                    } catch (const std::exception&) {
                      used = 0;
                    }
                    if (used == 0 || used != v.size() || n < min ||
                        n > static_cast<long long>(std::numeric_limits<Int>::max()) ||
                        n < static_cast<long long>(std::numeric_limits<Int>::min()))
                      usageError(shown + " takes a whole number" +
                                 (min > std::numeric_limits<int64_t>::min() ? " from " + std::to_string(min) : "") +
                                 ", not '" + v + "'");
                    target = static_cast<Int>(n);
                  });
  }
  // An environment variable the program reads, and what for.
  CToolOptions& environment(std::string name, std::string help) {
    m_environment.push_back({std::move(name), std::move(help)});
    return *this;
  }
  // A paragraph after the options.
  CToolOptions& text(std::string paragraph) {
    m_texts.push_back(std::move(paragraph));
    return *this;
  }
  CToolOptions& example(std::string line) {
    m_examples.push_back(std::move(line));
    return *this;
  }
  // The exit codes, when they are not the common four.
  CToolOptions& exitCodes(std::vector<std::pair<std::string, std::string>> codes) {
    m_exitCodes = std::move(codes);
    return *this;
  }
  // One more exit code after those given so far.
  CToolOptions& exitCode(std::string code, std::string meaning) {
    m_exitCodes.emplace_back(std::move(code), std::move(meaning));
    return *this;
  }

  // How many arguments a program takes (besides its options), and the
  // argv index they start at.
  struct CArgumentCounts {
    size_t min = 0;
    size_t max = kAny;
    int first = 1;
  };

  // The arguments from argv[first] on that are no option, in order; options
  // may stand among them, as "--name VALUE" or "--name=VALUE". A first
  // argument listed in stopAt is passed through with all after it unread
  // (a program's own inner command line).
  std::vector<std::string> parse(int argc, char** argv, CArgumentCounts counts) const {
    const int first = counts.first;
    const size_t minArguments = counts.min, maxArguments = counts.max;
    for (int i = first; i < argc; ++i) {
      const std::string a = argv[i];
      if (a == "--help" || a == "-h") {
        std::fputs(helpText().c_str(), stdout);
        std::fflush(stdout);
        throw CToolExit{0};
      }
    }
    std::vector<std::string> arguments;
    for (int i = first; i < argc; ++i) {
      const std::string a = argv[i];
      if (a == "--password" || a.rfind("--password=", 0) == 0)
        usageError("pass the storage password in STRX_PASSWORD, not on the command line (other users see it)");
      if (a.size() < 2 || a[0] != '-' || a == "-") {
        arguments.push_back(a);
        continue;
      }
      const size_t equals = a.find('=');
      const std::string name = a.substr(0, equals);
      const Option* option = find(name);
      if (!option) usageError("unknown argument '" + name + "'");
      if (option->valueName.empty()) {
        if (equals != std::string::npos) usageError(name + " takes no value");
        option->set(std::string());
      } else if (equals != std::string::npos) {
        option->set(a.substr(equals + 1));
      } else if (i + 1 < argc) {
        option->set(argv[++i]);
      } else {
        usageError(name + " needs its " + option->valueName);
      }
    }
    if (arguments.size() < minArguments) usageError("too few arguments");
    if (arguments.size() > maxArguments) usageError("unexpected argument '" + arguments[maxArguments] + "'");
    return arguments;
  }

  // Ends the program: the reason, the usage, and where to read more.
  [[noreturn]] void usageError(const std::string& reason) const {
    std::fprintf(stderr, "%s: %s\n%s%s --help for more\n", m_program.c_str(), reason.c_str(), usageLines().c_str(),
                 m_program.c_str());
    throw CToolExit{2};
  }

  std::string helpText() const {
    std::string out = usageLines() + "\n" + wrapText(m_summary, 0);
    if (!m_arguments.empty()) out += "\nArguments:\n" + table(m_arguments);
    // The program's own options first, --verbose (the first added) last.
    std::vector<std::pair<std::string, std::string>> options;
    for (size_t i = 1; i <= m_options.size(); ++i) {
      const Option& o = m_options[i % m_options.size()];
      options.push_back({o.name + (o.valueName.empty() ? "" : " " + o.valueName),
                         o.help + (o.defaultText.empty() ? "" : " (default: " + o.defaultText + ")")});
    }
    out += "\nOptions:\n" + table(options) + "  -h, --help\n" + wrapText("This help.", kColumn);
    for (const std::string& t : m_texts) out += "\n" + wrapText(t, 0);
    if (!m_environment.empty()) out += "\nEnvironment:\n" + table(m_environment);
    out += "\nExit codes:\n" + table(m_exitCodes);
    if (!m_examples.empty()) {
      out += "\nExamples:\n";
      for (const std::string& e : m_examples) out += "  " + e + "\n";
    }
    return out;
  }

 private:
  static constexpr size_t kColumn = 8;

  struct Option {
    std::string name, valueName, help, defaultText;
    std::function<void(const std::string&)> set;
  };

  CToolOptions& add(Option option) {
    // The help is made from the options: an option without one is a fault
    // of the program, found by its first run.
    if (option.help.empty() || option.name.rfind("--", 0) != 0 || find(option.name))
      throw std::logic_error("option " + option.name + " has no help, no \"--\" or a twin");
    m_options.push_back(std::move(option));
    return *this;
  }
  const Option* find(const std::string& name) const {
    for (const Option& o : m_options)
      if (o.name == name) return &o;
    return nullptr;
  }
  std::string usageLines() const {
    std::string out;
    for (size_t i = 0; i < m_usages.size(); ++i)
      out += (i == 0 ? "usage: " : "       ") + m_program + " " + m_usages[i] + "\n";
    return out;
  }
  // Each name with its text indented below it, or beside it when the name
  // is short.
  static std::string table(const std::vector<std::pair<std::string, std::string>>& rows) {
    std::string out;
    for (const auto& [name, help] : rows) {
      const std::string text = wrapText(help, kColumn);
      out += 2 + name.size() + 2 <= kColumn ? "  " + name + text.substr(2 + name.size()) : "  " + name + "\n" + text;
    }
    return out;
  }

  std::string m_program, m_summary;
  std::vector<std::string> m_usages, m_texts, m_examples;
  std::vector<std::pair<std::string, std::string>> m_arguments, m_environment;
  std::vector<std::pair<std::string, std::string>> m_exitCodes{
      {"0", "everything was done"},
      {"1", "refused or stopped: nothing or not all was done (the reason on stderr)"},
      {"2", "the command line was wrong"},
      {"3", "done, but some items failed (each named on stderr)"}};
  std::vector<Option> m_options;
};

}  // namespace strxtools
