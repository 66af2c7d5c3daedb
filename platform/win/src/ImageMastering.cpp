/*
 * Presents the disc recorders listed in devices.ini through IMAPI-style objects and burns or
 * blanks discs by running cdrskin. The master object lists recorder ids, a recorder object loads
 * the record for one id, and a format object takes that recorder before it can write or erase.
 * Many calls first consult a tool script, which logs them and can make them fail. During a write,
 * the output of cdrskin is turned into progress events for the advised sinks. Sinks and recorders
 * are reference counted, and one global counter tracks the advised sinks.
 */
#include "win/ImageMastering.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <regex>

#include "WinText.h"
#include "win/Ini.h"
#include "win/MachineRoot.h"
#include "win/ServiceControl.h"
#include "win/ToolScript.h"

// Handed to posix_spawnp so that child programs inherit this process's environment.
extern char** environ;

namespace win {

namespace {

// Shared by the CSinks instances; it goes up on advise and down on unadvise or when the list is
// destroyed.
std::atomic<int> g_advised{0};

struct CRecorderRecord {
  std::string id, product, drive;
  std::vector<std::string> mounts;
};

// Reads devices.ini afresh on each call, so an edit shows up at once and an index is good only
// while the file stays unchanged. Sections named "recorder." plus a suffix count, and one without
// an id is left out.
std::vector<CRecorderRecord> recorders() {
  std::vector<CRecorderRecord> out;
  CIniFile ini = CIniFile::load(machineRootFile("devices.ini"));
  for (const auto& s : ini.sections()) {
    if (s.name.rfind("recorder.", 0) != 0) continue;
    CRecorderRecord r;
    // The product identifier keeps its blanks, which the INI text trims:
    // it may be quoted.
    for (const auto& e : s.entries) {
      // Strips one pair of quotes and keeps the blanks inside. The length test stops a lone quote
      // from counting as both ends.
      std::string v = e.value;
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      if (equalsNoCaseASCII(e.key, "id")) r.id = v;
      else if (equalsNoCaseASCII(e.key, "product")) r.product = v;
      else if (equalsNoCaseASCII(e.key, "drive")) r.drive = v;
      else if (equalsNoCaseASCII(e.key, "mount")) r.mounts.push_back(v);
    }
    if (!r.id.empty()) out.push_back(r);
  }
  return out;
}

// Records the call and returns the result the script sets for it, or S_OK when there is none. Base
// 0 lets the value be decimal or hex: "0x80004005" becomes a negative HRESULT, which the callers'
// test for hr < 0 takes as failure.
HRESULT scripted(const std::string& section, const std::string& args = std::string()) {
  CToolScript script("imapi");
  int n = script.recordCall(section, args);
  auto v = script.value(section, "result", n);
  return v ? static_cast<HRESULT>(std::stoul(*v, nullptr, 0)) : S_OK;
}

// The event sinks of one object, keyed by cookie. The list holds a reference to each sink from
// advise until unadvise or its own destruction.
template <typename Sink>
class CSinks {
 public:
  HRESULT advise(Sink* sink, DWORD* cookie) {
    if (!sink || !cookie) return E_POINTER;
    std::lock_guard lock(m_mutex);
    // The reference is taken before the sink is stored. Cookies count up from 1, so the first one
    // given is not 0.
    sink->AddRef();
    *cookie = ++m_next;
    m_sinks[*cookie] = sink;
    ++g_advised;
    return S_OK;
  }
  // The sink is released after the lock has ended, since its destructor might call back into this
  // object and the mutex is not recursive.
  HRESULT unadvise(DWORD cookie) {
    Sink* s = nullptr;
    {
      std::lock_guard lock(m_mutex);
      auto it = m_sinks.find(cookie);
      if (it == m_sinks.end()) return static_cast<HRESULT>(0x80040200u);  // CONNECT_E_NOCONNECTION
      s = it->second;
      m_sinks.erase(it);
    }
    --g_advised;
    s->Release();
    return S_OK;
  }
  // Calls f on a snapshot, outside the lock, so a sink may advise or unadvise from within its
  // event. The extra reference keeps a sink alive if it is removed meanwhile; it may then still
  // receive this one event.
  template <typename F>
  void each(F f) {
    std::vector<Sink*> copy;
    {
      std::lock_guard lock(m_mutex);
      for (auto& [c, s] : m_sinks) {
        s->AddRef();
        copy.push_back(s);
      }
    }
    for (Sink* s : copy) {
      f(s);
      s->Release();
    }
  }
  ~CSinks() {
    for (auto& [c, s] : m_sinks) {
      --g_advised;
      s->Release();
    }
  }

