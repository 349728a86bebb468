// Figures shared by the end-to-end sweep benchmarks: process memory from
// /proc/self/status, and order statistics of per-frame times.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

#include <sched.h>

namespace sweepfigures {

// A "Vm...:" line of /proc/self/status in MB; 0 when absent.
inline double StatusMegabytes(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const size_t keyLength = std::strlen(key);
  while (std::getline(status, line)) {
    if (line.compare(0, keyLength, key) == 0) return std::stod(line.substr(keyLength)) / 1024.0;  // kB
  }
  return 0.0;
}

// Resets VmHWM to the current RSS (Linux 4.0 and later); false where the
// kernel refuses, and then the peak counts from the start of the process.
inline bool ResetPeakRss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

// Cores the process may run on (what taskset left it).
inline int CoresAllowed() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return CPU_COUNT(&set);
}

// One-minute load average of the machine, for reading a figure taken on a
// shared machine; -1 when unknown.
inline double LoadAverage() {
  std::ifstream loadavg("/proc/loadavg");
  double load = -1.0;
  loadavg >> load;
  return load;
}

inline double MeanOf(const std::vector<double>& ms, int first, int last) {
  return std::accumulate(ms.begin() + first, ms.begin() + last + 1, 0.0) / double(last - first + 1);
}

// Nearest-rank percentile (0 < p <= 100).
inline double Percentile(std::vector<double> ms, double p) {
  std::sort(ms.begin(), ms.end());
  const size_t rank = size_t(std::max(1.0, std::ceil(p / 100.0 * double(ms.size()))));
  return ms[std::min(rank, ms.size()) - 1];
}

inline double Median(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  const size_t n = ms.size();
  return n % 2 ? ms[n / 2] : 0.5 * (ms[n / 2 - 1] + ms[n / 2]);
}

// Least-squares slope of ms against the frame index over frames first..end.
inline double SlopePerFrame(const std::vector<double>& ms, int first) {
  const int n = int(ms.size()) - first;
  double meanX = 0, meanY = 0;
  for (int i = first; i < int(ms.size()); ++i) meanX += i, meanY += ms[size_t(i)];
  meanX /= n;
  meanY /= n;
  double sxy = 0, sxx = 0;
  for (int i = first; i < int(ms.size()); ++i) {
    sxy += (i - meanX) * (ms[size_t(i)] - meanY);
    sxx += (i - meanX) * (i - meanX);
  }
  return sxx > 0 ? sxy / sxx : 0.0;
}

}  // namespace sweepfigures
