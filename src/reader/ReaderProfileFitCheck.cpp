// The texts a fitted EAN, UPC-A or UPC-E placement reads under its check
// digit (and parity): the cheapest and the second-cheapest, by dynamic
// programming over the slots.
#include "reader/ReaderProfileFitSteps.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <memory>
#include <optional>
#include <immintrin.h>

namespace quenvale {
namespace qcx {
namespace profile_fit {

// Per number of left digits chosen (0 to 6), the EAN-13 parities so far
// (bit 5 the first digit) that begin a parity some leading digit carries.
struct ParityPrefixes {
  std::array<std::array<bool, 64>, 7> begins{};
  ParityPrefixes() {
    for (int c = 0; c <= 6; ++c) {
      for (int parity : kLeadingParity) begins[static_cast<size_t>(c)][static_cast<size_t>((parity >> (6 - c)) << (6 - c))] = true;
    }
  }
  const std::array<bool, 64>& operator[](size_t c) const { return begins[c]; }
};
const ParityPrefixes kParityPrefixes;
// A check sum plus a weighted digit (at most 9 + 3 x 9), modulo 10.
struct SumModulo10 {
  std::array<int, 37> values{};
  SumModulo10() {
    for (int v = 0; v < 37; ++v) values[static_cast<size_t>(v)] = v % 10;
  }
  int operator[](size_t v) const { return values[v]; }
};
const SumModulo10 kSumModulo10;

// The cost of a valid EAN-13 or EAN-8 text no cheaper than the second
// cheapest: of two valid texts, each slot at its cheapest pattern (an
// EAN-13's left half at the leading digit's parity that costs least), the
// check digit's slot at the digit the others ask for, and again with the
// slot before it at its second-cheapest pattern. 1e300 where none is found.
double SecondValidBound(const Layout& layout, const std::vector<std::array<double, 30>>& costs) {
  const int slots = layout.leftDigits + layout.rightDigits;
  const int last = slots - 1;
  auto cheapest = [&](int c, int from, int to, int besides) {
    int best = -1;
    for (int q = from; q < to; ++q) {
      const double v = costs[static_cast<size_t>(c)][static_cast<size_t>(q)];
      if (q != besides && v < 1e299 && (best < 0 || v < costs[static_cast<size_t>(c)][static_cast<size_t>(best)])) best = q;
    }
    return best;
  };
  std::array<int, 12> path{};
  int lead = 0;
  if (layout.format == kEan13) {
    double least = 1e300;
    lead = -1;
    for (int d = 0; d < 10; ++d) {
      std::array<int, 6> pick{};
      double sum = 0;
      bool found = true;
      for (int c = 0; c < 6 && found; ++c) {
        const bool even = ((kLeadingParity[d] >> (5 - c)) & 1) != 0;
        pick[static_cast<size_t>(c)] = cheapest(c, even ? 10 : 0, even ? 20 : 10, -1);
        found = pick[static_cast<size_t>(c)] >= 0;
        if (found) sum += costs[static_cast<size_t>(c)][static_cast<size_t>(pick[static_cast<size_t>(c)])];
      }
      if (found && sum < least) {
        least = sum;
        lead = d;
        std::copy(pick.begin(), pick.end(), path.begin());
      }
    }
    if (lead < 0) return 1e300;
  }
  for (int c = layout.format == kEan13 ? 6 : 0; c < last; ++c) {
    path[static_cast<size_t>(c)] = cheapest(c, 0, 30, -1);
    if (path[static_cast<size_t>(c)] < 0) return 1e300;
  }
  // The text's cost with the check digit's slot at the digit the others
  // ask for (the last slot is one of the right half's, R patterns).
  auto validCost = [&]() {
    int sum = lead;
    double cost = 0;
    for (int c = 0; c < last; ++c) {
      const int q = path[static_cast<size_t>(c)];
      sum += ((slots - 1 - c) % 2 == 0 ? 1 : 3) * kPatterns[static_cast<size_t>(q)].digit;
      cost += costs[static_cast<size_t>(c)][static_cast<size_t>(q)];
    }
    const double check = costs[static_cast<size_t>(last)][static_cast<size_t>(20 + (10 - sum % 10) % 10)];
    return check < 1e299 ? cost + check : 1e300;
  };
  const double first = validCost();
  const int second = cheapest(last - 1, 0, 30, path[static_cast<size_t>(last - 1)]);
  if (second < 0) return 1e300;
  path[static_cast<size_t>(last - 1)] = second;
  return std::max(first, validCost());
}

Choice ChooseUnderCheck(const Layout& layout, const std::vector<std::array<double, 30>>& costs) {
  const int slots = layout.leftDigits + layout.rightDigits;
  const bool ean13 = layout.format == kEan13;
  const int parityStates = ean13 ? 64 : 1;
  // Weights: digit positions counted from the right end, the check digit
  // weighing 1, the one before it 3, and so on.
  // Per state the two cheapest ways into it: their costs (this slot's and
  // the next's), and per slot where each came from, for the back-track.
  struct Link {
    int16_t from[2] = {-1, -1};
    int8_t rank[2] = {0, 0}, pattern[2] = {-1, -1};
  };
  struct Cost {
    double cost[2] = {1e300, 1e300};
  };
  const int states = 10 * parityStates;
  thread_local std::vector<Cost> layer, nextLayer;
  thread_local std::vector<Link> links;  // slot c + 1's links at [c * states, (c + 1) * states)
  layer.assign(static_cast<size_t>(states), Cost{});
  // Only the links of ways offered are read back, each written as its way
  // was offered (one left over from before is only ever beside a cost of
  // 1e300, which no back-track follows): they need no clearing.
  links.resize(static_cast<size_t>(slots * states));
  layer[0].cost[0] = 0;
  // A way into a state that costs more, with the least the slots after it
  // can add, than two valid texts at hand ends in neither of the two
  // cheapest valid texts: it is left (with a margin far beyond the
  // rounding of the sums, so that only ways that surely cost more go).
  std::array<double, 13> rest{};
  for (int c = slots - 1; c >= 0; --c) {
    const auto& slot = costs[static_cast<size_t>(c)];
    rest[static_cast<size_t>(c)] = rest[static_cast<size_t>(c) + 1] + *std::min_element(slot.begin(), slot.end());
  }
  const double bound = SecondValidBound(layout, costs);
  const double limit = FitBounds() && bound < 1e299 ? bound + 1e-9 * std::fabs(bound) : 1e300;
  for (int c = 0; c < slots; ++c) {
    const int weight = (slots - 1 - c) % 2 == 0 ? 1 : 3;
    // The slot's patterns that can stand, cheapest first: each with its
    // cost, its digit's weighted share of the check sum and its parity bit.
    // The ways from one state and rank go to as many states as there are
    // patterns (each digit and parity leads elsewhere), so the order of
    // their offers decides no tie, and once one costs too much so do all
    // that follow.
    std::array<int8_t, 30> allowed, weighted, parityBit;
    std::array<double, 30> allowedCost;
    int allowedCount = 0;
    for (int q = 0; q < 30; ++q) {
      const double cost = costs[static_cast<size_t>(c)][static_cast<size_t>(q)];
      if (!(cost < 1e299)) continue;
      allowed[static_cast<size_t>(allowedCount++)] = static_cast<int8_t>(q);
    }
    std::stable_sort(allowed.begin(), allowed.begin() + allowedCount, [&](int8_t a, int8_t b) {
      return costs[static_cast<size_t>(c)][static_cast<size_t>(a)] < costs[static_cast<size_t>(c)][static_cast<size_t>(b)];
    });
    for (size_t a = 0; a < static_cast<size_t>(allowedCount); ++a) {
      const Pattern& pat = kPatterns[static_cast<size_t>(allowed[a])];
      allowedCost[a] = costs[static_cast<size_t>(c)][static_cast<size_t>(allowed[a])];
      weighted[a] = static_cast<int8_t>(weight * pat.digit);
      parityBit[a] = static_cast<int8_t>(ean13 && c < 6 && pat.even ? 1 << (5 - c) : 0);
    }
    const double restAfter = rest[static_cast<size_t>(c) + 1];
    const bool leavesParities = ean13 && c < 6 && FitBounds();
    nextLayer.assign(static_cast<size_t>(states), Cost{});
    Link* link = &links[static_cast<size_t>(c * states)];
    for (int st = 0; st < states; ++st) {
      const Cost& from = layer[static_cast<size_t>(st)];
      if (!(from.cost[0] < 1e299)) continue;  // the second is no cheaper than the first
      const int sum0 = st % 10, parity0 = st / 10;
      // An EAN-13's parity so far that begins no parity a leading digit
      // carries ends in no valid text.
      if (ean13 && !kParityPrefixes[static_cast<size_t>(std::min(c, 6))][static_cast<size_t>(parity0)]) continue;
      for (int r = 0; r < 2; ++r) {
        const double base = from.cost[r];
        if (!(base < 1e299)) continue;
        for (int a = 0; a < allowedCount; ++a) {
          const double total = base + allowedCost[static_cast<size_t>(a)];
          if (total + restAfter > limit) break;
          const int parity = parity0 | parityBit[static_cast<size_t>(a)];
          // A state the next slot leaves is not offered.
          if (leavesParities && !kParityPrefixes[static_cast<size_t>(c + 1)][static_cast<size_t>(parity)]) continue;
          const int next = parity * 10 + kSumModulo10[static_cast<size_t>(sum0 + weighted[static_cast<size_t>(a)])];
          const int q = allowed[static_cast<size_t>(a)];
          Cost& cell = nextLayer[static_cast<size_t>(next)];
          Link& to = link[next];
          if (total < cell.cost[0]) {
            cell.cost[1] = cell.cost[0]; to.from[1] = to.from[0]; to.rank[1] = to.rank[0]; to.pattern[1] = to.pattern[0];
            cell.cost[0] = total; to.from[0] = static_cast<int16_t>(st); to.rank[0] = static_cast<int8_t>(r);
            to.pattern[0] = static_cast<int8_t>(q);
          } else if (total < cell.cost[1]) {
            cell.cost[1] = total; to.from[1] = static_cast<int16_t>(st); to.rank[1] = static_cast<int8_t>(r);
            to.pattern[1] = static_cast<int8_t>(q);
          }
        }
      }
    }
    std::swap(layer, nextLayer);
  }
  // End states that pass: EAN-8 sum 0; EAN-13 parity of a leading digit d
  // with (sum + d x the leading digit's weight) = 0 modulo 10 (the leading
  // digit is the 13th from the right: weight 1).
  struct End { double cost; int state, rank, lead; };
  std::vector<End> ends;
  for (int st = 0; st < states; ++st) {
    for (int r = 0; r < 2; ++r) {
      const double cost = layer[static_cast<size_t>(st)].cost[r];
      if (!(cost < 1e299)) continue;
      const int sum = st % 10, parity = st / 10;
      if (!ean13) {
        if (sum == 0) ends.push_back({cost, st, r, -1});
        continue;
      }
      const int* found = std::find(kLeadingParity, kLeadingParity + 10, parity);
      if (found == kLeadingParity + 10) continue;
      const int lead = static_cast<int>(found - kLeadingParity);
      if ((sum + lead) % 10 == 0) ends.push_back({cost, st, r, lead});
    }
  }
  Choice out;
  if (ends.empty()) return out;
  std::sort(ends.begin(), ends.end(), [](const End& a, const End& b) { return a.cost < b.cost; });
  out.cost = ends[0].cost;
  out.second = ends.size() > 1 ? ends[1].cost : 1e300;
  // Back-track the best.
  std::string digits(static_cast<size_t>(slots), '0');
  int st = ends[0].state, r = ends[0].rank;
  for (int c = slots; c > 0; --c) {
    const Link& cell = links[static_cast<size_t>((c - 1) * states + st)];
    digits[static_cast<size_t>(c - 1)] = static_cast<char>('0' + kPatterns[static_cast<size_t>(cell.pattern[r])].digit);
    const int from = cell.from[r], fromRank = cell.rank[r];
    st = from;
    r = fromRank;
  }
  if (ean13) {
    out.upcA = ends[0].lead == 0;
    out.text = out.upcA ? digits : std::string(1, static_cast<char>('0' + ends[0].lead)) + digits;
  } else {
    out.text = digits;
  }
  return out;
}

// UPC-A positions (0 the number system) of a UPC-E's first five digits
// and of its last one (-1: not among them), by the last digit; a
// position's weight in the check is 3 when even, 1 when odd.
void UpcEPositions(int last, int* at) {
  static const int kPositions[4][6] = {
      {1, 2, 8, 9, 10, 3}, {1, 2, 3, 9, 10, -1}, {1, 2, 3, 4, 10, -1}, {1, 2, 3, 4, 5, 10}};
  const int row = last <= 2 ? 0 : last == 3 ? 1 : last == 4 ? 2 : 3;
  std::copy(kPositions[row], kPositions[row] + 6, at);
}
int UpcECheckWeight(int pos) { return pos < 0 ? 0 : (pos % 2 == 0 ? 3 : 1); }

// A UPC-E slot's costs at the parity a number system and check digit give
// it (the slot's L or G patterns).
struct UpcEParityCosts {
  const std::vector<std::array<double, 30>>& costs;
  int parity;
  double operator()(int c, int d) const {
    const bool even = ((parity >> (5 - c)) & 1) != 0;
    return costs[static_cast<size_t>(c)][static_cast<size_t>(even ? 10 + d : d)];
  }
};

// The cost of a valid UPC-E text no cheaper than the second cheapest: per
// number system, check digit and last digit, the text with the first four
// digits at their cheapest patterns and the fifth at the digit the check
// asks for; the second cheapest of those (distinct texts). 1e300 where
// fewer than two are found.
double SecondValidUpcEBound(const std::vector<std::array<double, 30>>& costs) {
  double least[2] = {1e300, 1e300};
  for (int ns = 0; ns < 2; ++ns) {
    for (int check = 0; check < 10; ++check) {
      const UpcEParityCosts slotCost{costs, ns == 0 ? kUpcEParity[check] : 63 - kUpcEParity[check]};
      std::array<int, 4> pick{};
      bool found = true;
      for (int c = 0; c < 4 && found; ++c) {
        int best = -1;
        for (int d = 0; d < 10; ++d) {
          const double v = slotCost(c, d);
          if (v < 1e299 && (best < 0 || v < slotCost(c, best))) best = d;
        }
        pick[static_cast<size_t>(c)] = best;
        found = best >= 0;
      }
      if (!found) continue;
      for (int last = 0; last < 10; ++last) {
        int at[6];
        UpcEPositions(last, at);
        double cost = slotCost(5, last);
        int sum = 3 * ns + UpcECheckWeight(at[5]) * last;
        for (int c = 0; c < 4; ++c) {
          cost += slotCost(c, pick[static_cast<size_t>(c)]);
          sum += UpcECheckWeight(at[c]) * pick[static_cast<size_t>(c)];
        }
        // The fifth digit's weight is 1 or 3 (3 x 7 = 1 modulo 10).
        const int need = ((10 - check) % 10 - sum % 10 + 10) % 10;
        const int fifth = UpcECheckWeight(at[4]) == 1 ? need : (7 * need) % 10;
        cost += slotCost(4, fifth);
        if (!(cost < 1e299)) continue;
        if (cost < least[0]) {
          least[1] = least[0];
          least[0] = cost;
        } else if (cost < least[1]) {
          least[1] = cost;
        }
      }
    }
  }
  return least[1];
}

// UPC-E: the parity of the six digits carries the number system (0 or 1)
// and the check digit, which is that of the UPC-A the digits expand to. Per
// number system, check digit and last digit (which fixes where the others
// stand in the UPC-A), the five leading digits by dynamic programming over
// the check sum, two best per state. As for an EAN-13, a way that costs
// more, with the least the slots after it can add, than two valid texts at
// hand is left (with a margin far beyond the rounding of the sums).
Choice ChooseUpcEUnderCheck(const std::vector<std::array<double, 30>>& costs) {
  // Texts as fixed arrays of digits: the search offers some ten thousand.
  using Digits = std::array<char, 8>;
  struct Best {
    double cost[2] = {1e300, 1e300};
    Digits text[2] = {};
    void Offer(double c, const Digits& t) {
      if (c < cost[0]) {
        cost[1] = cost[0]; text[1] = text[0];
        cost[0] = c; text[0] = t;
      } else if (c < cost[1]) {
        cost[1] = c; text[1] = t;
      }
    }
  };
  const double bound = SecondValidUpcEBound(costs);
  const double limit = FitBounds() && bound < 1e299 ? bound + 1e-9 * std::fabs(bound) : 1e300;
  Best overall;
  for (int ns = 0; ns < 2; ++ns) {
    for (int check = 0; check < 10; ++check) {
      const UpcEParityCosts slotCost{costs, ns == 0 ? kUpcEParity[check] : 63 - kUpcEParity[check]};
      // The least the first five slots can add from each on.
      std::array<double, 6> rest{};
      for (int c = 4; c >= 0; --c) {
        double least = 1e300;
        for (int d = 0; d < 10; ++d) least = std::min(least, slotCost(c, d));
        rest[static_cast<size_t>(c)] = rest[static_cast<size_t>(c) + 1] + least;
      }
      for (int last = 0; last < 10; ++last) {
        int at[6];
        UpcEPositions(last, at);
        const double lastCost = slotCost(5, last);
        if (!(lastCost < 1e299)) continue;
        if (lastCost + rest[0] > limit) continue;
        std::array<Best, 10> states{};
        states[static_cast<size_t>((3 * ns + UpcECheckWeight(at[5]) * last) % 10)].Offer(lastCost, Digits{});
        for (int c = 0; c < 5; ++c) {
          std::array<Best, 10> next{};
          const int weight = UpcECheckWeight(at[c]);
          for (int st = 0; st < 10; ++st) {
            for (int r = 0; r < 2; ++r) {
              const double base = states[static_cast<size_t>(st)].cost[r];
              if (!(base < 1e299)) continue;
              Digits t = states[static_cast<size_t>(st)].text[r];
              for (int d = 0; d < 10; ++d) {
                const double sc = slotCost(c, d);
                if (!(sc < 1e299)) continue;
                if (base + sc + rest[static_cast<size_t>(c) + 1] > limit) continue;
                t[static_cast<size_t>(c)] = static_cast<char>('0' + d);
                next[static_cast<size_t>((st + weight * d) % 10)].Offer(base + sc, t);
              }
            }
          }
          states = next;
        }
        const Best& end = states[static_cast<size_t>((10 - check) % 10)];
        for (int r = 0; r < 2; ++r) {
          if (!(end.cost[r] < 1e299)) continue;
          Digits t{};
          t[0] = static_cast<char>('0' + ns);
          std::copy(end.text[r].begin(), end.text[r].begin() + 5, t.begin() + 1);
          t[6] = static_cast<char>('0' + last);
          t[7] = static_cast<char>('0' + check);
          overall.Offer(end.cost[r], t);
        }
      }
    }
  }
  Choice out;
  out.cost = overall.cost[0];
  out.second = overall.cost[1];
  if (out.cost < 1e299) out.text.assign(overall.text[0].begin(), overall.text[0].end());
  return out;
}

}  // namespace profile_fit
}  // namespace qcx
}  // namespace quenvale
