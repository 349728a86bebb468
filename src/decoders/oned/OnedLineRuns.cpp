// The runs of a scan line as the fragment decoders take them: module and
// ink spread estimated from the widths, widths scaled to the decoders' module.
#include "decoders/oned/OnedLineDecoder.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

#include "decoders/oned/OnedLineParts.h"

namespace qvcode {

using namespace oned_line;

namespace {

// std::round and std::lround (halves away from zero) without the library
// call: every run of every line is rounded several times. The same values:
// x - trunc(x) is exact in doubles (it holds only bits of x), and a zero
// may lose its sign, which no caller tells apart. What lies beyond the
// 64-bit range, or is not a number, goes to the library.
constexpr double kInlineRoundLimit = 4.0e18;

double RoundHalfAway(double x) {
  if (!(std::fabs(x) < kInlineRoundLimit)) return std::round(x);
  const double whole = static_cast<double>(static_cast<int64_t>(x));
  const double fraction = x - whole;
  if (fraction >= 0.5) return whole + 1.0;
  if (fraction <= -0.5) return whole - 1.0;
  return whole;
}

long LroundHalfAway(double x) {
  if (!(std::fabs(x) < kInlineRoundLimit)) return std::lround(x);
  return static_cast<long>(RoundHalfAway(x));
}

// The q-quantile of widths[first], widths[first + 2], ... up to
// widths[last], selected in `scratch`.
double Percentile(const float* widths, int first, int last, double q, std::vector<double>& scratch) {
  scratch.clear();
  for (int i = first; i <= last; i += 2) scratch.push_back(widths[i]);
  if (scratch.empty()) return 0.0;
  const size_t k = static_cast<size_t>(q * static_cast<double>(scratch.size() - 1));
  std::nth_element(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(k), scratch.end());
  return scratch[k];
}

}  // namespace

namespace oned_line {

// Module width m and ink spread s (bars measure k m + s, spaces k m - s),
// from the narrow quarter of bars and spaces (`narrowBar`, `narrowSpace`),
// refined by least squares over the runs whose module count is 1 to 4.
void EstimateModuleAndSpread(const float* widths, int first, int last, std::vector<double>& scratch,
                             double& narrowBar, double& narrowSpace, double& m, double& s) {
  narrowBar = Percentile(widths, first, last, 0.25, scratch);
  narrowSpace = last > first ? Percentile(widths, first + 1, last, 0.25, scratch) : narrowBar;
  m = (narrowBar + narrowSpace) / 2.0;
  s = (narrowBar - narrowSpace) / 2.0;
  for (int pass = 0; pass < 3 && m > 0.0; ++pass) {
    double kk = 0, ks = 0, ss = 0, kw = 0, sw = 0;
    for (int i = first; i <= last; ++i) {
      const double sign = (i - first) % 2 == 0 ? 1.0 : -1.0;
      const double k = RoundHalfAway((widths[i] - sign * s) / m);
      if (k < 1 || k > kMaxModulesPerElement) continue;
      kk += k * k;
      ks += k * sign;
      ss += 1.0;
      kw += k * widths[i];
      sw += sign * widths[i];
    }
    const double det = kk * ss - ks * ks;
    if (!(std::fabs(det) > 1e-9)) break;
    const double mNew = (kw * ss - ks * sw) / det;
    const double sNew = (kk * sw - ks * kw) / det;
    if (!(mNew > 0.0) || !std::isfinite(sNew)) break;
    m = mNew;
    s = sNew;
  }
  // Spread cannot exceed a module without eating the narrow spaces.
  s = std::clamp(s, -0.9 * m, 0.9 * m);
}

void SetLevels(std::vector<OnedRun>& runs) {
  int64_t total = 0;
  for (size_t k = 1; k < runs.size(); ++k) total += runs[k].width;
  int64_t position = 0;
  runs[0].level = 0;
  for (size_t k = 1; k < runs.size(); ++k) {
    runs[k].level = total > 0 ? static_cast<int32_t>(position * 10000 / total) : 0;
    position += runs[k].width;
  }
}

bool BarRange(const float* widths, int count, bool firstIsBar, int& first, int& last) {
  if (widths == nullptr || count < 3) return false;
  for (int i = 0; i < count; ++i) {
    if (!(widths[i] >= 0.f) || !std::isfinite(widths[i])) return false;
  }
  first = firstIsBar ? 0 : 1;
  last = count - 1;
  if ((last - first) % 2 != 0) --last;  // the last bar
  return last - first + 1 >= 3;
}

}  // namespace oned_line

bool PrepareOnedRuns(const float* widths, int count, bool firstIsBar, std::vector<OnedRun>& runs,
                     std::vector<OnedEdge>* edges, int& firstInput) {
  runs.clear();
  if (edges != nullptr) edges->clear();
  int first = 0, last = 0;
  if (!BarRange(widths, count, firstIsBar, first, last)) return false;
  double m = 0.0, s = 0.0, narrowBar = 0.0, narrowSpace = 0.0;
  std::vector<double> scratch;
  EstimateModuleAndSpread(widths, first, last, scratch, narrowBar, narrowSpace, m, s);
  return PrepareScaledRuns(widths, count, firstIsBar, m, s, runs, edges, firstInput);
}

bool PrepareScaledRuns(const float* widths, int count, bool firstIsBar, double m, double s,
                       std::vector<OnedRun>& runs, std::vector<OnedEdge>* edges, int& firstInput) {
  runs.clear();
  if (edges != nullptr) edges->clear();
  int first = 0, last = 0;
  if (!BarRange(widths, count, firstIsBar, first, last) || !(m > 0.0) || !std::isfinite(s)) return false;
  firstInput = first;
  runs.resize(static_cast<size_t>(last - first + 2));
  // The quiet zone before the first bar: what the line gives, at least ten modules.
  OnedRun& quiet = runs[0];
  quiet.colour = kSpaceColour;
  const double before = first > 0 ? widths[0] : 0.0;
  quiet.width = static_cast<int32_t>(LroundHalfAway(std::max(before / m, 10.0) * kUnitsPerModule));
  quiet.modules = quiet.width / kUnitsPerModule;
  // edges[0] is the quiet zone's, then one per run.
  if (edges != nullptr) edges->resize(runs.size());
  double position = 0.0;
  for (int i = first; i <= last; ++i) {
    OnedRun& run = runs[static_cast<size_t>(i - first + 1)];
    const bool bar = (i - first) % 2 == 0;
    run.colour = bar ? kBarColour : kSpaceColour;
    const double corrected = std::max(widths[i] - (bar ? s : -s), 0.05 * m);
    run.width = std::max<int32_t>(1, static_cast<int32_t>(LroundHalfAway(corrected * kUnitsPerModule / m)));
    run.modules = std::max<int32_t>(1, static_cast<int32_t>(LroundHalfAway(corrected / m)));
    if (edges != nullptr) {
      OnedEdge& e = (*edges)[static_cast<size_t>(i - first + 1)];
      e.start = static_cast<float>(position / m);
      e.end = static_cast<float>((position + widths[i]) / m);
    }
    position += widths[i];
  }
  if (edges != nullptr) {
    // The quiet zone's edge ends where the first bar starts.
    OnedEdge& q = edges->front();
    q.start = -static_cast<float>(quiet.modules);
    q.end = 0.f;
  }
  SetLevels(runs);
  return true;
}

}  // namespace qvcode