 private:
  std::mutex m_mutex;
  std::map<DWORD, Sink*> m_sinks;
  DWORD m_next = 0;
};

class CDiscMaster2 : public IDiscMaster2 {
 public:
  // The environment counts as supported once at least one recorder is configured.
  HRESULT get_IsSupportedEnvironment(bool* supported) override {
    if (!supported) return E_POINTER;
    if (HRESULT hr = scripted("MsftDiscMaster2.IsSupportedEnvironment"); hr < 0) return hr;
    *supported = !recorders().empty();
    return S_OK;
  }
  HRESULT get_Count(int32_t* count) override {
    if (!count) return E_POINTER;
    *count = static_cast<int32_t>(recorders().size());
    return S_OK;
  }
  // The index is zero-based, in the order in which recorders() returns them.
  HRESULT get_Item(int32_t index, std::u16string* uniqueId) override {
    auto all = recorders();
    if (!uniqueId) return E_POINTER;
    if (index < 0 || static_cast<size_t>(index) >= all.size()) return E_INVALIDARG;
    *uniqueId = utf8ToUTF16(all[index].id);
    return S_OK;
  }
  HRESULT Advise(DDiscMaster2Events* sink, DWORD* cookie) override {
    if (HRESULT hr = scripted("MsftDiscMaster2.Advise"); hr < 0) return hr;
    return m_sinks.advise(sink, cookie);
  }
  HRESULT Unadvise(DWORD cookie) override { return m_sinks.unadvise(cookie); }

 private:
  CSinks<DDiscMaster2Events> m_sinks;
};

class CDiscRecorder2 : public IDiscRecorder2 {
 public:
  // Copies the record whose id matches exactly, case included. Later edits of devices.ini do not
  // reach this object, and a failed call leaves an earlier record in place.
  HRESULT InitializeDiscRecorder(const std::u16string& uniqueId) override {
    const std::string id = utf16ToUTF8(uniqueId);
    if (HRESULT hr = scripted("MsftDiscRecorder2.InitializeDiscRecorder", id); hr < 0) return hr;
    for (const auto& r : recorders())
      if (r.id == id) {
        m_record = r;
        m_initialized = true;
        return S_OK;
      }
    return HRESULT_FILE_NOT_FOUND;
  }
  HRESULT get_ProductId(std::u16string* productId) override {
    if (!productId) return E_POINTER;
    // The getters refuse to answer until InitializeDiscRecorder has succeeded, so an empty record
    // is not mistaken for a recorder without a name.
    if (!m_initialized) return E_IMAPI_RECORDER_REQUIRED;
    *productId = utf8ToUTF16(m_record.product);
    return S_OK;
  }
  HRESULT get_VolumePathNames(std::vector<std::u16string>* paths) override {
    if (!paths) return E_POINTER;
    if (!m_initialized) return E_IMAPI_RECORDER_REQUIRED;
    paths->clear();
    for (const auto& m : m_record.mounts) paths->push_back(utf8ToUTF16(m));
    return S_OK;
  }
  HRESULT get_ActiveDiscRecorder(std::u16string* uniqueId) override {
    if (!uniqueId) return E_POINTER;
    if (!m_initialized) return E_IMAPI_RECORDER_REQUIRED;
    *uniqueId = utf8ToUTF16(m_record.id);
    return S_OK;
  }

