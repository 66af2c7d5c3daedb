#pragma once
// The API program's entry: one executable in four modes chosen by its
// command line: the server (the normal case), the launcher that starts the
// server as a process of its own and passes its URL on (--launch), the
// quitter that asks a running user interface to close (--quit), and the
// elevated administrator helper (--admin-helper). Diagnostics go to
// standard error; standard output carries the URL (without a URL file),
// the quit result and one empty line at the end. Exit codes: 0 done, 1
// conflicting options, 10 unexpected error, 11 administrator rights
// missing, 12 elevation declined.

#include <optional>
#include <ostream>
#include <string>

#include "lampwick/ModelEnums.h"

namespace Lampwick::Main {

using UiGoTarget = LampwickLib::Model::UiGoTarget;

struct CommandLineOptions {
  bool Launch = false;
  std::optional<std::string> LangId;
  std::optional<std::string> UrlFile;
  bool AdminHelper = false;
  int Port = 0;
  bool EnableExternalConnect = false;
  int SleepMillis = 0;
  std::optional<std::string> ExitCodeFile;
  int ParentProcessId = 0;
  std::optional<std::string> OverrideServerKey;
  bool InternalService = false;
  std::optional<std::string> LogFileSuffix;
  std::optional<std::string> IpcServerSuffix;
  bool Quit = false;
  bool PretendAdmin = false;
  int AdminHelperStartTimeout = 0;
  std::optional<std::string> ProductVersion;
  std::optional<std::string> GoTarget;

  bool operator==(const CommandLineOptions&) const = default;
  // "Launch = False, LangId = , ..." in member order; the server key is
  // masked.
  std::string DebugText() const;
};

class Program {
 public:
  // Whether this build takes the development options.
  static const bool kDevelopmentBuild;

  static int Main(int argc, char** argv);
  static int MainImpl(const CommandLineOptions& options);
  static int InnerMainImpl(const CommandLineOptions& options);
  // The refusal of a development option in a build without them, or none.
  static std::optional<std::string> RefuseDevelopmentOptions(const CommandLineOptions& options,
                                                             bool developmentBuild);
  static bool IsRunningAsAdmin(bool pretendAdmin);
  static void WriteUrl(const std::optional<std::string>& urlFile, const std::string& url);
  // "normal" or "backupAndShutdown"; anything else throws.
  static UiGoTarget ParseUiGoTarget(const std::string& wireString);
  // A random (version 4) UUID, 36 lower-case characters.
  static std::string NewServerKey();

 private:
  static int StartServerProcess(const CommandLineOptions& options);
  static int Serve(const CommandLineOptions& options, UiGoTarget goTarget);
};

}  // namespace Lampwick::Main
