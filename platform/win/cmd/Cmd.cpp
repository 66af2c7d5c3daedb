// cmd.exe of the simulated machine: the part of the Windows command
// interpreter that our programs and the simulated tools' scripts use.
//
//   cmd.exe /C <command line>     runs one line (cmd's /C quote rule)
//
// Lines: "@" hides a line, "rem" and "::" are comments, ":label" lines are
// skipped; "&", "&&" and "||" join commands; "^" escapes outside quotes.
// %NAME% expands (undefined names stay as written on a command line and
// vanish in a batch file, as in cmd), %% is % in a batch, %0..%9, %* and
// the modifiers ~ (unquote), ~f, ~d, ~p, ~n, ~x and their combinations
// (%~dp0) name the batch's arguments. Redirections ([n]> [n]>> < n>&m,
// "nul") apply left to right, so "2>&1 > f" leaves errors on the console.
// Internal commands: echo, set, call, chcp, exit, start, cd, rem. Anything
// else runs as a program of the simulated machine (CreateProcessW's
// rules, the current folder searched first), its exit code becoming
// ERRORLEVEL; an unknown one gives cmd's message and 9009.
//
// Batch lines are read in the current code page (437 until chcp changes
// it); echo writes in it too. WINSIM_CMD_TRACE names a host file to which
// every command run is appended (UTF-8, one line each), for tests.

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "WinText.h"
#include "win/CodePages.h"
#include "win/Ini.h"
#include "win/MachineRoot.h"
#include "win/ProcessApi.h"
#include "win/ServiceControl.h"

// Runs one command line, and any batch files it starts, inside a single interpreter object. main
// takes the text after /C and hands it to runLine, which expands variables, splits the result at
// the operators and passes each piece to runCommand. That takes out the redirections, applies them
// to the process's real descriptors, dispatches to an internal command or to external, and puts
// the descriptors back. A batch file feeds its lines into the same runLine, so variables,
// ERRORLEVEL, code page, echo state and current folder are shared by nested batches. "exit"
// travels as a thrown CExit through all these levels.
extern char** environ;