  bool initialized() const { return m_initialized; }
  const CRecorderRecord& record() const { return m_record; }

 private:
  CRecorderRecord m_record;
  bool m_initialized = false;
};

// The host file of a pseudo-drive's disc; empty for another drive.
std::string discFileOf(const CRecorderRecord& r) { return r.drive.rfind("stdio:", 0) == 0 ? r.drive.substr(6) : ""; }

// Waits for the child, starting over when a signal interrupts the wait. A child that was killed
// has no exit code and counts as 1.
int exitCodeOf(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// Starts a command line with the file actions, which it destroys; -1 when
// it cannot start.
pid_t spawn(std::vector<std::string> a, posix_spawn_file_actions_t& actions) {
  std::vector<char*> argv;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  // Destroyed whether or not the start worked, so callers must not use or destroy the actions
  // afterwards.
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Runs a command line quietly; its exit code, 127 when it cannot start.
int runQuietly(const std::vector<std::string>& a) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptor 0 is opened for reading, 1 and 2 for writing, so the child neither waits for input
  // nor prints.
  for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd ? O_WRONLY : O_RDONLY, 0);
  const pid_t pid = spawn(a, actions);
  return pid < 0 ? 127 : exitCodeOf(pid);
}

// cdrskin takes no pseudo-drive from the superuser. It runs as nobody with
// the right to reach the superuser's files, or, where that is refused, in a
// user namespace of its own (which a chroot refuses); as a last resort as
// it is, and then says why it refuses.
const std::vector<std::string>& cdrskinPrefix() {
  // Worked out once per process, on first use, as the probes start child programs. Without
  // superuser rights the prefix is empty.
  static const std::vector<std::string> prefix = [] {
    if (::geteuid() != 0) return std::vector<std::string>{};
    const std::vector<std::string> asNobody = {"setpriv",       "--reuid=65534",       "--regid=65534",
                                               "--clear-groups", "--inh-caps=+dac_override",
                                               "--ambient-caps=+dac_override", "--"};
    const std::vector<std::string> inUserNamespace = {"unshare", "--user", "--"};
    // Tries each wrapper on the harmless command "true" and keeps the first that exits with 0. A
    // missing wrapper program fails the probe in the same way as a refused one.
    for (const auto* way : {&asNobody, &inUserNamespace}) {
      std::vector<std::string> probe = *way;
      probe.push_back("true");
      if (runQuietly(probe) == 0) return *way;
    }
    return std::vector<std::string>{};
  }();
  return prefix;
}

// Runs cdrskin on the drive; each output line goes to onLine.
template <typename F>
int runCdrskin(const std::vector<std::string>& args, F onLine) {
  // Builds the wrapper, then cdrskin, then the caller's arguments. The "--" that ends a wrapper's
  // options keeps it from reading those of cdrskin.
  std::vector<std::string> a = cdrskinPrefix();
  a.push_back("cdrskin");
  a.push_back("--allow_emulated_drives");
  a.insert(a.end(), args.begin(), args.end());
  int out[2];
  if (::pipe(out) != 0) return 127;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Output and errors share one pipe, so onLine sees both.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  // The parent closes its write end right after the start. Otherwise the read loop would not see
  // the end of the output once the child is gone.
  const pid_t pid = spawn(a, actions);
  ::close(out[1]);
  if (pid < 0) {
    ::close(out[0]);
    return 127;
  }
  std::string pending;
  char buf[1024];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) {
    pending.append(buf, static_cast<size_t>(n));
    size_t cut;
    // Carriage returns end a line too, because progress output rewrites its line with them. "1
    // MB\r2 MB\nx" yields "1 MB" and "2 MB" and leaves "x" waiting. A "\r\n" pair adds an empty
    // line.
    while ((cut = pending.find_first_of("\r\n")) != std::string::npos) {
      onLine(pending.substr(0, cut));
      pending.erase(0, cut + 1);
    }
  }
  // The last line may lack a line end.
  if (!pending.empty()) onLine(pending);
  ::close(out[0]);
  return exitCodeOf(pid);
}

// A fixed snapshot of one progress event. The remaining time is derived: 3 of 10 elapsed leaves 7.
class CWriteProgress : public IDiscFormat2DataEventArgs {
 public:
  CWriteProgress(int action, int32_t elapsed, int32_t total) : m_action(action), m_elapsed(elapsed), m_total(total) {}
  HRESULT get_CurrentAction(int* action) override { return action ? (*action = m_action, S_OK) : E_POINTER; }
  HRESULT get_ElapsedTime(int32_t* s) override { return s ? (*s = m_elapsed, S_OK) : E_POINTER; }
  HRESULT get_RemainingTime(int32_t* s) override { return s ? (*s = m_total - m_elapsed, S_OK) : E_POINTER; }
  HRESULT get_TotalTime(int32_t* s) override { return s ? (*s = m_total, S_OK) : E_POINTER; }

