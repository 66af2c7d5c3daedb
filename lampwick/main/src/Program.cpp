#include "lampwick/Program.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <filesystem>
#include <thread>

#include "basq/SystemAccountManager.h"
#include "hgwy/ApiCore.h"
#include "lampwick/FileUtil.h"
#include "lampwick/HandleTable.h"
#include "lampwick/ModelUtil.h"
#include "lampwick/ProcessExitWatcher.h"
#include "lampwick/PeerCredentials.h"
#include "lampwick/RootHandler.h"
#include "lampwick/Server.h"
#include "lampwick/ServerStarter.h"
#include "lampwick/Services.h"
#include "lampwick/Util.h"

namespace Lampwick::Main {

#if LAMPWICK_DEV_OPTIONS
const bool Program::kDevelopmentBuild = true;
#else
const bool Program::kDevelopmentBuild = false;
#endif

namespace {

void writeStdout(const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(1, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

std::string fullText(const std::exception& e) { return Util::ExceptionTypeName(e) + ": " + e.what(); }

std::string text(const std::optional<std::string>& s) { return s ? *s : std::string(); }

}  // namespace

std::string CommandLineOptions::DebugText() const {
  auto b = [](bool v) { return std::string(v ? "True" : "False"); };
  return "Launch = " + b(Launch) + ", LangId = " + text(LangId) + ", UrlFile = " + text(UrlFile) +
         ", AdminHelper = " + b(AdminHelper) + ", Port = " + std::to_string(Port) +
         ", EnableExternalConnect = " + b(EnableExternalConnect) + ", SleepMillis = " + std::to_string(SleepMillis) +
         ", ExitCodeFile = " + text(ExitCodeFile) + ", ParentProcessId = " + std::to_string(ParentProcessId) +
         ", OverrideServerKey = " + (OverrideServerKey ? "***" : "") + ", InternalService = " + b(InternalService) +
         ", LogFileSuffix = " + text(LogFileSuffix) + ", IpcServerSuffix = " + text(IpcServerSuffix) +
         ", Quit = " + b(Quit) + ", PretendAdmin = " + b(PretendAdmin) +
         ", AdminHelperStartTimeout = " + std::to_string(AdminHelperStartTimeout) +
         ", ProductVersion = " + text(ProductVersion) + ", GoTarget = " + text(GoTarget);
}

int Program::Main(int argc, char** argv) {
  CLI::App app("Lampwick API", argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "lampwick");
  app.set_version_flag("--version", "Lampwick API");
  CommandLineOptions o;
  std::string langId, urlFile, exitCodeFile, serverKey, logFileSuffix, ipcServerSuffix, productVersion, goTarget;
  app.add_flag("--launch", o.Launch,
               "If set then instead of running the server directly, the api will start it as a separate process, wait "
               "for its initialization to finish and exit.");
  auto* langIdOption = app.add_option("--lang-id", langId, "ISO lang ID to use for localized texts.");
  auto* urlFileOption = app.add_option("--url-file", urlFile,
                                       "The path of a file to which the server URL will be written. If this is not "
                                       "specified then the URL is printed as the very first line to stdout.");
  app.add_flag("--admin-helper", o.AdminHelper,
               "This process is supposed to be an admin helper. It behaves slightly differently and will also exit "
               "with an error if it does not have admin rights.");
  app.add_option("--port", o.Port,
                 "Force using a specific port. Should only be used in development and testing. This cannot be used "
                 "with --launch.");
  app.add_flag("--enable-external-connect", o.EnableExternalConnect,
               "Enables other computers on the local network to connect (assuming firewall etc. are properly "
               "configured). This can be a big security risk and should only be used during development and testing. "
               "This cannot be used with --launch. Admin rights (elevated) are required when using this option.");
  app.add_option("--sleep-millis", o.SleepMillis,
                 "Sleep for the specified number of milliseconds before doing anything else.");
  auto* exitCodeFileOption = app.add_option(
      "--exit-code-file", exitCodeFile, "If specified then the process's exit code will be stored in this file (as text).");
  app.add_option("--parent-process-id", o.ParentProcessId,
                 "If specified then this is the ID of the parent process. The program will automatically exit when "
                 "the parent process ends.");
  auto* serverKeyOption = app.add_option(
      "--dev-server-key", serverKey,
      "If present then this value is used as the server key. This should only be used during development and never "
      "in production, as it creates security risks!");
  app.add_flag("--dev-internal-service", o.InternalService,
               "Use an internal service instead of the global one. Intended for development only.");
  auto* logFileSuffixOption = app.add_option("--log-file-suffix", logFileSuffix, "Suffix to be added to log file name.");
  auto* ipcServerSuffixOption =
      app.add_option("--ipc-server-suffix", ipcServerSuffix, "Suffix to add to the interval IPC server name.");
  app.add_flag("--quit", o.Quit, "Close running UI processes and then exit.");
  app.add_flag("--dev-pretend-admin", o.PretendAdmin,
               "The client API will act as if it has admin rights, even if it does not. Note that a lot of things may "
               "fail due to this!");
  app.add_option("--dev-admin-helper-start-timeout", o.AdminHelperStartTimeout,
                 "Developer option. Timeout for starting the admin helper (in seconds). -1 for unlimited, 0 for "
                 "default.");
  auto* productVersionOption = app.add_option("--product-version", productVersion, "Sets the product version.");
  auto* goTargetOption =
      app.add_option("--go-target", goTarget, "Specifies which screen/module should be opened in the UI.");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  auto given = [](CLI::Option* option, std::string& value) {
    return option->count() ? std::optional<std::string>(std::move(value)) : std::nullopt;
  };
  o.LangId = given(langIdOption, langId);
  o.UrlFile = given(urlFileOption, urlFile);
  o.ExitCodeFile = given(exitCodeFileOption, exitCodeFile);
  o.OverrideServerKey = given(serverKeyOption, serverKey);
  o.LogFileSuffix = given(logFileSuffixOption, logFileSuffix);
  o.IpcServerSuffix = given(ipcServerSuffixOption, ipcServerSuffix);
  o.ProductVersion = given(productVersionOption, productVersion);
  o.GoTarget = given(goTargetOption, goTarget);
  return MainImpl(o);
}

int Program::MainImpl(const CommandLineOptions& options) {
  int code;
  try {
    code = InnerMainImpl(options);
  } catch (const std::exception& e) {
    WriteStderrLine("Unhandled exception: " + fullText(e));
    code = 10;
  }
  // A launcher that got the URL removed the file's folder: nobody waits for
  // the code then.
  const auto waitedFor = [](const std::filesystem::path& file) {
    return !file.has_parent_path() || std::filesystem::is_directory(file.parent_path());
  };
  if (options.ExitCodeFile && !options.ExitCodeFile->empty() && waitedFor(*options.ExitCodeFile)) {
    try {
      FileUtil::WriteTextFile(*options.ExitCodeFile, std::to_string(code));
    } catch (const std::exception& e) {
      WriteStderrLine("Unhandled exception: " + fullText(e));
    }
  }
  return code;
}

std::optional<std::string> Program::RefuseDevelopmentOptions(const CommandLineOptions& o, bool developmentBuild) {
  if (developmentBuild) return std::nullopt;
  for (const auto& [given, name] : {std::pair{o.EnableExternalConnect, "--enable-external-connect"},
                                    std::pair{o.OverrideServerKey.has_value(), "--dev-server-key"},
                                    std::pair{o.PretendAdmin, "--dev-pretend-admin"}})
    if (given) return std::string(name) + " is available in development builds only.";
  return std::nullopt;
}

int Program::InnerMainImpl(const CommandLineOptions& o) {
  // A stale URL never survives a start.
  if (o.UrlFile && FileUtil::FileExistsAndIsNotEmpty(*o.UrlFile)) std::filesystem::remove(*o.UrlFile);
  int code;
  try {
    code = [&]() -> int {
      if (o.SleepMillis > 0) {
        WriteStderrLine("Sleeping for " + std::to_string(o.SleepMillis) + " ms...");
        std::this_thread::sleep_for(std::chrono::milliseconds(o.SleepMillis));
        WriteStderrLine("Continuing...");
      }
      const UiGoTarget goTarget = o.GoTarget && !o.GoTarget->empty() ? ParseUiGoTarget(*o.GoTarget) : UiGoTarget::Normal;
      auto refuse = [](const std::string& message, int exitCode) {
        WriteStderrLine(message);
        return exitCode;
      };
      if (auto refusal = RefuseDevelopmentOptions(o, kDevelopmentBuild)) return refuse(*refusal, 1);
      if (o.Launch) {
        if (o.Quit) return refuse("--quit and --launch are mutually exclusive.", 1);
        if (o.Port != 0) return refuse("--port and --launch are mutually exclusive.", 1);
        if (o.EnableExternalConnect) return refuse("--enable-external-connect and --launch are mutually exclusive.", 1);
        if (o.InternalService) return refuse("--dev-internal-service cannot be used with --launch.", 1);
        return StartServerProcess(o);
      }
      if (o.Quit) {
        if (o.Port != 0) return refuse("--port and --quit are mutually exclusive.", 1);
        if (o.EnableExternalConnect) return refuse("--enable-external-connect and --quit are mutually exclusive.", 1);
        if (o.InternalService) return refuse("--dev-internal-service cannot be used with --quit.", 1);
        if (o.AdminHelper) return refuse("--admin-helper cannot be used with --quit.", 1);
        if (o.UrlFile) return refuse("--url-file cannot be used with --quit.", 1);
        if (o.OverrideServerKey) return refuse("--dev-server-key cannot be used with --quit.", 1);
        if (o.ParentProcessId > 0) return refuse("--parent-process-id cannot be used with --quit.", 1);
        const bool quit =
            hgwy::ApiCore::quitRunningProcesses(basq::String(), basq::String(o.IpcServerSuffix.value_or("")));
        writeStdout(quit ? "Client process successfully exited.\n" : "No running client process found.\n");
        return 0;
      }
      const bool admin = IsRunningAsAdmin(o.PretendAdmin);
      if (o.AdminHelper && !admin) return refuse("Must be run with administrator rights / elevated.", 11);
      if (o.EnableExternalConnect && !admin)
        return refuse("Must be run with administrator rights / elevated when --enable-external-connect is specified.",
                      11);
      if (o.InternalService && !admin)
        return refuse("Must be run with administrator rights / elevated when --dev-internal-service is specified.", 11);
      LampwickLib::Services::InitAll::InitAllServices(o.LangId);
      return Serve(o, goTarget);
    }();
  } catch (const ElevationDeclinedError& e) {
    WriteStderrLine(e.what());
    code = 12;
  } catch (const std::exception& e) {
    WriteStderrLine("Exception: " + fullText(e));
    code = 10;
  }
  writeStdout("\n");
  return code;
}

int Program::StartServerProcess(const CommandLineOptions& o) {
  ConsoleApiLogger logger;
  ServerStartOptions start;
  start.LangId = o.LangId;
  start.ParentProcessId = o.ParentProcessId;
  start.ServerKey = o.OverrideServerKey;
  start.LogFileSuffix = o.LogFileSuffix;
  start.IpcServerSuffix = o.IpcServerSuffix;
  start.StartTimeoutSeconds = 30;  // 30 s, as the launcher starts the server
  start.ProductVersion = o.ProductVersion;
  start.GoTarget = o.GoTarget;
  const std::string url = o.AdminHelper ? ServerStarter::StartAdminHelperServer(logger, start)
                                        : ServerStarter::StartNormalServer(logger, start);
  WriteUrl(o.UrlFile, url);
  return 0;
}

int Program::Serve(const CommandLineOptions& o, UiGoTarget goTarget) {
  const std::string key =
      o.OverrideServerKey && !o.OverrideServerKey->empty() ? *o.OverrideServerKey : NewServerKey();
  const std::string langId = o.LangId.value_or("en-US");
  auto console = std::make_shared<ConsoleApiLogger>();
  auto proxy = std::make_shared<ProxyApiLogger>(console);
  const auto launcher = std::make_shared<AdminHelperLauncher>(proxy, langId, o.InternalService, o.AdminHelperStartTimeout);
  using LampwickLib::Api::AccessRights;
  const auto api = std::make_shared<LampwickLib::Api::Api>(
      langId, IsRunningAsAdmin(o.PretendAdmin) ? AccessRights::Admin : AccessRights::Normal, goTarget, launcher,
      o.InternalService, "", o.LogFileSuffix, std::nullopt, o.IpcServerSuffix.value_or(""),
      o.ProductVersion.value_or(""), true, o.AdminHelper);
  proxy->SetTarget(api->Logger());
  // On every way out: the core goes last, after everything that logs to it.
  struct Disposal {
    ~Disposal() {
      proxy->SetTarget(console);
      api->Dispose();
    }
    std::shared_ptr<ProxyApiLogger> proxy;
    std::shared_ptr<ConsoleApiLogger> console;
    std::shared_ptr<LampwickLib::Api::Api> api;
  } disposal{proxy, console, api};

  LightServer::LightServerSettings settings;
  if (o.AdminHelper) {
    // Its key is the launcher's secret; its user is the only other lock.
    const auto parentUid = o.ParentProcessId != 0 ? LightServer::UidOfProcess(o.ParentProcessId) : std::nullopt;
    settings.OnlyPeerUid = parentUid.value_or(::getuid());
  }
  auto root = std::make_shared<Handlers::RootHandler>(
      [] { Server::Stop(); }, api, langId,
      Handlers::RootHandlerOptions{.AdminHelper = o.AdminHelper, .DevelopmentRoutes = kDevelopmentBuild});
  std::unique_ptr<ProcessExitWatcher> watcher;
  {
    Server server(key, root, proxy, settings);
    WriteUrl(o.UrlFile, server.StartListening(o.Port, o.EnableExternalConnect));
    if (o.ParentProcessId != 0)
      watcher = std::make_unique<ProcessExitWatcher>(o.ParentProcessId, [] {
        WriteStderrLine("Parent process has exited, so we also exit now.");
        Server::Stop();
      });
    server.WorkLoop();
  }
  watcher.reset();
  return 0;
}

bool Program::IsRunningAsAdmin(bool pretendAdmin) {
  return pretendAdmin || basq::CSystemAccountManager::get().isProcessUserAdmin();
}

void Program::WriteUrl(const std::optional<std::string>& urlFile, const std::string& url) {
  if (!urlFile) {
    writeStdout(url + "\n");
    WriteStderrLine("URL was written to stdout");
    return;
  }
  FileUtil::WriteTextFileAtomic(*urlFile, url);
  WriteStderrLine("URL was written to specified file.");
}

UiGoTarget Program::ParseUiGoTarget(const std::string& wireString) {
  return LampwickLib::Util::ModelUtil::ParseModelEnumStringValue<UiGoTarget>(wireString);
}

std::string Program::NewServerKey() { return LampwickLib::Api::NewHandle(); }

}  // namespace Lampwick::Main
