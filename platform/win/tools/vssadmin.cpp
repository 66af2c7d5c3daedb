// vssadmin of the simulated machine: lists and deletes the shadow copies of
// the shadow store in Windows' text layout.
//
//   vssadmin list shadows [/Set={ID}]
//   vssadmin delete shadows /Quiet (/Shadow={ID} | /For=VOLUME /Oldest | /All)
//
// Exit codes: 0 done, 1 nothing found, 2 bad command line.

#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "win/Ini.h"
#include "win/Vss.h"

namespace {

std::string creationTime(int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm {};
  localtime_r(&t, &tm);
  int hour = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%d/%d/%d %d:%02d:%02d %s", tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900, hour,
                tm.tm_min, tm.tm_sec, tm.tm_hour < 12 ? "AM" : "PM");
  return buf;
}

bool option(const std::string& arg, const std::string& name, std::string* value) {
  std::string lower = win::toLowerASCII(arg);
  std::string want = "/" + win::toLowerASCII(name);
  if (lower == want) {
    if (value) value->clear();
    return true;
  }
  if (lower.rfind(want + "=", 0) == 0) {
    if (value) *value = arg.substr(want.size() + 1);
    return true;
  }
  return false;
}

void header() {
  std::printf("vssadmin - shadow copy administration of the simulated machine\r\n\r\n");
}

int listShadows(const std::vector<std::string>& args) {
  std::string set;
  for (const auto& a : args)
    if (!option(a, "Set", &set)) return 2;
  header();
  std::vector<win::CShadowCopyRecord> copies = win::listShadowCopies();
  std::vector<std::string> order;
  std::map<std::string, std::vector<win::CShadowCopyRecord>> bySet;
  for (const auto& c : copies) {
    if (!set.empty() && !win::equalsNoCaseASCII(c.setID, set)) continue;
    if (!bySet.count(c.setID)) order.push_back(c.setID);
    bySet[c.setID].push_back(c);
  }
  if (order.empty()) {
    std::printf("No items found that satisfy the query.\r\n");
    return 1;
  }
  for (const auto& id : order) {
    const auto& list = bySet[id];
    std::printf("Contents of shadow copy set ID: %s\r\n", id.c_str());
    std::printf("   Contained %zu shadow copies at creation time: %s\r\n", list.size(),
                creationTime(list.front().createdUnixSeconds).c_str());
    for (const auto& c : list) {
      std::printf("      Shadow Copy ID: %s\r\n", c.id.c_str());
      std::printf("         Original Volume: (%s)%s\r\n", c.volumeDisplay.c_str(), c.volumeName.c_str());
      std::printf("         Shadow Copy Volume: %s\r\n", c.deviceObject().c_str());
      std::printf("         Provider: 'Software Shadow Copy provider of the simulated machine'\r\n");
      std::printf("         Type: %s\r\n", c.persistent ? "ClientAccessible" : "Backup");
      std::printf("         Attributes: %s\r\n", c.persistent ? "Persistent, Client-accessible, No auto release"
                                                                : "Auto release, Differential");
    }
    std::printf("\r\n");
  }
  return 0;
}

int deleteShadows(const std::vector<std::string>& args) {
  std::string shadow, forVolume;
  bool oldest = false, all = false, haveShadow = false, haveFor = false;
  for (const auto& a : args) {
    if (option(a, "Quiet", nullptr)) continue;
    if (option(a, "Shadow", &shadow)) {
      haveShadow = true;
    } else if (option(a, "For", &forVolume)) {
      haveFor = true;
    } else if (option(a, "Oldest", nullptr)) {
      oldest = true;
    } else if (option(a, "All", nullptr)) {
      all = true;
    } else {
      std::fprintf(stderr, "Error: Invalid option value: '%s'\r\n", a.c_str());
      return 2;
    }
  }
  std::vector<std::string> ids;
  std::vector<win::CShadowCopyRecord> copies = win::listShadowCopies();
  if (haveShadow) {
    ids.push_back(shadow);
  } else if (all) {
    for (const auto& c : copies) ids.push_back(c.id);
  } else if (haveFor && oldest) {
    std::string want = win::toLowerASCII(forVolume);
    if (!want.empty() && want.back() != '\\') want += '\\';
    for (const auto& c : copies) {
      std::string display = win::toLowerASCII(c.volumeDisplay);
      if (!display.empty() && display.back() != '\\') display += '\\';
      if (win::toLowerASCII(c.volumeName) == want || display == want) {
        ids.push_back(c.id);
        break;
      }
    }
  } else {
    std::fprintf(stderr, "Error: Invalid command.\r\n");
    return 2;
  }
  header();
  if (ids.empty()) {
    std::printf("No items found that satisfy the query.\r\n");
    return 1;
  }
  for (const auto& id : ids) {
    if (win::deleteShadowCopy(id) != win::S_OK) {
      std::fprintf(stderr, "Error: The specified shadow copy %s does not exist.\r\n", id.c_str());
      return 1;
    }
  }
  std::printf("Successfully deleted %zu shadow copies.\r\n", ids.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && (args[0] == "/?" || args[0] == "--help" || args[0] == "-h")) {
    header();
    std::printf("  vssadmin list shadows [/Set={ID}]\r\n"
                "  vssadmin delete shadows /Quiet (/Shadow={ID} | /For=VOLUME /Oldest | /All)\r\n\r\n"
                "Exit codes: 0 done, 1 nothing found, 2 bad command line.\r\n");
    return 0;
  }
  if (args.size() >= 2 && win::equalsNoCaseASCII(args[1], "shadows")) {
    std::vector<std::string> rest(args.begin() + 2, args.end());
    if (win::equalsNoCaseASCII(args[0], "list")) return listShadows(rest);
    if (win::equalsNoCaseASCII(args[0], "delete")) return deleteShadows(rest);
  }
  std::fprintf(stderr, "Error: Invalid command.\r\n");
  return 2;
}