namespace {

using namespace win;
using std::u16string;

// Thrown by exitCommand and caught in runBatch or runCommandLine. wholeProcess is also true for
// "exit /b" outside a batch, since there is no batch to leave.
struct CExit {
  int code;
  bool wholeProcess;  // "exit" without /b
};

// Folds only A to Z, so other letters must match exactly. lower follows the same rule, which keeps
// the two ways of comparing names in step.
bool equalsNoCase(const u16string& a, const char16_t* b) {
  u16string bb(b);
  if (a.size() != bb.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = bb[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char16_t>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char16_t>(y + 32);
    if (x != y) return false;
  }
  return true;
}

u16string lower(u16string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char16_t>(c + 32);
  return s;
}

std::string u8(const u16string& s) { return utf16ToUTF8(s); }
u16string u16(const std::string& s) { return utf8ToUTF16(s); }

u16string trimLeft(const u16string& s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

u16string trimRight(u16string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

u16string unquote(const u16string& s) {
  // Only one outer pair goes. A word with an opening quote alone loses just that quote, and a lone
  // quote character becomes the empty string.
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
  if (!s.empty() && s.front() == '"') return s.substr(1);
  return s;
}

// The Windows path of a host path through the drive map.
u16string windowsPathOf(const std::string& host) {
  auto [letter, rest] = CDriveMap::current()->findDriveOfHostPath(host);
  // A host path under no mapped drive is returned as it stands, with its forward slashes.
  if (!letter) return u16(host);
  for (char& c : rest)
    if (c == '/') c = '\\';
  return u16(std::string(1, letter) + ":\\" + rest);
}

// What expand needs to resolve %0 to %9 and %*. A null CBatch pointer elsewhere means "on the
// command line", which also changes how undefined names and stray percent signs are treated.
struct CBatch {
  u16string path;  // Windows path as called
  std::vector<u16string> args;  // %1.. as written (quotes kept)
  u16string allArgs;            // %*
};

// One command after expansion: its text split off the operators.
struct CPiece {
  u16string text;
  u16string joiner;  // the operator before it: "", "&", "&&", "||"
};

class CInterpreter {
 public:
  // Takes the host environment as the starting variables. setVar drops empty values and merges
  // names that differ only in case, so with both "Path=a" and "PATH=b" the later entry supplies
  // the value and the first keeps its spelling.
  CInterpreter() {
    for (char** e = environ; *e; ++e) {
      std::string entry(*e);
      size_t eq = entry.find('=');
      if (eq == std::string::npos || eq == 0) continue;
      std::string name = entry.substr(0, eq);
      // spawn appends its own WINSIM_CMDLINE for each child, so an inherited one must not become a
      // variable or the child would get two.
      if (name == "WINSIM_CMDLINE") continue;
      setVar(u16(name), u16(entry.substr(eq + 1)));
    }
    if (const char* trace = std::getenv("WINSIM_CMD_TRACE")) m_trace = trace;
  }

  // Runs a line of the command line (/C): no batch context.
  int runCommandLine(const u16string& line) {
    try {
      runLine(line, nullptr);
    } catch (const CExit& e) {
      return e.code;
    }
    // The result is ERRORLEVEL, not the status of the last command. In "nosuch || echo x" the echo
    // succeeds but leaves ERRORLEVEL alone, so 9009 comes back.
    return m_errorLevel;
  }

 private:
  std::optional<u16string> getVar(const u16string& name) const {
    // ERRORLEVEL and CD are computed on demand, but a real variable of that name, made with "set",
    // hides the computed value.
    if (equalsNoCase(name, u"ERRORLEVEL") && !findVar(name)) return u16(std::to_string(m_errorLevel));
    if (equalsNoCase(name, u"CD") && !findVar(name)) return currentFolder();
    if (const auto* v = findVar(name)) return v->second;
    return std::nullopt;
  }
  // The pointer leads into m_vars, so it is good only until setVar next adds or erases an entry.
  const std::pair<u16string, u16string>* findVar(const u16string& name) const {
    for (const auto& v : m_vars)
      if (lower(v.first) == lower(name)) return &v;
    return nullptr;
  }
  void setVar(const u16string& name, const u16string& value) {
    for (auto it = m_vars.begin(); it != m_vars.end(); ++it)
      if (lower(it->first) == lower(name)) {
        // An empty value means "undefined": "set A=" removes A, and no entry with an empty value
        // is ever stored.
        if (value.empty())
          m_vars.erase(it);
        else
          it->second = value;
        return;
      }
    if (!value.empty()) m_vars.emplace_back(name, value);
  }

  u16string currentFolder() const {
    char buf[4096];
    return ::getcwd(buf, sizeof buf) ? windowsPathOf(buf) : u16string();
  }

  // Writes straight to the descriptor with no buffer, so text goes wherever the redirection in
  // force at that moment points. write may take only part of the bytes, hence the loop; on an
  // error the rest is dropped.
  void out(int fd, const u16string& text) {
    std::string bytes = WideCharToMultiByte(m_codePage, text);
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n <= 0) return;
      p += n;
      left -= static_cast<size_t>(n);
    }
  }

  void trace(const u16string& what) {
    if (m_trace.empty()) return;
    std::ofstream(m_trace, std::ios::app) << u8(what) << "\n";
  }

  // %...% and batch parameters.
  u16string expand(const u16string& line, const CBatch* batch) {
    // One pass from left to right. Replacements go to r and are not scanned again, so a percent
    // sign inside a value stays plain text.
    u16string r;
    for (size_t i = 0; i < line.size(); ++i) {
      char16_t c = line[i];
      if (c != '%') {
        r += c;
        continue;
      }
      if (batch && i + 1 < line.size() && line[i + 1] == '%') {
        r += '%';
        ++i;
        continue;
      }
      // Batch arguments are tried before variable names, and a number is one digit only: "%10" is
      // %1 followed by "0".
      if (batch && i + 1 < line.size()) {
        size_t j = i + 1;
        u16string mods;
        // Collects the modifier letters in lower case. In "%~dp0" mods becomes "dp" and j stops at
        // "0". If no digit follows the letters, nothing has been consumed and the text falls
        // through to the variable lookup below.
        if (line[j] == '~') {
          ++j;
          while (j < line.size() && std::u16string(u"fdpnxsatz").find(static_cast<char16_t>(line[j] | 0x20)) !=
                                        u16string::npos &&
                 !(line[j] >= '0' && line[j] <= '9'))
            mods += static_cast<char16_t>(line[j++] | 0x20);
        }
        if (j < line.size() && ((line[j] >= '0' && line[j] <= '9') || (line[j] == '*' && mods.empty()))) {
          u16string value = parameter(*batch, line[j]);
          // Quotes must go before the path is taken apart, or the closing quote would end up in
          // the extension. A bare "~" has empty mods, and modify then returns the unquoted value
          // as it is.
          if (line[i + 1] == '~') value = modify(unquote(value), mods);
          r += value;
          i = j;
          continue;
        }
      }
      size_t end = line.find('%', i + 1);
      // A percent sign with no partner stays on a command line and disappears in a batch.
      if (end == u16string::npos) {
        if (!batch) r += c;
        continue;
      }
      u16string name = line.substr(i + 1, end - i - 1);
      auto value = name.empty() ? std::nullopt : getVar(name);
      if (value)
        r += *value;
      else if (!batch)
        r += u"%" + name + u"%";
      else if (name.empty())
        r += u"";
      // Continues after the closing percent sign whether or not the name was found, so that sign
      // cannot open another name.
      i = end;
    }
    return r;
  }

  u16string parameter(const CBatch& batch, char16_t which) {
    if (which == '*') return batch.allArgs;
    int n = which - '0';
    if (n == 0) return batch.path;
    // Arguments beyond those given expand to nothing. args is zero-based, so %1 is args[0].
    return static_cast<size_t>(n) <= batch.args.size() ? batch.args[n - 1] : u16string();
  }

  u16string modify(const u16string& value, const u16string& mods) {
    if (mods.empty()) return value;
    u16string full = value;
    // A value with neither a drive nor a leading backslash is taken as relative to the current
    // folder; the file need not exist.
    if (!(full.size() >= 2 && full[1] == ':') && !(full.size() >= 1 && full[0] == '\\'))
      full = currentFolder() + u"\\" + full;
    size_t sep = full.find_last_of(u"\\/");
    u16string drive = full.size() >= 2 && full[1] == ':' ? full.substr(0, 2) : u16string();
    // The folder part keeps both its backslashes, so drive, folder and file can simply be joined.
    // For "C:\a\b.txt" sep is 4, the drive is "C:", the folder is the 3 characters "\a\" and the
    // file is "b.txt".
    u16string folder = sep == u16string::npos ? u16string() : full.substr(drive.size(), sep + 1 - drive.size());
    u16string file = sep == u16string::npos ? full : full.substr(sep + 1);
    size_t dot = file.rfind('.');
    u16string name = dot == u16string::npos ? file : file.substr(0, dot);
    u16string ext = dot == u16string::npos ? u16string() : file.substr(dot);
    // "f" wins over the other letters. The rest are added in the fixed order drive, folder, name,
    // extension, whatever order they were written in: "%~xn1" gives the same as "%~nx1".
    if (mods.find('f') != u16string::npos) return full;
    u16string r;
    if (mods.find('d') != u16string::npos) r += drive;
    if (mods.find('p') != u16string::npos) r += folder;
    if (mods.find('n') != u16string::npos) r += name;
    if (mods.find('x') != u16string::npos) r += ext;
    return r;
  }

  // Splits at & && || outside quotes; ^ escapes.
  std::vector<CPiece> splitOperators(const u16string& line) {
    std::vector<CPiece> pieces(1);
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
      char16_t c = line[i];
      if (c == '"') quoted = !quoted;
      if (!quoted && c == '^' && i + 1 < line.size()) {
        // The caret is kept with its character because takeRedirections still has to see it. If it
        // were removed here, "^>" would turn into a real redirection in the next step.
        pieces.back().text += u"^";
        pieces.back().text += line[++i];
        continue;
      }
      if (!quoted && (c == '&' || (c == '|' && i + 1 < line.size() && line[i + 1] == '|'))) {
        // "2>&1": the & of a handle redirection is no operator.
        if (c == '&' && i > 0 && line[i - 1] == '>') {
          pieces.back().text += c;
          continue;
        }
        u16string op(1, c);
        // A second identical character makes the double operator. A single "|" never gets here, as
        // the test above asks for two.
        if (i + 1 < line.size() && line[i + 1] == c) op += line[++i];
        pieces.push_back({u16string(), op});
        continue;
      }
      pieces.back().text += c;
    }
    return pieces;
  }

  // One redirection, waiting to be applied. fd is the descriptor to replace: 0 for "<" and 1 for
  // ">", unless a digit before the operator says otherwise.
  struct CRedirect {
    int fd;
    u16string target;  // a file, or "&N"
    bool append;
    bool input;
  };

  // Takes the redirections out of a command's text (^ escapes removed).
  u16string takeRedirections(const u16string& text, std::vector<CRedirect>& redirects) {
    u16string rest;
    bool quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
      char16_t c = text[i];
      if (c == '"') quoted = !quoted;
      if (!quoted && c == '^' && i + 1 < text.size()) {
        // The escaped character is copied without being looked at, so "^>" gives a plain ">" and
        // "^^" a plain "^". A quote escaped this way does not open a quoted stretch either.
        rest += text[++i];
        continue;
      }
      if (quoted || (c != '>' && c != '<')) {
        rest += c;
        continue;
      }
      CRedirect r{c == '<' ? 0 : 1, u16string(), false, c == '<'};
      // A handle number directly before the operator.
      if (!rest.empty() && rest.back() >= '0' && rest.back() <= '9' &&
          (rest.size() == 1 || rest[rest.size() - 2] == ' ' || rest[rest.size() - 2] == '\t')) {
        // The digit counts as a handle only when it stands alone. "tool 2>f" redirects handle 2
        // and drops the "2", while "tool2>f" keeps the name whole and redirects handle 1.
        r.fd = rest.back() - '0';
        rest.pop_back();
      }
      if (c == '>' && i + 1 < text.size() && text[i + 1] == '>') {
        r.append = true;
        ++i;
      }
      ++i;
      while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
      if (i < text.size() && text[i] == '&') {
        r.target = u"&";
        ++i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') r.target += text[i++];
        --i;
      } else {
        // Quotes let a file name hold blanks. They stay in target and are removed in
        // applyRedirections.
        bool q = false;
        while (i < text.size() && (q || (text[i] != ' ' && text[i] != '\t' && text[i] != '>' && text[i] != '<'))) {
          if (text[i] == '"') q = !q;
          r.target += text[i++];
        }
        // The scan stopped on the first character after the target. Stepping back lets the loop's
        // ++i land on it, so "a>f<g" still sees the "<".
        --i;
      }
      redirects.push_back(r);
    }
    return rest;
  }

