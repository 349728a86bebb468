// The format cases of the image reader tests: every accepted format and
// variant, written with the codec libraries, with the matrix it must give.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "imageio/ImageFixtures.h"

namespace fixtures_io {

struct FormatCase {
    std::string name;
    std::function<std::string(const TempDir&)> write;  // returns the file path
    cv::Mat expected;
    int tolerance = 0;
    int dpi = 72;
    bool binary = false;
};

inline std::ostream& operator<<(std::ostream& os, const FormatCase& c) { return os << c.name; }

std::vector<FormatCase> AllFormatCases();

}  // namespace fixtures_io
