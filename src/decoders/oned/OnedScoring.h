#pragma once
// Width scoring and pattern matching shared by the fragment decoders.
// Scores are integers 0..100; 0 means no match.

#include <cstdint>

#include "decoders/oned/OnedRecords.h"

namespace qvcode {

// Scores measured widths against a pattern of module counts with module width
// `moduleWidth` (wide minus narrow in two-width mode). `weights` holds one
// entry per element (all 1 unless the two-width rule clears one); `threshold`
// bounds the deviation of a two-width element. `ctx` may be null.
int ScoreElementWidths(int moduleWidth, const int32_t* widths, int count, const int32_t* pattern,
                       bool tolerant, const int32_t* weights, const FragmentContext* ctx,
                       int threshold);

// Element score with the module width taken from the settings or the widths.
int ScorePatternWidths(const FragmentContext* ctx, const int32_t* widths, int count,
                       const int32_t* pattern);

// Edge-to-edge score (sums of adjacent elements) of Code 128 and Code 93.
int ScoreEdgeDistances(const FragmentContext* ctx, const int32_t* widths, int count,
                       const int32_t* pattern);

// Matches `pattern` (row and element count; value = guard row index for a
// guard) at positions start, start +- step, ... and appends the candidates,
// best first. `subWidths` may be null.
bool MatchPatternAt(const FragmentContext& ctx, const int32_t* widths, const int32_t* subWidths,
                    int widthCount, int start, const OnedPattern& pattern, OnedCandidates& out,
                    int step, int direction, bool guard);

// Code 128 and Code 93 without a local module estimate: when `out` holds
// one or two candidates and a pair of adjacent widths lies more than half a
// module off the best one's, every other row of the table (`rowCount` rows
// of `elements`) scoring above 0.8 of the best by edge distances is added.
void AddEdgeScoredRows(const FragmentContext& ctx, const int32_t* widths, const int32_t* rows, int rowCount,
                       int elements, OnedCandidates& out);

// Matches one table row at position 0 (forward, no guard) and appends its
// best candidate with `value`; true when it matched.
bool AddRowCandidate(const FragmentContext& ctx, const int32_t* widths, const int32_t* subWidths, int widthCount,
                     const int32_t* row, int elements, int value, int step, OnedCandidates& out);

// Rows of a two-width table (wide = 3, narrow = 1) from the wide elements of
// each row ('1' wide, element i weighing bit elements - 1 - i of its mask),
// and each row's mask. False when a row has not `wide` wide elements.
bool BuildTwoWidthRows(const char* const* wideElements, int rowCount, int elements, int wide, int32_t* rows,
                       int32_t* masks);

// Bar positions (even) then space positions (odd), each widest first.
void RankBarsAndSpaces(const int32_t* widths, int barCount, int spaceCount, int32_t* order);
// All positions, widest first.
void RankWidths(const int32_t* widths, int count, int32_t* order);

// Signature of a six-element row (three bars, three spaces).
RankSignature MakeRankSignature(const int32_t* row);
bool ViolatesRankSignature(const RankSignature& signature, const int32_t* order,
                           const int32_t* row, bool lenient);

}  // namespace qvcode
