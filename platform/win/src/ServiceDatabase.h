#pragma once
// The service database's files, shared by the calls of ServiceControl.cpp
// and the supervisor program.

#include <sys/types.h>

#include <string>

#include "win/Ini.h"

namespace win::svcdb {

std::string folder();
std::string recordPath(const std::string& name);
std::string statePath(const std::string& name);
std::string historyPath(const std::string& name);
std::string outputPath(const std::string& name);
std::string controlSocketPath(const std::string& name);
// services.ini of the machine root.
CIniFile settings();

// A name that can stand as a file name of the database.
bool isValidName(const std::string& name);

// The database's exclusive lock (flock of services/.lock) for its scope.
class CLock {
 public:
  CLock();
  ~CLock();
  CLock(const CLock&) = delete;
  CLock& operator=(const CLock&) = delete;

 private:
  int m_fd = -1;
};

// Under the lock.
bool recordExists(const std::string& name);
CIniFile loadState(const std::string& name);
void saveState(const std::string& name, const CIniFile& state);
void appendHistory(const std::string& name, const std::string& line);
// Removes record, state, history, output and unit file.
void removeRecord(const std::string& name);
// The unit folder of services.ini, or /etc/systemd/system where systemd
// runs; empty for none.
std::string unitFolder();
void writeUnit(const std::string& name);
// The unit's file name: the service name in systemd's escape + ".service".
std::string unitFileName(const std::string& name);

// Whether the process lives (and is not a zombie).
bool processAlive(pid_t pid);

}  // namespace win::svcdb
