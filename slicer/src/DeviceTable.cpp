#include "DeviceTable.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace slicer {

namespace {
std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return std::string();
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

std::string normName(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  while (!s.empty() && s.back() == '\\') s.pop_back();
  return s;
}

std::string machineRootFolder() {
  if (const char* root = std::getenv("WINSIM_ROOT"); root && *root) return root;
  if (::geteuid() == 0) return "/var/lib/winsim";
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/.local/share/winsim";
}

int64_t toInt(const std::string& v) { return std::strtoll(v.c_str(), nullptr, 10); }
bool toBool(const std::string& v) { return v == "1" || normName(v) == "true" || normName(v) == "yes"; }
}  // namespace

CDeviceTableView CDeviceTableView::load() {
  std::ifstream in(machineRootFolder() + "/devices.ini");
  if (!in) return CDeviceTableView();
  std::stringstream text;
  text << in.rdbuf();
  return fromText(text.str());
}

CDeviceTableView CDeviceTableView::fromText(const std::string& text) {
  CDeviceTableView table;
  std::istringstream lines(text);
  std::string line;
  Disk* disk = nullptr;
  Volume* volume = nullptr;
  while (std::getline(lines, line)) {
    line = trim(line);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line.front() == '[' && line.back() == ']') {
      const std::string section = trim(line.substr(1, line.size() - 2));
      disk = nullptr;
      volume = nullptr;
      if (section.rfind("disk.", 0) == 0) {
        table.m_disks.push_back(Disk());
        disk = &table.m_disks.back();
        disk->number = static_cast<int>(toInt(section.substr(5)));
      } else if (section.rfind("volume.", 0) == 0) {
        table.m_volumes.push_back(Volume());
        volume = &table.m_volumes.back();
      }
      continue;
    }
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = normName(trim(line.substr(0, eq)));
    const std::string value = trim(line.substr(eq + 1));
    if (disk) {
      if (key == "path") disk->path = value;
      else if (key == "sectorsize") disk->sectorSize = static_cast<int>(toInt(value));
    } else if (volume) {
      if (key == "id") volume->id = value;
      else if (key == "disk") volume->disk = static_cast<int>(toInt(value));
      else if (key == "offset") volume->offset = toInt(value);
      else if (key == "length") volume->length = toInt(value);
      else if (key == "image") volume->image = value;
      else if (key == "extent") {
        Volume::Stretch st{-1, 0, 0};
        std::istringstream parts(value);
        std::string item;
        if (std::getline(parts, item, ',')) st.disk = static_cast<int>(toInt(trim(item)));
        if (std::getline(parts, item, ',')) st.offset = toInt(trim(item));
        if (std::getline(parts, item, ',')) st.length = toInt(trim(item));
        volume->extents.push_back(st);
        if (volume->disk < 0) {
          volume->disk = st.disk;
          volume->offset = st.offset;
          volume->length = st.length;
        }
      }
      else if (key == "mount") volume->mountPoints.push_back(value);
      else if (key == "filesystem") volume->fileSystem = value;
      else if (key == "label") volume->label = value;
      else if (key == "serial") volume->serial = value;
      else if (key == "clusterbytes") volume->clusterBytes = static_cast<int>(toInt(value));
      else if (key == "fixed") volume->fixed = toBool(value);
    }
  }
  return table;
}

const CDeviceTableView::Disk* CDeviceTableView::findDisk(int number) const {
  for (const Disk& d : m_disks)
    if (d.number == number) return &d;
  return nullptr;
}

const CDeviceTableView::Volume* CDeviceTableView::findVolume(const std::string& idOrMount) const {
  const std::string want = normName(idOrMount);
  for (const Volume& v : m_volumes) {
    if (normName(v.id) == want) return &v;
    for (const std::string& m : v.mountPoints)
      if (normName(m) == want) return &v;
  }
  return nullptr;
}

}  // namespace slicer
