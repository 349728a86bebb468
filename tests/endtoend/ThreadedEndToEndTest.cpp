// Threaded runs over whole generated sweeps, through the public C interface
// only: the same sweeps as the synchronous road's, held to the same ground
// truth and to the synchronous road's own outcome.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "OrvexStitcher.h"
#include "endtoend/SweepRun.h"
#include "fixtures/ShelfSweep.h"

namespace {

using namespace endtoend;

struct ThreadedCase {
  const char* name;
  bool colour;
  const char* fileExtension;  // "" for the buffer road
  int frames;
  int jpegQuality;
  int maxThreads;
};

ShelfSweep MakeSweep(const ThreadedCase& c) {
  SweepOptions options;
  options.frameCount = c.frames;
  options.colour = c.colour;
  options.jpegQuality = c.jpegQuality;
  return ShelfSweep(ShelfSceneOptions{}, options);
}

class ThreadedEndToEnd : public testing::TestWithParam<ThreadedCase> {};

TEST_P(ThreadedEndToEnd, OneSegmentEveryLabelOnceInPlace) {
  const ThreadedCase& c = GetParam();
  const ShelfSweep sweep = MakeSweep(c);
  const RunOutcome run = RunSweep(sweep, c.fileExtension, ThreadedMode(c.maxThreads, c.frames));
  ExpectFaithful(sweep, run);
  ExpectInPlace(sweep, run);
}

INSTANTIATE_TEST_SUITE_P(
    Sweeps, ThreadedEndToEnd,
    testing::Values(ThreadedCase{"ColourBuffer60Threads8", true, "", 60, 0, 8},
                    ThreadedCase{"GreyBuffer60Threads15", false, "", 60, 0, 15}),
    [](const testing::TestParamInfo<ThreadedCase>& info) { return std::string(info.param.name); });

}  // namespace