  // Applies the redirections; false (with cmd's message) when a file cannot
  // be opened. saved receives the descriptors to restore.
  bool applyRedirections(const std::vector<CRedirect>& redirects, std::vector<std::pair<int, int>>& saved) {
    for (const auto& r : redirects) {
      int newFd = -1;
      if (!r.target.empty() && r.target[0] == '&') {
        int from = r.target.size() > 1 ? std::stoi(u8(r.target.substr(1))) : 1;
        // Copies the descriptor as it is now, with the earlier redirections already applied. In ">
        // f 2>&1" handle 1 is f by this time, so errors go to f as well.
        newFd = ::dup(from);
      } else {
        u16string target = unquote(r.target);
        std::string host = equalsNoCase(target, u"nul") ? "/dev/null" : hostOf(target);
        int flags = r.input ? O_RDONLY : (O_WRONLY | O_CREAT | (r.append ? O_APPEND : O_TRUNC));
        newFd = host.empty() ? -1 : ::open(host.c_str(), flags | O_CLOEXEC, 0666);
        if (newFd < 0) {
          out(2, errno == ENOENT || host.empty() ? u"The system cannot find the path specified.\r\n"
                                                 : u"Access is denied.\r\n");
          return false;
        }
      }
      if (newFd < 0) return false;
      // The old descriptor must be saved before dup2 replaces it. dup gives -1 if r.fd was closed,
      // and restoreRedirections then closes it again. Entries saved before a later redirection
      // fails are still undone, because runCommand restores in that case too.
      saved.emplace_back(r.fd, ::dup(r.fd));
      ::dup2(newFd, r.fd);
      ::close(newFd);
    }
    return true;
  }