 private:
  int m_action;
  int32_t m_elapsed, m_total;
};

// Judges the disc by its host file: missing means no medium, without any write bit means
// write-protected, and zero length means blank. A drive without the "stdio:" prefix also reports
// no medium. state is set only on success.
HRESULT mediaStateOf(const CRecorderRecord& r, uint32_t& state) {
  const std::string file = discFileOf(r);
  struct stat st {};
  if (file.empty() || ::stat(file.c_str(), &st) != 0) return E_IMAPI_RECORDER_MEDIA_NO_MEDIA;
  // Looks at the permission bits instead of trying access, because the superuser could write even
  // to a file marked read-only.
  if (!(st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)))
    state = IMAPI_FORMAT2_DATA_MEDIA_STATE_WRITE_PROTECTED;
  else
    state = st.st_size == 0 ? (IMAPI_FORMAT2_DATA_MEDIA_STATE_BLANK | IMAPI_FORMAT2_DATA_MEDIA_STATE_OVERWRITE_ONLY)
                            : IMAPI_FORMAT2_DATA_MEDIA_STATE_OVERWRITE_ONLY;
  return S_OK;
}

class CDiscFormat2Data : public IDiscFormat2Data {
 public:
  ~CDiscFormat2Data() override {
    if (m_recorder) m_recorder->Release();
  }
  // Accepts only this file's recorder class, since the drive record is read through it; null and
  // foreign objects both give E_POINTER.
  HRESULT put_Recorder(IDiscRecorder2* recorder) override {
    auto* r = dynamic_cast<CDiscRecorder2*>(recorder);
    if (!r) return E_POINTER;
    if (HRESULT hr = scripted("MsftDiscFormat2Data.put_Recorder", r->record().id); hr < 0) return hr;
    if (!r->initialized()) return E_IMAPI_RECORDER_REQUIRED;
    // The new recorder is referenced before the old one is released. Setting the same object again
    // would otherwise risk destroying it in between.
    r->AddRef();
    if (m_recorder) m_recorder->Release();
    m_recorder = r;
    return S_OK;
  }
  HRESULT get_CurrentMediaStatus(uint32_t* state) override {
    if (!state) return E_POINTER;
    if (!m_recorder) return E_IMAPI_RECORDER_REQUIRED;
    *state = IMAPI_FORMAT2_DATA_MEDIA_STATE_UNKNOWN;
    if (HRESULT hr = scripted("MsftDiscFormat2Data.get_CurrentMediaStatus"); hr < 0) return hr;
    return mediaStateOf(m_recorder->record(), *state);
  }
  // An empty name is stored as well as refused, which makes Write fail until a proper name is set.
  HRESULT put_ClientName(const std::u16string& name) override {
    if (HRESULT hr = scripted("MsftDiscFormat2Data.put_ClientName", utf16ToUTF8(name)); hr < 0) return hr;
    m_clientName = name;
    return name.empty() ? E_INVALIDARG : S_OK;
  }
  // Blocks until cdrskin has finished and sends its events on the calling thread. A recorder and a
  // client name must be set first, and the medium is examined before the first event goes out.
  HRESULT Write(IStream* data) override {
    if (!data) return E_POINTER;
    if (!m_recorder) return E_IMAPI_RECORDER_REQUIRED;
    if (m_clientName.empty()) return E_IMAPI_RECORDER_INVALID_MODE_PARAMETERS;
    if (HRESULT hr = scripted("MsftDiscFormat2Data.Write", data->hostPath()); hr < 0) return hr;
    uint32_t state = 0;
    if (HRESULT hr = mediaStateOf(m_recorder->record(), state); hr < 0) return hr;
    if (state & IMAPI_FORMAT2_DATA_MEDIA_STATE_WRITE_PROTECTED) return E_IMAPI_RECORDER_MEDIA_WRITE_PROTECTED;
    // Progress in "seconds" of a nominal 1 MB per second.
    struct stat st {};
    ::stat(data->hostPath().c_str(), &st);
    // Rounds up to whole MB: 1048577 bytes give 2. The minimum of 1 keeps the total above zero for
    // an empty file or one that stat cannot read.
    const int32_t total = static_cast<int32_t>(std::max<int64_t>(1, (st.st_size + (1 << 20) - 1) >> 20));
    notify(IMAPI_FORMAT2_DATA_WRITE_ACTION_VALIDATING_MEDIA, 0, total);
    // Matches lines such as "Track 01:   3 of   10 MB written", where the first group, 3, becomes
    // the elapsed time.
    static const std::regex written(R"(Track \d+:\s+(\d+) of\s+(\d+) MB written)");
    int rc = runCdrskin({"-v", "dev=" + m_recorder->record().drive, "-data", "-tao", data->hostPath()},
                        [&](const std::string& line) {
                          std::smatch m;
                          // Other output lines are ignored. The elapsed value is capped at the
                          // total, so the remaining time cannot turn negative.
                          if (std::regex_search(line, m, written))
                            notify(IMAPI_FORMAT2_DATA_WRITE_ACTION_WRITING_DATA,
                                   std::min<int32_t>(total, std::stoi(m[1].str())), total);
                        });
    // On failure no completed event is sent; the sinks learn nothing further and the caller gets
    // E_FAIL.
    if (rc != 0) return E_FAIL;
    notify(IMAPI_FORMAT2_DATA_WRITE_ACTION_COMPLETED, total, total);
    return S_OK;
  }
  HRESULT Advise(DDiscFormat2DataEvents* sink, DWORD* cookie) override {
    if (HRESULT hr = scripted("MsftDiscFormat2Data.Advise"); hr < 0) return hr;
    return m_sinks.advise(sink, cookie);
  }
  HRESULT Unadvise(DWORD cookie) override { return m_sinks.unadvise(cookie); }

