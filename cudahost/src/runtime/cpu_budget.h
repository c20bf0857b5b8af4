// How many CPUs this process may keep busy: its affinity mask, bounded by a
// CPU quota of its control group (version 2 or 1) where one is set.
#pragma once

#include <string>

namespace cudahost {
namespace detail {

// CPUs worth of a quota: ceil(quota / period); 0 for no limit (a negative
// or zero quota or period).
unsigned cpusOfQuota(long long quota, long long period);

// The limit in a version 2 cpu.max text ("max 100000" or "150000 100000");
// 0 for no limit or a text that is not one.
unsigned cpusOfCpuMax(const std::string& text);

// CPUs of the affinity mask (hardware threads when the mask is unknown),
// bounded by the control group quota; at least 1.
unsigned cpuBudget();

}  // namespace detail
}  // namespace cudahost
