#include "basq/SystemInfo.h"

#include <clocale>
#include <locale.h>
#include <sys/utsname.h>
#include <unistd.h>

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

}  // namespace basq
