#include "lampwick/ServerStarter.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <thread>

#include "basq/Error.h"
#include "basq/PlainMutex.h"
#include "basq/Process.h"
#include "lampwick/FileUtil.h"
#include "win/ProcessApi.h"

namespace Lampwick::Main {

namespace {

constexpr const char* kTimeoutMessage = "Timeout while waiting for server process to initialize.";

std::string trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return std::string();
  return s.substr(b, s.find_last_not_of(" \t\r\n\v\f") - b + 1);
}

// A child with its standard output and error on pipes of ours.
struct Child {
  pid_t pid = -1;
  int out = -1, err = -1;
};

Child startChild(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    throw std::system_error(errno, std::generic_category(), "pipe");
  }
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  Child child;
  child.pid = ::fork();
  if (child.pid == 0) {
    ::dup2(null, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  const int forkErr = errno;
  ::close(null);
  ::close(out[1]);
  ::close(err[1]);
  if (child.pid < 0) {
    ::close(out[0]);
    ::close(err[0]);
    throw std::system_error(forkErr, std::generic_category(), "fork");
  }
  child.out = out[0];
  child.err = err[0];
  return child;
}

// Reads lines of a pipe on a thread of its own until the pipe ends or the
// reader is stopped; each line goes to the handler.
class LineReader {
 public:
  LineReader(int fd, std::function<void(const std::string&)> onLine) : m_fd(fd) {
    m_thread = std::thread([this, onLine = std::move(onLine)] {
      std::string buffer;
      // Chosen: the child writes short lines; any size works.
      char chunk[4096];
      for (;;) {
        pollfd p[2] = {{m_fd, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
          if (errno == EINTR) continue;
          return;
        }
        if (p[1].revents) return;
        const ssize_t n = ::read(m_fd, chunk, sizeof chunk);
        if (n <= 0) {
          if (!buffer.empty()) onLine(buffer);
          return;
        }
        buffer.append(chunk, static_cast<size_t>(n));
        size_t nl;
        while ((nl = buffer.find('\n')) != std::string::npos) {
          std::string line = buffer.substr(0, nl);
          if (!line.empty() && line.back() == '\r') line.pop_back();
          buffer.erase(0, nl + 1);
          onLine(line);
        }
      }
    });
  }
  ~LineReader() { Stop(); }
  void Stop() {
    if (!m_thread.joinable()) return;
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(m_stop[1], &byte, 1);
    m_thread.join();
    ::close(m_fd);
    ::close(m_stop[0]);
    ::close(m_stop[1]);
  }

 private:
  struct Pipe {
    int fds[2];
    Pipe() {
      if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    }
  };
  int m_fd;
  Pipe m_stopPipe;
  int* m_stop = m_stopPipe.fds;
  std::thread m_thread;
};

std::optional<std::chrono::milliseconds> normalLimit(int seconds) {
  // A time-out of 0 means 30 s here and 60 s for the helper, which asks for elevation first.
  if (seconds == 0) return std::chrono::milliseconds(30000);
  if (seconds < 0) return std::nullopt;
  return std::chrono::seconds(seconds);
}

}  // namespace

std::string ServerStarter::OwnExecutable() { return basq::CProcess::getOwnExecutablePath().toUTF8(); }

std::vector<std::string> ServerStarter::ChildArguments(const ServerStartOptions& o) {
  std::vector<std::string> args;
  auto add = [&](const char* name, const std::optional<std::string>& value) {
    if (value) args.insert(args.end(), {name, *value});
  };
  add("--lang-id", o.LangId);
  if (o.ParentProcessId) args.insert(args.end(), {"--parent-process-id", std::to_string(*o.ParentProcessId)});
  add("--dev-server-key", o.ServerKey);
  add("--log-file-suffix", o.LogFileSuffix);
  add("--ipc-server-suffix", o.IpcServerSuffix);
  if (o.InternalService) args.push_back("--dev-internal-service");
  add("--product-version", o.ProductVersion);
  if (o.GoTarget && !o.GoTarget->empty()) add("--go-target", o.GoTarget);
  return args;
}

std::string ServerStarter::StartNormalServer(IApiLogger& logger, const ServerStartOptions& options) {
  struct {
    basq::CPlainMutex mutex;
    std::condition_variable_any readyChanged;
    bool ready GUARDED_BY(mutex) = false;
    std::string url GUARDED_BY(mutex);  // written once while not ready
  } state;

  logger.Log(LogLevel::Info, "Starting server process.");
  Child child = startChild(OwnExecutable(), ChildArguments(options));
  const auto limit = normalLimit(options.StartTimeoutSeconds);
  logger.Log(LogLevel::Info, "Waiting for server process to initialize...");
  LineReader out(child.out, [&](const std::string& line) {
    basq::CPlainLock lock(state.mutex);
    if (state.ready || trim(line).empty()) return;
    state.url = line;
    state.ready = true;
    state.readyChanged.notify_all();
  });
  LineReader err(child.err, [&](const std::string& line) {
    bool forward;
    {
      basq::CPlainLock lock(state.mutex);
      forward = !state.ready;
    }
    if (forward) WriteStderrLine("> " + line);
  });
  bool gotReady;
  std::string url;
  {
    basq::CPlainLock lock(state.mutex);
    // The waits are written out: the analysis does not carry the held lock into a predicate.
    const auto deadline = limit ? std::chrono::steady_clock::now() + *limit : std::chrono::steady_clock::time_point();
    while (!state.ready) {
      if (!limit)
        state.readyChanged.wait(lock);
      else if (state.readyChanged.wait_until(lock, deadline) == std::cv_status::timeout)
        break;
    }
    gotReady = state.ready;
    url = state.url;
  }
  if (gotReady) {
    logger.Log(LogLevel::Info, "Server is ready.");
    out.Stop();
    err.Stop();
    return url;
  }
  logger.Log(LogLevel::Info, "Timeout while waiting for server process to initialize. Aborting.");
  out.Stop();
  err.Stop();
  ::kill(child.pid, SIGKILL);
  ::waitpid(child.pid, nullptr, 0);
  throw std::runtime_error(kTimeoutMessage);
}

std::string ServerStarter::StartAdminHelperServer(IApiLogger& logger, const ServerStartOptions& options) {
  // A folder of our own (0700) holds the two files, made empty and 0600.
  std::string folder = (std::filesystem::temp_directory_path() / "lampwick-helper-XXXXXX").string();
  if (!::mkdtemp(folder.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  const std::string urlFile = folder + "/url.txt", exitCodeFile = folder + "/exitCode.txt";
  FileUtil::WriteTextFile(urlFile, "");
  FileUtil::WriteTextFile(exitCodeFile, "");
  std::vector<std::string> args{"--admin-helper", "--url-file", urlFile, "--exit-code-file", exitCodeFile};
  for (const std::string& a : ChildArguments(options)) args.push_back(a);
  std::string params;
  for (const std::string& a : args) params += (params.empty() ? "" : " ") + win::quoteWindowsArgument(a);

  logger.Log(LogLevel::Info, "Starting server process");
  basq::P<basq::CProcess> helper;
  try {
    helper = basq::windowsShellExecute("runas", basq::String(OwnExecutable()), basq::String(params), true);
  } catch (const basq::CError& e) {
    logger.Log(LogLevel::Error, "Process.Start failed with win32 error " + std::to_string(e.getCode()));
    std::filesystem::remove_all(folder);
    throw ElevationDeclinedError();
  }
  logger.Log(LogLevel::Info, "Waiting for server process to initialize...");
  const auto started = std::chrono::steady_clock::now();
  // 0 means 60 s (elevation is asked first); the URL file is looked for every 100 ms.
  const int seconds = options.StartTimeoutSeconds == 0 ? 60 : options.StartTimeoutSeconds;
  auto cleanUp = [&] {
    if (FileUtil::FileExistsAndIsNotEmpty(urlFile)) ::unlink(urlFile.c_str());
  };
  for (bool first = true;; first = false) {
    if (!first) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    try {
      if (FileUtil::FileExistsAndIsNotEmpty(urlFile)) {
        const std::string url = trim(FileUtil::ReadTextFile(urlFile));
        logger.Log(LogLevel::Info, "Server is ready.");
        // Nobody waits for its exit code any more: the folder goes, and
        // the helper writes no code into it when it ends.
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
        return url;
      }
      if (FileUtil::FileExistsAndIsNotEmpty(exitCodeFile)) {
        const std::string text = trim(FileUtil::ReadTextFile(exitCodeFile));
        logger.Log(LogLevel::Error, "Admin server process has exited with exit code: " + text);
        int code = -1;
        try {
          size_t used = 0;
          const long long value = std::stoll(text, &used);
          if (used == text.size() && value >= INT32_MIN && value <= INT32_MAX) code = static_cast<int>(value);
        } catch (const std::exception&) {
        }
        cleanUp();
        std::filesystem::remove_all(folder);
        throw AdminProcessExitedPrematurelyError(code);
      }
    } catch (const std::system_error&) {
      // A file between two looks; the next pass sees it whole.
      continue;
    }
    if (seconds != -1 && std::chrono::steady_clock::now() - started > std::chrono::seconds(seconds)) {
      WriteStderrLine("Timeout while waiting for server process to initialize. Aborting.");
      try {
        helper->kill(basq::CTimeSpan());
      } catch (const std::exception&) {
      }
      logger.Log(LogLevel::Error, kTimeoutMessage);
      cleanUp();
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
      throw std::runtime_error(kTimeoutMessage);
    }
  }
}

std::string AdminHelperLauncher::LaunchAdminHelper() {
  ServerStartOptions options;
  options.LangId = m_langId;
  options.ParentProcessId = static_cast<int>(::getpid());
  options.LogFileSuffix = "_adminAccess";
  options.InternalService = m_internalService;
  options.StartTimeoutSeconds = m_startTimeoutSeconds;
  return ServerStarter::StartAdminHelperServer(*m_logger, options);
}

}  // namespace Lampwick::Main
