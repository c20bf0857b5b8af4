#include "cpu_budget.h"

#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace cudahost {
namespace detail {

namespace {

bool readFile(const std::string& path, std::string* text) {
  std::ifstream in(path);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  *text = s.str();
  return true;
}

unsigned tighter(unsigned a, unsigned b) { return a == 0 ? b : (b == 0 || a < b ? a : b); }

// The tightest limit on the group at path and its ancestors below root: a
// quota set on a parent group binds its children too. read gives a group's
// own limit (0 for none).
template <class Read>
unsigned groupLimit(const std::string& root, std::string path, Read read) {
  unsigned limit = 0;
  for (;;) {
    limit = tighter(limit, read(root + path));
    if (path.empty() || path == "/") return limit;
    const size_t slash = path.find_last_of('/');
    path = slash == std::string::npos ? std::string() : path.substr(0, slash);
  }
}

unsigned version2Limit(const std::string& dir) {
  std::string text;
  return readFile(dir + "/cpu.max", &text) ? cpusOfCpuMax(text) : 0;
}

unsigned version1Limit(const std::string& dir) {
  std::string quota, period;
  if (!readFile(dir + "/cpu.cfs_quota_us", &quota) || !readFile(dir + "/cpu.cfs_period_us", &period)) return 0;
  return cpusOfQuota(std::atoll(quota.c_str()), std::atoll(period.c_str()));
}

// The quota from /proc/self/cgroup: "0::/path" for version 2,
// "N:controllers:/path" for version 1 with "cpu" among the controllers.
unsigned cgroupLimit() {
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  unsigned limit = 0;
  while (std::getline(in, line)) {
    const size_t first = line.find(':');
    const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    if (controllers.empty()) {
      std::string probe;
      const bool unified = readFile("/sys/fs/cgroup/cgroup.controllers", &probe);
      limit = tighter(limit, groupLimit(unified ? "/sys/fs/cgroup" : "/sys/fs/cgroup/unified", path, version2Limit));
      continue;
    }
    std::istringstream names(controllers);
    for (std::string name; std::getline(names, name, ',');) {
      if (name != "cpu") continue;
      // The mount may be shared with cpuacct under either name.
      for (const char* mount : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"})
        limit = tighter(limit, groupLimit(mount, path, version1Limit));
    }
  }
  return limit;
}

}  // namespace

unsigned cpusOfQuota(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return 0;
  return static_cast<unsigned>((quota + period - 1) / period);
}

unsigned cpusOfCpuMax(const std::string& text) {
  std::istringstream in(text);
  std::string quota;
  long long period = 0;
  if (!(in >> quota >> period) || quota == "max") return 0;
  char* end = nullptr;
  const long long q = std::strtoll(quota.c_str(), &end, 10);
  return *end == '\0' ? cpusOfQuota(q, period) : 0;
}

unsigned cpuBudget() {
  unsigned n = 0;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<unsigned>(CPU_COUNT(&set));
  if (n == 0) n = std::thread::hardware_concurrency();
  n = tighter(n, cgroupLimit());
  return n == 0 ? 1 : n;
}

}  // namespace detail
}  // namespace cudahost
