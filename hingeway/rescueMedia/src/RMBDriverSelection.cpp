#include "hgwy/RMBDriverSelection.h"

namespace RescueMediaBuilderLibrary {

namespace {

const std::vector<basq::String>& defaultDriverClasses() {
  static const std::vector<basq::String> classes{
      "1394",  "bluetooth", "diskdrive",  "enumbus", "hdc",         "hidclass",  "keyboard",
      "mouse", "mtd",       "net",        "netclient", "netservice", "nettrans", "sbp2",
      "scsiadapter", "system", "ucmclient", "usb",   "usbdevice",   "volume"};
  return classes;
}

const std::vector<basq::String>& extendedDriverClasses() {
  static const std::vector<basq::String> classes{"extension", "dellinstrumentation", "sdhost", "softwarecomponent",
                                                 "wdc_sam"};
  return classes;
}

}  // namespace

DriverClassSelection selectDriverClasses(const std::vector<std::string>& entries) {
  DriverClassSelection selection;
  selection.classes.insert(defaultDriverClasses().begin(), defaultDriverClasses().end());
  for (const std::string& entry : entries) {
    if (entry == "-all-") {
      selection.all = true;
      selection.classes.clear();
    } else if (entry == "-extended-") {
      selection.classes.insert(extendedDriverClasses().begin(), extendedDriverClasses().end());
    } else {
      selection.classes.insert(basq::String::fromUTF8(entry));
    }
  }
  return selection;
}

std::vector<DriverClassDecision> decideDriverImport(const std::map<basq::String, std::set<basq::String>>& classes,
                                                    const DriverClassSelection& selection,
                                                    const std::vector<basq::String>& patterns) {
  std::vector<DriverClassDecision> decisions;
  for (const auto& [cls, keys] : classes) {
    DriverClassDecision& d = decisions.emplace_back();
    d.driverClass = cls;
    d.drivers = keys.size();
    d.selected = selection.all || selection.classes.count(cls) > 0;
    if (!d.selected) continue;
    for (const basq::String& key : keys) {
      bool excluded = false;
      for (const basq::String& p : patterns)
        if (key.contains(p)) excluded = true;
      (excluded ? d.excluded : d.included).push_back(key);
    }
  }
  return decisions;
}

}  // namespace RescueMediaBuilderLibrary