 private:
  // One argument object serves the whole round of sinks. notify then drops its own reference, so a
  // sink that keeps args beyond Update must add one.
  void notify(int action, int32_t elapsed, int32_t total) {
    auto* args = new CWriteProgress(action, elapsed, total);
    m_sinks.each([&](DDiscFormat2DataEvents* s) { s->Update(this, args); });
    args->Release();
  }
  // A counted reference, released when replaced or in the destructor.
  CDiscRecorder2* m_recorder = nullptr;
  std::u16string m_clientName;
  CSinks<DDiscFormat2DataEvents> m_sinks;
};

// Blanks the medium of the chosen recorder. Unlike the data format, it needs no client name before
// it starts.
class CDiscFormat2Erase : public IDiscFormat2Erase {
 public:
  ~CDiscFormat2Erase() override {
    if (m_recorder) m_recorder->Release();
  }
  HRESULT put_Recorder(IDiscRecorder2* recorder) override {
    auto* r = dynamic_cast<CDiscRecorder2*>(recorder);
    // Null, a foreign class and a recorder not yet initialised all give the same error here.
    if (!r || !r->initialized()) return E_IMAPI_RECORDER_REQUIRED;
    r->AddRef();
    if (m_recorder) m_recorder->Release();
    m_recorder = r;
    return S_OK;
  }
  // Only checks the name; nothing is stored.
  HRESULT put_ClientName(const std::u16string& name) override { return name.empty() ? E_INVALIDARG : S_OK; }
  HRESULT put_FullErase(bool full) override {
    m_full = full;
    return S_OK;
  }
  HRESULT EraseMedia() override {
    if (!m_recorder) return E_IMAPI_RECORDER_REQUIRED;
    if (HRESULT hr = scripted("MsftDiscFormat2Erase.EraseMedia"); hr < 0) return hr;
    uint32_t state = 0;
    if (HRESULT hr = mediaStateOf(m_recorder->record(), state); hr < 0) return hr;
    if (state & IMAPI_FORMAT2_DATA_MEDIA_STATE_WRITE_PROTECTED) return E_IMAPI_RECORDER_MEDIA_WRITE_PROTECTED;
    // Runs with "blank=all" for a full erase and "blank=fast" otherwise. The output is of no
    // interest but still read, as a full pipe would stall cdrskin.
    int rc = runCdrskin({std::string("blank=") + (m_full ? "all" : "fast"), "dev=" + m_recorder->record().drive},
                        [](const std::string&) {});
    return rc == 0 ? S_OK : E_FAIL;
  }

