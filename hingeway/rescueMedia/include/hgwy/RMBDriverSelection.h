#pragma once
// Which of the host's drivers go onto a rescue medium, decided from the
// drivers found and the configuration alone; the creator thread logs each
// decision in its order and installs what was chosen.

#include <map>
#include <set>
#include <string>
#include <vector>

#include "basq/String.h"

namespace RescueMediaBuilderLibrary {

// The classes that the configuration's entries choose over the default
// ones: "-all-" takes every class (the class-less drivers' "unknown" too),
// "-extended-" adds the extended classes, any other entry adds its class.
struct DriverClassSelection {
  bool all = false;
  std::set<basq::String> classes;  // empty with all
};
DriverClassSelection selectDriverClasses(const std::vector<std::string>& entries);

// A class as the driver database holds it, and what becomes of its drivers.
struct DriverClassDecision {
  basq::String driverClass;
  size_t drivers = 0;
  bool selected = false;
  std::vector<basq::String> excluded;  // keys that hold an exclude pattern
  std::vector<basq::String> included;  // the other keys of a selected class
};
// One decision per class, in the classes' order; the patterns are lower
// case and match anywhere in a driver's key.
std::vector<DriverClassDecision> decideDriverImport(const std::map<basq::String, std::set<basq::String>>& classes,
                                                    const DriverClassSelection& selection,
                                                    const std::vector<basq::String>& patterns);

}  // namespace RescueMediaBuilderLibrary
