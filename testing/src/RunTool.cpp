/*
 * Finds out which outside programs a shell command line would run and throws when one of them is
 * not listed or not installed. A small scanner splits the command into words and keeps those that
 * stand where a command name is expected; each name is then looked up in a list file, read once
 * per process, and after that in the folders of PATH. The scanner knows only part of the shell's
 * grammar, enough to tell names from arguments, keywords, builtins, assignments and redirections.
 */
#include "strxtest/RunTool.h"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>

namespace strxtest {

namespace {

const char* const kListFile = STRX_TEST_PROGRAMS_LIST;

const std::map<std::string, std::string>& listedPrograms() {
  static std::map<std::string, std::string> programs;
  static std::once_flag once;
  // If reading throws, the flag stays unset and the next call tries again.
  std::call_once(once, [] {
    std::istringstream in(readFile(kListFile));
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      std::string program, package;
      // Blank lines and lines whose first word starts with '#' are skipped. A line without a
      // second word keeps its program with an empty package, and a repeated program takes the
      // package of its last line.
      if (!(words >> program) || program[0] == '#') continue;
      words >> package;
      programs[program] = package;
    }
  });
  return programs;
}

bool onPath(const std::string& program) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  // Root's programs, also for a plain user whose PATH leaves them out.
  path += ":/usr/sbin:/sbin";
  std::istringstream folders(path);
  // Empty entries, as in "/bin::/usr/bin", are passed over rather than read as the current folder.
  for (std::string folder; std::getline(folders, folder, ':');)
    if (!folder.empty() && ::access((folder + "/" + program).c_str(), X_OK) == 0) return true;
  return false;
}

// Shell words after which the next word again names what runs.
bool isKeyword(const std::string& word) {
  static const std::set<std::string> keywords = {"!",  "{",    "}",    "do",    "done",  "elif", "else", "exec",
                                                 "fi", "if",   "then", "time",  "until", "while"};
  return keywords.count(word) != 0;
}

// Shell builtins, followed by their arguments ("for" and "case" by words).
bool isBuiltin(const std::string& word) {
  static const std::set<std::string> builtins = {
      ".",    ":",    "[",     "alias", "break",  "case",   "cd",    "command", "continue", "echo",
      "esac", "eval", "exit",  "export", "false", "for",    "kill",  "printf",  "pwd",      "read",
      "return", "set", "shift", "source", "test", "trap",   "true",  "type",    "ulimit",   "umask",
      "unset", "wait"};
  return builtins.count(word) != 0;
}

// The part before the first '=' must be a valid variable name: "LC_ALL=C" and "x=" pass, while
// "--color=no", "=a" and "1a=b" do not.
bool isAssignment(const std::string& word) {
  const size_t eq = word.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  for (size_t i = 0; i < eq; ++i)
    if (!(std::isalnum(static_cast<unsigned char>(word[i])) || word[i] == '_')) return false;
  return !std::isdigit(static_cast<unsigned char>(word[0]));
}

}  // namespace

// For "if ! grep -q x f; then LC_ALL=C sort f; fi" this gives grep and sort. Names come in order
// of appearance, repeats included.
std::vector<std::string> programsOf(const std::string& command) {
  std::vector<std::string> programs;
  bool atCommand = true;  // the next word names what runs
  size_t i = 0;
  const size_t n = command.size();
  while (i < n) {
    const char c = command[i];
    if (c == ' ' || c == '\t') {
      ++i;
      continue;
    }
    if (c == '|' || c == ';' || c == '&' || c == '(' || c == ')' || c == '\n' || c == '`') {
      // "2>&1" and ">&2" are redirections, not a second command.
      if (c == '&' && i > 0 && (command[i - 1] == '>' || command[i - 1] == '<')) {
        ++i;
        continue;
      }
      atCommand = true;
      ++i;
      continue;
    }
    // One word, its quotes removed.
    std::string word;
    bool redirection = false;
    while (i < n) {
      const char d = command[i];
      if (d == ' ' || d == '\t' || d == '\n' || d == '|' || d == ';' || d == '(' || d == ')' || d == '`') break;
      if (d == '&' && !(i > 0 && (command[i - 1] == '>' || command[i - 1] == '<'))) break;
      if (d == '>' || d == '<') redirection = true;
      if (d == '\'') {
        // An unclosed quote runs to the end of the command.
        const size_t end = command.find('\'', i + 1);
        word += command.substr(i + 1, (end == std::string::npos ? n : end) - i - 1);
        i = end == std::string::npos ? n : end + 1;
      } else if (d == '"') {
        size_t j = i + 1;
        for (; j < n && command[j] != '"'; ++j) {
          if (command[j] == '\\' && j + 1 < n) ++j;
          word += command[j];
        }
        // Without a closing quote this is n + 1, which still ends both loops.
        i = j + 1;
      } else if (d == '\\' && i + 1 < n) {
        word += command[i + 1];
        i += 2;
      } else {
        word += d;
        ++i;
      }
    }
    // Arguments are scanned in full as well, so that a ';' or '|' inside quotes does not start a
    // new command.
    if (!atCommand || word.empty()) continue;
    // A redirection or an assignment before the command leaves it to come.
    if (redirection || isAssignment(word)) continue;
    // A keyword leaves the next word in command position; any other word makes the rest arguments
    // until a separator.
    atCommand = isKeyword(word);
    // Names with a '/' are run by path, so neither the list nor PATH applies to them.
    if (!atCommand && !isBuiltin(word) && word.find('/') == std::string::npos) programs.push_back(word);
  }
  return programs;
}

// The list is checked first, so an unlisted program fails even on a machine that has it.
void requireTool(const std::string& program) {
  const auto& listed = listedPrograms();
  const auto it = listed.find(program);
  if (it == listed.end())
    throw std::runtime_error("the test runs '" + program + "', which " + kListFile +
                             " does not list: add it there with its Debian package");
  if (!onPath(program))
    throw std::runtime_error("the test needs '" + program + "' (Debian package " + it->second +
                             "), which is not installed: run scripts/install-deps.sh as root");
}

void requireProgramsOf(const std::string& command) {
  for (const std::string& p : programsOf(command)) requireTool(p);
}

}  // namespace strxtest