 private:
  CDiscRecorder2* m_recorder = nullptr;
  bool m_full = false;
};

// Common factory: clears the caller's pointer, then lets the script section "create." plus the
// class name refuse the creation. On failure the caller is left with null.
template <typename T, typename I>
HRESULT create(const char* className, I** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (HRESULT hr = scripted(std::string("create.") + className); hr < 0) return hr;
  *object = new T;
  return S_OK;
}

}  // namespace

// A stream made with STGM_DELETEONRELEASE removes its host file when it is destroyed, so it must
// outlive the write that uses the file.
IStream::~IStream() {
  if (m_delete) ::unlink(m_hostPath.c_str());
}

// Opens the file once only to prove that it exists and is readable, then closes it. The stream
// keeps just the host path, which Write hands to cdrskin. Asking to create the file is not
// supported.
HRESULT SHCreateStreamOnFileEx(const char16_t* file, DWORD mode, DWORD, BOOL create, IStream*, IStream** stream) {
  if (!file || !stream) return E_POINTER;
  *stream = nullptr;
  if (create) return E_NOTIMPL;
  const std::string host = hostPathOfWindowsPath(utf16ToUTF8(file));
  int fd = host.empty() ? -1 : ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return HRESULT_FILE_NOT_FOUND;
  ::close(fd);
  *stream = new IStream(host, (mode & STGM_DELETEONRELEASE) != 0);
  return S_OK;
}

HRESULT createDiscMaster2(IDiscMaster2** object) { return create<CDiscMaster2>("MsftDiscMaster2", object); }
HRESULT createDiscRecorder2(IDiscRecorder2** object) { return create<CDiscRecorder2>("MsftDiscRecorder2", object); }
HRESULT createDiscFormat2Data(IDiscFormat2Data** object) {
  return create<CDiscFormat2Data>("MsftDiscFormat2Data", object);
}
HRESULT createDiscFormat2Erase(IDiscFormat2Erase** object) {
  return create<CDiscFormat2Erase>("MsftDiscFormat2Erase", object);
}

// Falls back to 0 once each advised sink has been unadvised or the object that held it is gone.
int getAdvisedSinkCount() { return g_advised.load(); }

}  // namespace win
