#include <gtest/gtest.h>
#include <sched.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "basq/SystemInfo.h"
#include "strxtest/TempDir.h"

using basq::CSystemInfo;

namespace {

void writeCgroupFile(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// A cgroup tree of its own: a v2 mount and a v1 cpu mount, each a folder of
// the test, named by a mountinfo text as the kernel writes it.
class UsableCpus : public ::testing::Test {
 protected:
  std::string unified() const { return m_dir / "unified"; }
  std::string cpu() const { return m_dir / "cpu,cpuacct"; }
  std::string mountInfo(const std::string& unifiedRoot = "/", const std::string& cpuRoot = "/") const {
    return "22 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n"
           "30 22 0:26 " + unifiedRoot + " " + unified() + " rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n"
           "31 22 0:27 " + cpuRoot + " " + cpu() + " rw,nosuid - cgroup cgroup rw,cpu,cpuacct\n"
           "32 22 0:28 / " + (m_dir / "memory") + " rw,nosuid - cgroup cgroup rw,memory\n";
  }
  strxtest::TempDir m_dir;
};

TEST_F(UsableCpus, TheAffinityMaskBoundedByEachQuotaOnTheWayToTheRoot) {
  writeCgroupFile(unified() + "/app/cpu.max", "max 100000\n");
  writeCgroupFile(unified() + "/app/run/cpu.max", "250000 100000\n");
  writeCgroupFile(unified() + "/tight/cpu.max", "50000 100000\n");
  writeCgroupFile(unified() + "/tight/loose/cpu.max", "max 100000\n");
  writeCgroupFile(unified() + "/odd/cpu.max", "lots 100000\n");
  writeCgroupFile(cpu() + "/svc/cpu.cfs_quota_us", "-1\n");
  writeCgroupFile(cpu() + "/svc/cpu.cfs_period_us", "100000\n");
  writeCgroupFile(cpu() + "/svc/job/cpu.cfs_quota_us", "300000\n");
  writeCgroupFile(cpu() + "/svc/job/cpu.cfs_period_us", "100000\n");
  writeCgroupFile(cpu() + "/abc/cpu.cfs_quota_us", "150000\n");
  writeCgroupFile(cpu() + "/abc/cpu.cfs_period_us", "100000\n");
  writeCgroupFile(m_dir / "memory/svc/cpu.cfs_quota_us", "100000\n");
  writeCgroupFile(m_dir / "memory/svc/cpu.cfs_period_us", "100000\n");
  struct Case {
    const char* name;
    int affinity;
    std::string selfCgroup, mountInfo;
    int cpus;
  };
  const Case cases[] = {
      {"no cgroup", 8, "", mountInfo(), 8},
      {"no quota anywhere", 8, "0::/app\n", mountInfo(), 8},
      {"v2: a quota of 2.5 CPUs counts 3", 8, "0::/app/run\n", mountInfo(), 3},
      {"v2: the mask below the quota", 2, "0::/app/run\n", mountInfo(), 2},
      {"v2: a group above the process's bounds it", 8, "0::/tight/loose\n", mountInfo(), 1},
      {"v2: a quota it cannot read is none", 8, "0::/odd\n", mountInfo(), 8},
      {"v2: a group without its folder", 8, "0::/gone/away\n", mountInfo(), 8},
      {"v1: the cpu controller's quota", 8, "4:memory:/svc\n3:cpu,cpuacct:/svc/job\n0::/\n", mountInfo(), 3},
      {"v1: another controller's files are not the cpu's", 8, "4:memory:/svc\n", mountInfo(), 8},
      {"v1: a mount of a group below the root", 8, "3:cpu,cpuacct:/docker/abc\n", mountInfo("/", "/docker"), 2},
      {"v1: a group outside the mount's root is the mount's own", 8, "3:cpu,cpuacct:/elsewhere\n",
       mountInfo("/", "/svc/job"), 8},
      {"v1 and v2 together: the lesser", 8, "3:cpu,cpuacct:/svc/job\n0::/app/run\n", mountInfo(), 3},
      {"both quotas, v2 the lesser", 8, "3:cpu,cpuacct:/svc/job\n0::/tight\n", mountInfo(), 1},
      {"no cgroup mounts", 6, "3:cpu,cpuacct:/svc/job\n0::/app/run\n", "", 6},
      {"garbled lines", 4, "nonsense\n::\n0:\n", "- - -\nshort\n", 4},
      {"never below one", 0, "", "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CSystemInfo::usableCpuCount(c.affinity, c.mountInfo, c.selfCgroup), c.cpus);
  }
}

TEST_F(UsableCpus, MountPointsWithEscapedBlanks) {
  const std::string point = m_dir / "cg roup";
  writeCgroupFile(point + "/g/cpu.max", "100000 100000\n");
  const std::string escaped = m_dir / "cg\\040roup";
  EXPECT_EQ(CSystemInfo::usableCpuCount(4, "30 22 0:26 / " + escaped + " rw - cgroup2 cgroup2 rw\n", "0::/g\n"), 1);
}

// The process's own count follows the mask its thread runs under.
TEST(UsableCpusOfTheProcess, FollowTheAffinityMask) {
  cpu_set_t before;
  CPU_ZERO(&before);
  ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
  const int all = CSystemInfo::usableCpuCount();
  EXPECT_GE(all, 1);
  EXPECT_LE(all, CPU_COUNT(&before));
  int first = 0;
  while (!CPU_ISSET(first, &before)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  const int underOne = CSystemInfo::usableCpuCount();
  ASSERT_EQ(::sched_setaffinity(0, sizeof before, &before), 0);
  EXPECT_EQ(underOne, 1);
}

}  // namespace
