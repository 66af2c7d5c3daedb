#include "basq/SystemInfo.h"

#include <clocale>
#include <locale.h>
#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace basq {

bool CSystemInfo::is64Bit() { return sizeof(void*) == 8; }

String CSystemInfo::getOSType() { return "linux"; }

std::vector<int> CSystemInfo::getOSVersion() {
  std::vector<int> v{0, 0, 0};
  utsname u{};
  if (::uname(&u) != 0) return v;
  const char* p = u.release;
  for (int i = 0; i < 3 && *p; ++i) {
    int n = 0;
    while (*p >= '0' && *p <= '9') n = n * 10 + (*p++ - '0');
    v[i] = n;
    if (*p != '.') break;
    ++p;
  }
  return v;
}

String CSystemInfo::getComputerName() {
  char host[256] = {0};
  ::gethostname(host, sizeof host - 1);
  return String(host);
}

String CSystemInfo::getUserDefaultCurrencyISO4217() {
  locale_t loc = ::newlocale(LC_MONETARY_MASK, "", static_cast<locale_t>(0));
  if (!loc) return String();
  locale_t old = ::uselocale(loc);
  String code = String(std::localeconv()->int_curr_symbol).trim();
  ::uselocale(old);
  ::freelocale(loc);
  return code;
}

namespace {

std::string readSmallFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::string();
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> splitOn(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) parts.push_back(part);
  return parts;
}

// mountinfo escapes blanks and the like as \ooo.
std::string unescapeMountField(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && std::isdigit(static_cast<unsigned char>(field[i + 1])) &&
        std::isdigit(static_cast<unsigned char>(field[i + 2])) && std::isdigit(static_cast<unsigned char>(field[i + 3]))) {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

struct CgroupMount {
  std::string root;   // the group that the mount point shows
  std::string point;  // where it is mounted
};

// The cgroup v2 mount, and the v1 mount of the cpu controller.
void findCgroupMounts(const std::string& mountInfo, CgroupMount* unified, CgroupMount* cpu) {
  for (const std::string& line : splitOn(mountInfo, '\n')) {
    std::istringstream in(line);
    std::vector<std::string> fields{std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
    const auto dash = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 5 || dash == fields.end() || dash + 1 == fields.end()) continue;
    const std::string& type = *(dash + 1);
    const CgroupMount mount{unescapeMountField(fields[3]), unescapeMountField(fields[4])};
    if (type == "cgroup2") {
      if (unified->point.empty()) *unified = mount;
    } else if (type == "cgroup" && dash + 3 < fields.end() && cpu->point.empty()) {
      for (const std::string& option : splitOn(*(dash + 3), ','))
        if (option == "cpu") *cpu = mount;
    }
  }
}

// The group's folder under its mount, and those of the groups above it up
// to the mount's own, nearest first.
std::vector<std::string> groupFolders(const CgroupMount& mount, std::string group) {
  std::vector<std::string> folders;
  if (mount.point.empty() || group.empty() || group[0] != '/') return folders;
  if (mount.root != "/") {
    // A mount that shows a group below the root (a container's): the
    // process's group is named from the root.
    if (group.compare(0, mount.root.size(), mount.root) != 0 ||
        (group.size() > mount.root.size() && group[mount.root.size()] != '/'))
      group = "/";
    else
      group = group.size() == mount.root.size() ? "/" : group.substr(mount.root.size());
  }
  for (;;) {
    folders.push_back(group == "/" ? mount.point : mount.point + group);
    if (group == "/") break;
    const size_t slash = group.rfind('/');
    group = slash == 0 ? "/" : group.substr(0, slash);
  }
  return folders;
}

// The CPUs that a quota of quota per period allows, rounded up; INT_MAX for none.
int cpusOfQuota(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return INT_MAX;
  const long long cpus = (quota + period - 1) / period;
  return static_cast<int>(std::min<long long>(cpus, INT_MAX));
}

int unifiedLimit(const CgroupMount& mount, const std::string& group) {
  int least = INT_MAX;
  for (const std::string& folder : groupFolders(mount, group)) {
    // "max 100000" or "QUOTA PERIOD".
    std::istringstream in(readSmallFile(folder + "/cpu.max"));
    std::string quota;
    long long period = 0;
    if (!(in >> quota >> period) || quota == "max") continue;
    char* end = nullptr;
    const long long q = std::strtoll(quota.c_str(), &end, 10);
    if (end && *end == '\0') least = std::min(least, cpusOfQuota(q, period));
  }
  return least;
}

int cpuControllerLimit(const CgroupMount& mount, const std::string& group) {
  int least = INT_MAX;
  for (const std::string& folder : groupFolders(mount, group)) {
    long long quota = -1, period = 0;
    std::istringstream(readSmallFile(folder + "/cpu.cfs_quota_us")) >> quota;
    std::istringstream(readSmallFile(folder + "/cpu.cfs_period_us")) >> period;
    least = std::min(least, cpusOfQuota(quota, period));
  }
  return least;
}

}  // namespace

int CSystemInfo::usableCpuCount(int affinityCpus, const std::string& mountInfo, const std::string& selfCgroup) {
  CgroupMount unified, cpu;
  findCgroupMounts(mountInfo, &unified, &cpu);
  int cpus = std::max(1, affinityCpus);
  // Lines of /proc/self/cgroup: "ID:CONTROLLERS:GROUP", ID 0 and no
  // controllers for cgroup v2.
  for (const std::string& line : splitOn(selfCgroup, '\n')) {
    const size_t first = line.find(':'), second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1), group = line.substr(second + 1);
    if (line.compare(0, first, "0") == 0 && controllers.empty()) {
      cpus = std::min(cpus, unifiedLimit(unified, group));
    } else {
      for (const std::string& controller : splitOn(controllers, ','))
        if (controller == "cpu") cpus = std::min(cpus, cpuControllerLimit(cpu, group));
    }
  }
  return std::max(1, cpus);
}

int CSystemInfo::usableCpuCount() {
  int affinity = 0;
  cpu_set_t* set = nullptr;
  // Masks of more CPUs than cpu_set_t holds need a larger set.
  for (int size = CPU_SETSIZE; size <= (1 << 20) && affinity == 0; size *= 2) {
    set = CPU_ALLOC(size);
    if (!set) break;
    const size_t bytes = CPU_ALLOC_SIZE(size);
    if (::sched_getaffinity(0, bytes, set) == 0) affinity = CPU_COUNT_S(bytes, set);
    const bool tooSmall = affinity == 0 && errno == EINVAL;
    CPU_FREE(set);
    if (!tooSmall) break;
  }
  if (affinity <= 0) affinity = static_cast<int>(std::thread::hardware_concurrency());
  return usableCpuCount(affinity, readSmallFile("/proc/self/mountinfo"), readSmallFile("/proc/self/cgroup"));
}

}  // namespace basq