  static void restoreRedirections(std::vector<std::pair<int, int>>& saved) {
    // Goes backwards because one handle may be redirected twice. With "> a > b" saved holds the
    // console and then a, and undoing them in reverse leaves the console in place.
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
      if (it->second >= 0) {
        ::dup2(it->second, it->first);
        ::close(it->second);
      } else {
        ::close(it->first);
      }
    }
    saved.clear();
  }

  // A Windows path, relative ones from the current folder.
  std::string hostOf(const u16string& windowsPath) {
    u16string p = windowsPath;
    // Paths with a drive or a leading slash go through the drive map. The others are joined to the
    // process's own working folder, which cd changes.
    bool absolute = (p.size() >= 2 && p[1] == ':') || (!p.empty() && (p[0] == '\\' || p[0] == '/'));
    if (!absolute) {
      char buf[4096];
      if (!::getcwd(buf, sizeof buf)) return std::string();
      std::string rel = u8(p);
      for (char& c : rel)
        if (c == '\\') c = '/';
      return std::string(buf) + "/" + rel;
    }
    return hostPathOfWindowsPath(u8(p));
  }

  void runLine(const u16string& raw, CBatch* batch) {
    u16string line = trimLeft(raw);
    // Batch files are cut at "\n" only, so the "\r" of a Windows line ending is still here and
    // would end up in the last argument.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    bool hidden = false;
    while (!line.empty() && line[0] == '@') {
      hidden = true;
      line = trimLeft(line.substr(1));
    }
    // Labels and "::" lines are dropped before expansion, so their text is neither expanded nor
    // split.
    if (line.empty() || line[0] == ':') return;
    if (batch && m_echo && !hidden) out(1, u"\r\n" + currentFolder() + u">" + line + u"\r\n");
    // The whole line is expanded before it is split and before any part runs. An "&" inside a
    // value therefore acts as an operator, and in "tool & echo %ERRORLEVEL%" the echo shows the
    // value from before tool ran.
    line = expand(line, batch);
    bool last = true;
    for (const CPiece& piece : splitOperators(line)) {
      // A skipped piece leaves last unchanged. In "a && b || c" with a failing, b is skipped, last
      // is still false, and c runs.
      if (piece.joiner == u"&&" && !last) continue;
      if (piece.joiner == u"||" && last) continue;
      last = runCommand(piece.text, batch) == 0;
    }
  }

  // One command with its redirections; the command's status (0 ok).
  int runCommand(const u16string& text, CBatch* batch) {
    std::vector<CRedirect> redirects;
    // Only leading blanks are cut for good; trailing ones are kept because "echo" prints them.
    u16string command = trimLeft(takeRedirections(text, redirects));
    u16string trimmed = trimRight(command);
    if (trimmed.empty() && redirects.empty()) return 0;
    std::vector<std::pair<int, int>> saved;
    if (!applyRedirections(redirects, saved)) {
      restoreRedirections(saved);
      m_errorLevel = 1;
      return 1;
    }
    int status = 0;
    try {
      status = dispatch(command, batch);
    } catch (...) {
      // "exit" leaves as an exception, and the descriptors must be put back on that path too,
      // since an enclosing batch may catch it and go on writing.
      restoreRedirections(saved);
      throw;
    }
    restoreRedirections(saved);
    return status;
  }

  // The command word and the text after it (its first delimiter kept).
  static void splitWord(const u16string& command, u16string& word, u16string& rest) {
    size_t i = 0;
    bool quoted = false;
    while (i < command.size()) {
      char16_t c = command[i];
      if (c == '"') quoted = !quoted;
      // ".", "(" and ":" end the word only straight after "echo", so "echo.text" is split while
      // "tool.exe" stays whole.
      if (!quoted && (c == ' ' || c == '\t' || c == '=' || c == ',' || c == ';' ||
                      ((c == '.' || c == '(' || c == ':') && i > 0 && equalsNoCase(command.substr(0, i), u"echo"))))
        break;
      ++i;
    }
    word = command.substr(0, i);
    rest = command.substr(i);
  }

  // Returns 0 for success, which drives && and ||. Internal commands that succeed mostly leave
  // ERRORLEVEL as it was; failures set it themselves.
  int dispatch(const u16string& command, CBatch* batch) {
    u16string word, rest;
    splitWord(command, word, rest);
    trace(command);
    if (equalsNoCase(word, u"rem") || word.rfind(u"::", 0) == 0) return 0;
    if (equalsNoCase(word, u"echo")) return echo(rest);
    if (equalsNoCase(word, u"set")) return set(rest);
    if (equalsNoCase(word, u"chcp")) return chcp(rest);
    if (equalsNoCase(word, u"exit")) return exitCommand(rest, batch);
    if (equalsNoCase(word, u"call")) return call(trimLeft(rest), batch);
    if (equalsNoCase(word, u"start")) return start(trimLeft(rest));
    if (equalsNoCase(word, u"cd") || equalsNoCase(word, u"chdir")) return cd(trimRight(trimLeft(rest)));
    // Gets the whole command, not word and rest, because external ends the program name at blanks
    // only.
    return external(command, false);
  }

  int echo(const u16string& rest) {
    if (rest.empty() || trimRight(rest).empty()) {
      out(1, m_echo ? u"ECHO is on.\r\n" : u"ECHO is off.\r\n");
      return 0;
    }
    // Exactly one delimiter goes, so further blanks are printed. "echo." leaves an empty text and
    // prints a blank line.
    u16string text = rest.substr(1);
    // Only a blank delimiter allows the on/off switch: "echo off" turns echoing off, while
    // "echo.off" prints "off".
    if (rest[0] == ' ' || rest[0] == '\t') {
      u16string word = trimRight(text);
      if (equalsNoCase(word, u"off") || equalsNoCase(word, u"on")) {
        m_echo = equalsNoCase(word, u"on");
        return 0;
      }
    }
    out(1, text + u"\r\n");
    return 0;
  }

  int set(const u16string& rest) {
    u16string body = trimLeft(rest);
    if (trimRight(body).empty()) {
      for (const auto& [k, v] : m_vars) out(1, k + u"=" + v + u"\r\n");
      return 0;
    }
    if (body[0] == '"') {
      size_t close = body.rfind('"');
      // Takes what lies between the first and the last quote, so in set "A=b c" the quotes are not
      // part of the value. With no closing quote, everything after the first one is used.
      body = body.substr(1, close == 0 ? u16string::npos : close - 1);
    }
    size_t eq = body.find('=');
    // Without a name and "=", the text is a prefix to list: "set PA" shows every variable whose
    // name starts with PA, in any case.
    if (eq == u16string::npos || eq == 0) {
      u16string name = trimRight(body);
      bool any = false;
      for (const auto& [k, v] : m_vars)
        if (lower(k).rfind(lower(name), 0) == 0) {
          out(1, k + u"=" + v + u"\r\n");
          any = true;
        }
      if (!any) out(2, u"Environment variable " + name + u" not defined\r\n");
      return any ? 0 : (m_errorLevel = 1);
    }
    setVar(body.substr(0, eq), body.substr(eq + 1));
    return 0;
  }

  int chcp(const u16string& rest) {
    u16string arg = trimRight(trimLeft(rest));
    if (arg.empty()) {
      out(1, u"Active code page: " + u16(std::to_string(m_codePage)) + u"\r\n");
      return 0;
    }
    unsigned page = 0;
    try {
      page = static_cast<unsigned>(std::stoul(u8(arg)));
    } catch (...) {
    }
    // Text that is not a number leaves page at 0 and fails here along with unknown pages, and the
    // current page stays.
    if (!page || !IsValidCodePage(page)) {
      out(2, u"Invalid code page\r\n");
      return m_errorLevel = 1;
    }
    // Set before the reply, so the reply is already written in the new page, as are later output
    // and the reading of the batch's next lines.
    m_codePage = page;
    out(1, u"Active code page: " + arg + u"\r\n");
    return 0;
  }

  int exitCommand(const u16string& rest, CBatch* batch) {
    u16string args = trimRight(trimLeft(rest));
    bool b = false;
    if (args.size() >= 2 && equalsNoCase(args.substr(0, 2), u"/b")) {
      b = true;
      args = trimLeft(args.substr(2));
    }
    // Without a number, "exit" passes on the current ERRORLEVEL; text that is not a number gives
    // 0.
    int code = m_errorLevel;
    if (!args.empty()) {
      try {
        code = std::stoi(u8(args));
      } catch (...) {
        code = 0;
      }
    }
    m_errorLevel = code;
    throw CExit{code, !(b && batch)};
  }

  int cd(const u16string& arg) {
    if (arg.empty()) {
      out(1, currentFolder() + u"\r\n");
      return 0;
    }
    u16string target = unquote(arg);
    if (target.size() >= 2 && equalsNoCase(target.substr(0, 2), u"/d")) target = unquote(trimLeft(target.substr(2)));
    std::string host = hostOf(target);
    // Changes the working folder of this process, which currentFolder and hostOf read and which
    // started programs inherit.
    if (host.empty() || ::chdir(host.c_str()) != 0) {
      out(2, u"The system cannot find the path specified.\r\n");
      return m_errorLevel = 1;
    }
    return 0;
  }

  static bool isBatchName(const u16string& name) {
    u16string l = lower(name);
    return l.size() > 4 && (l.compare(l.size() - 4, 4, u".bat") == 0 || l.compare(l.size() - 4, 4, u".cmd") == 0);
  }

  // The program file of a command word: the current folder first, then
  // CreateProcessW's search with cmd's extensions.
  std::string findProgram(const u16string& word, u16string& windowsPath) {
    u16string name = unquote(word);
    const char* pathVar = std::getenv("PATH");
    // The interpreter's own PATH comes first, so a "set PATH=..." earlier in the script affects
    // the search.
    std::string path = getVar(u"PATH") ? u8(*getVar(u"PATH")) : (pathVar ? pathVar : "");
    std::vector<u16string> names{name};
    size_t sep = name.find_last_of(u"\\/:");
    size_t dot = name.rfind('.');
    // Extensions are added only when the last path part has no dot. In "v1.2\tool" the dot lies
    // before the separator, so "tool.com", "tool.exe" and so on are tried in that folder.
    if (dot == u16string::npos || (sep != u16string::npos && dot < sep))
      for (const char16_t* ext : {u".com", u".exe", u".bat", u".cmd"}) names.push_back(name + ext);
    for (const auto& n : names) {
      std::string host = hostOf(n);
      struct stat st {};
      if (!host.empty() && ::stat(host.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        windowsPath = (n.size() >= 2 && n[1] == ':') || (!n.empty() && n[0] == '\\') ? n : currentFolder() + u"\\" + n;
        return host;
      }
      // A word with a folder or drive names one place, so the PATH is not searched for it.
      if (sep != u16string::npos) continue;
      std::string found = findWindowsProgram(u8(n), path);
      if (!found.empty()) {
        windowsPath = windowsPathOf(found);
        return found;
      }
    }
    return std::string();
  }

  int call(const u16string& rest, CBatch*) {
    if (rest.empty()) return 0;
    return external(rest, true);
  }

  // A program or batch file with its arguments.
  int external(const u16string& command, bool called) {
    u16string word, rest;
    size_t i = 0;
    bool quoted = false;
    while (i < command.size() && (quoted || (command[i] != ' ' && command[i] != '\t'))) {
      if (command[i] == '"') quoted = !quoted;
      ++i;
    }
    word = command.substr(0, i);
    rest = command.substr(i);
    u16string windowsPath;
    std::string host = findProgram(word, windowsPath);
    if (host.empty()) {
      out(2, u"'" + unquote(word) + u"' is not recognized as an internal or external command,\r\n"
                                    u"operable program or batch file.\r\n");
      return m_errorLevel = 9009;
    }
    // A batch runs inside this interpreter, not as a child, so its "set", "cd" and "chcp" stay in
    // effect after it ends.
    if (isBatchName(windowsPath)) return runBatch(host, windowsPath, trimRight(rest), called);
    return m_errorLevel = spawn(host, trimLeft(command), true);
  }

  // Starts a host program with a Windows command line; the exit code when
  // waiting, else 0.
  int spawn(const std::string& host, const u16string& commandLine, bool wait) {
    CHostProgram program = hostProgramOf(host);
    if (program.program.empty() || ::access(program.program.c_str(), X_OK) != 0) {
      out(2, u"This version of " + u16(host) + u" is not compatible with the version of Windows you're running.\r\n");
      return 216;
    }
    std::vector<std::string> args;
    for (const auto& a : splitWindowsCommandLine(u8(commandLine))) args.push_back(a);
    if (args.empty()) args.push_back(host);
    // The leading arguments go directly after the program name. The insert needs at least one
    // element, which the line above it ensures.
    args.insert(args.begin() + 1, program.leadingArgs.begin(), program.leadingArgs.end());
    std::vector<char*> argv;
    // argv and envp hold pointers into args and envs, so neither vector may change from here until
    // posix_spawn returns.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envs;
    // The child gets the interpreter's variables, not the host environment of this process, so
    // changes made by "set" reach it.
    for (const auto& [k, v] : m_vars) envs.push_back(u8(k) + "=" + u8(v));
    // Passes the command line on unsplit as well, since the original quoting cannot be recovered
    // from argv.
    envs.push_back("WINSIM_CMDLINE=" + u8(commandLine));
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    // No file actions are needed: the child inherits descriptors 0 to 2 as runCommand has already
    // redirected them.
    if (::posix_spawn(&pid, program.program.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) {
      out(2, u"The system cannot execute the specified program.\r\n");
      return 9009;
    }
    if (!wait) return 0;
    int status = 0;
    // A signal can interrupt the wait before the child ends, so it is repeated on EINTR.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return static_cast<int>(exitCodeOfChild(pid, status));
  }

  int start(const u16string& rest) {
    u16string r = rest;
    bool wait = false;
    // A first quoted word is the window title.
    if (!r.empty() && r[0] == '"') {
      size_t close = r.find('"', 1);
      r = trimLeft(close == u16string::npos ? u16string() : r.substr(close + 1));
    }
    // Consumes the switches before the program name. One that is not handled below is skipped as a
    // single word.
    while (!r.empty() && r[0] == '/') {
      u16string word, after;
      size_t sp = r.find_first_of(u" \t");
      word = r.substr(0, sp);
      after = sp == u16string::npos ? u16string() : trimLeft(r.substr(sp));
      if (equalsNoCase(word, u"/wait")) {
        wait = true;
      } else if (equalsNoCase(word, u"/machine") || equalsNoCase(word, u"/d")) {
        // These two switches have a value as a separate word. It must be taken here: in "/machine
        // x86 tool.exe" the "x86" would otherwise be started as the program.
        size_t sp2 = after.find_first_of(u" \t");
        u16string value = after.substr(0, sp2);
        trace(u"start " + word + u" " + value);
        after = sp2 == u16string::npos ? u16string() : trimLeft(after.substr(sp2));
      }
      r = after;
    }
    u16string word;
    size_t i = 0;
    bool quoted = false;
    while (i < r.size() && (quoted || (r[i] != ' ' && r[i] != '\t'))) {
      if (r[i] == '"') quoted = !quoted;
      ++i;
    }
    word = r.substr(0, i);
    u16string windowsPath;
    std::string host = findProgram(word, windowsPath);
    if (host.empty()) {
      out(2, u"The system cannot find the file " + unquote(word) + u".\r\n");
      return m_errorLevel = 9009;
    }
    int code = spawn(host, trimRight(r), wait);
    // Without /wait there is no exit code yet, so ERRORLEVEL keeps its value and the status is
    // that of the launch.
    if (wait) m_errorLevel = code;
    return code;
  }

  int runBatch(const std::string& host, const u16string& windowsPath, const u16string& args, bool called) {
    std::ifstream in(host, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    // The whole file is read before the first line runs, so changes a command makes to the batch
    // do not affect this run.
    const std::string bytes = ss.str();
    CBatch batch;
    batch.path = windowsPath;
    batch.allArgs = trimLeft(args);
    {
      // Commas, semicolons and equal signs separate arguments just like blanks, and empty ones are
      // dropped. For a,b "c d" the arguments are a, b and "c d" with its quotes, while %* keeps
      // the text as written.
      bool quoted = false;
      u16string arg;
      for (char16_t c : batch.allArgs) {
        if (c == '"') quoted = !quoted;
        if (!quoted && (c == ' ' || c == '\t' || c == ',' || c == ';' || c == '=')) {
          if (!arg.empty()) batch.args.push_back(arg);
          arg.clear();
          continue;
        }
        arg += c;
      }
      if (!arg.empty()) batch.args.push_back(arg);
    }
    size_t pos = 0;
    try {
      while (pos < bytes.size()) {
        size_t end = bytes.find('\n', pos);
        std::string raw = bytes.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? bytes.size() : end + 1;
        // Each line is read in the code page in force when cmd reaches it.
        runLine(MultiByteToWideChar(m_codePage, raw), &batch);
      }
    } catch (const CExit& e) {
      if (e.wholeProcess && !called) throw;
      if (e.wholeProcess) throw;
      // Only "exit /b" arrives here: it ends this batch alone, and its code becomes both
      // ERRORLEVEL and the status the calling line sees. A plain "exit" was thrown on to
      // runCommandLine.
      return m_errorLevel = e.code;
    }
    return m_errorLevel;
  }

  // Kept in order of first definition, which is the order "set" lists them in. Names are unique
  // apart from case, a rule that setVar keeps.
  std::vector<std::pair<u16string, u16string>> m_vars;
  int m_errorLevel = 0;
  unsigned m_codePage = 437;
  // Shared by nested batches, so "echo off" in a called batch still holds after it returns.
  bool m_echo = true;
  std::string m_trace;
};

// What follows /C, with cmd's quote rule: quotes stay when there are
// exactly two, no special character between them, blanks between them and
// the quoted text names a file; else a leading quote and the last quote go.
u16string commandAfterSwitch(const u16string& line, bool& found) {
  found = false;
  bool quoted = false;
  size_t i = 0;
  for (; i + 1 < line.size(); ++i) {
    // A slash inside quotes is not a switch, so a quoted path containing "/c" is passed over. /K
    // is accepted in the same way as /C.
    if (line[i] == '"') quoted = !quoted;
    if (!quoted && line[i] == '/' && (line[i + 1] == 'c' || line[i + 1] == 'C' || line[i + 1] == 'k' || line[i + 1] == 'K')) {
      found = true;
      break;
    }
  }
  if (!found) return u16string();
  u16string rest = trimLeft(line.substr(i + 2));
  bool sSwitch = false;
  // /S counts only when it stands before /C; after it, "/s" belongs to the command.
  for (size_t k = 0; k < i; ++k)
    if (line[k] == '/' && k + 1 < line.size() && (line[k + 1] == 's' || line[k + 1] == 'S')) sSwitch = true;
  if (rest.empty() || rest[0] != '"') return rest;
  size_t quotes = 0;
  for (char16_t c : rest) quotes += c == '"';
  size_t close = rest.find('"', 1);
  if (!sSwitch && quotes == 2 && close != u16string::npos) {
    u16string inner = rest.substr(1, close - 1);
    bool special = inner.find_first_of(u"&<>()@^|") != u16string::npos;
    bool blank = inner.find_first_of(u" \t") != u16string::npos;
    struct stat st {};
    std::string host = hostPathOfWindowsPath(u8(inner));
    // All conditions must hold, the existing file included, for the quotes to stay. "C:\My
    // Tools\run.exe" in quotes is then still one word for external.
    if (!special && blank && !host.empty() && ::stat(host.c_str(), &st) == 0) return rest;
  }
  // Removes the outer pair and keeps the inner ones: ""C:\a b\t.exe" "x y"" becomes "C:\a b\t.exe"
  // "x y". Text after the last quote is kept.
  size_t last = rest.rfind('"');
  return rest.substr(1, last - 1) + rest.substr(last + 1);
}

}  // namespace

int main(int argc, char** argv) {
  // The line is taken before WINSIM_CMDLINE is removed from the environment, and both happen
  // before the interpreter copies that environment.
  const u16string line = u16(ownWindowsCommandLine(argc, argv));
  ::unsetenv("WINSIM_CMDLINE");
  // Skip the program token.
  size_t i = 0;
  // Skipping the program's own name first keeps a "/c" inside its path from being taken for the
  // switch.
  if (!line.empty() && line[0] == '"') {
    size_t close = line.find('"', 1);
    i = close == u16string::npos ? line.size() : close + 1;
  } else {
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
  }
  bool found = false;
  u16string command = commandAfterSwitch(line.substr(i), found);
  if (!found) {
    std::fprintf(stderr, "winsim cmd.exe: only /C is supported\n");
    ExitProcess(1);
  }
  CInterpreter interpreter;
  ExitProcess(static_cast<uint32_t>(interpreter.runCommandLine(command)));
}
