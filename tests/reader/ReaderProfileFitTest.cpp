// Grey-level fits of EAN-13, UPC-A, EAN-8 and UPC-E on scan-line profiles too
// blurred for edges: 1.4 to 2 pixels per module under a blur of 1 to 1.3
// pixels, noise, ends known to half a module. Read right or not at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/BarcodeEncoders.h"
#include "reader/ReaderProfileFit.h"

namespace {

using quenvale::qcx::FitEanUpcProfile;
using quenvale::qcx::ProfileFitRead;

// A profile sampled every `step` pixels: paper 200, ink 40, the module string
// (quiet zones included) blurred by a Gaussian of `sigma` and a pixel's width.
// Under perspective the module drifts along the line: by `drift` of
// `module` from the string's first module to its last, `module` in the middle.
std::vector<float> Profile(const std::string& modules, double module, double sigma, double step, double noise,
                           uint32_t seed, double* x0, double* x1, double drift = 0.0) {
  const double origin = 20.0;
  const double n = static_cast<double>(modules.size());
  auto edge = [&](double j) { return origin + module * (j + 0.5 * drift * j * (j - n) / n); };
  const size_t first = modules.find('1'), last = modules.rfind('1');
  *x0 = edge(static_cast<double>(first));
  *x1 = edge(static_cast<double>(last + 1));
  const double s = std::sqrt(sigma * sigma + 1.0 / 12.0);
  const double length = origin * 2 + static_cast<double>(modules.size()) * module;
  std::mt19937 rng(seed);
  std::normal_distribution<double> gauss(0.0, noise);
  std::vector<float> p;
  for (double x = 0; x < length; x += step) {
    double dark = 0;
    for (size_t j = 0; j < modules.size(); ++j) {
      if (modules[j] != '1') continue;
      const double a = edge(static_cast<double>(j)), b = edge(static_cast<double>(j + 1));
      dark += 0.5 * (std::erfc(-(x - a) / s * 0.7071067811865476) - std::erfc(-(x - b) / s * 0.7071067811865476));
    }
    p.push_back(static_cast<float>(200.0 - 160.0 * dark + gauss(rng)));
  }
  return p;
}

// `n` pseudo-random digits from `lowest` to 9, drawn from `*state`.
std::string NextDigits(uint32_t* state, int n, char lowest) {
  std::string d;
  const uint32_t choices = static_cast<uint32_t>('9' - lowest + 1);
  for (int i = 0; i < n; ++i) {
    *state = *state * 1664525u + 1013904223u;
    d.push_back(static_cast<char>(lowest + static_cast<char>((*state >> 16) % choices)));
  }
  return d;
}

TEST(ReaderProfileFit, ReadsBlurredSymbolsOrNothing) {
  struct Case {
    const char* name;
    double module, sigma;
    int minimumOf20;
    double drift = 0.0;  // of the module along the symbol (a tilted label)
  };
  const Case cases[] = {
      {"2 px, blur 1.3", 2.0, 1.3, 18},   {"1.65 px, blur 1.0", 1.65, 1.0, 18},
      {"1.65 px, blur 1.3", 1.65, 1.3, 14}, {"1.4 px, blur 1.0", 1.4, 1.0, 16},
      {"1.4 px, blur 1.3", 1.4, 1.3, 10},
      {"2 px, blur 1.0, module drifting 20 %", 2.0, 1.0, 14, 0.2},
      {"2 px, blur 1.0, module drifting -12 %", 2.0, 1.0, 16, -0.12},
      {"1.65 px, blur 1.0, module drifting 15 %", 1.65, 1.0, 13, 0.15},
  };
  uint32_t state = 5;
  auto digits = [&state](int n) { return NextDigits(&state, n, '0'); };
  for (const Case& c : cases) {
    int read = 0, wrong = 0;
    for (uint32_t k = 0; k < 20; ++k) {
      std::string text, modules;
      uint32_t format = 0;
      switch (k % 3) {
        case 0: text = digits(12); modules = fixtures::EncodeEan13(text); text += fixtures::EanCheckDigit(text); format = 0x20u; break;
        case 1: text = digits(11); modules = fixtures::EncodeUpcA(text); text += fixtures::EanCheckDigit(text); format = 0x80u; break;
        default: text = digits(7); modules = fixtures::EncodeEan8(text); text += fixtures::EanCheckDigit(text); format = 0x40u; break;
      }
      if (format == 0x20u && text[0] == '0') text[0] = '5', modules = fixtures::EncodeEan13(text.substr(0, 12)), text = text.substr(0, 12) + fixtures::EanCheckDigit(text.substr(0, 12));
      double x0 = 0, x1 = 0;
      const float step = static_cast<float>(std::min(0.5, c.module / 4.0));
      const std::vector<float> p = Profile(modules, c.module, c.sigma, step, 2.0, k, &x0, &x1, c.drift);
      // Ends as blurred edges give them: off by up to a third of a module.
      const int j = static_cast<int>(k);
      const float e0 = static_cast<float>(x0 + ((j % 3) - 1) * 0.3 * c.module);
      const float e1 = static_cast<float>(x1 - ((j % 5) - 2) * 0.15 * c.module);
      ProfileFitRead r;
      if (!FitEanUpcProfile(p, step, {e0}, {e1}, static_cast<float>(c.module), 0x20u | 0x40u | 0x80u, &r)) continue;
      if (r.text == text && r.format == format) ++read;
      else {
        ++wrong;
        std::printf("  %s: %s read as %s (format %x)\n", c.name, text.c_str(), r.text.c_str(), r.format);
      }
    }
    std::printf("%-20s %2d / 20 read, %d wrong\n", c.name, read, wrong);
    EXPECT_GE(read, c.minimumOf20) << c.name;
    EXPECT_EQ(wrong, 0) << c.name;
  }
}

}  // namespace

namespace {

// Stretches of EAN length that hold no EAN: Code 128 and random modules
// between quiet zones, blurred alike, are refused.
TEST(ReaderProfileFit, OtherBarsReadNothing) {
  std::mt19937 rng(3);
  int read = 0;
  for (int k = 0; k < 60; ++k) {
    std::string modules(10, '0');
    if (k % 2 == 0) {
      modules = fixtures::EncodeCode128Values(fixtures::Code128ValuesForText("QV" + std::to_string(100000 + k * 7919)));
    } else {
      modules += "101";
      for (int j = 0; j < 89; ++j) modules.push_back(rng() % 2 ? '1' : '0');
      modules += "101" + std::string(10, '0');
    }
    const size_t first = modules.find('1'), last = modules.rfind('1');
    const double module = 1.4 + 0.1 * (k % 7), sigma = 0.8 + 0.1 * (k % 6);
    double x0 = 0, x1 = 0;
    const float step = 0.4f;
    const std::vector<float> p = Profile(modules, module, sigma, step, 2.0, static_cast<uint32_t>(k), &x0, &x1);
    // Ends at the symbol's own ends, its module taken as an EAN-13's or EAN-8's.
    const double span = static_cast<double>(last - first + 1);
    ProfileFitRead r;
    const bool found = FitEanUpcProfile(p, step, {static_cast<float>(x0)}, {static_cast<float>(x1)},
                                        static_cast<float>(module * span / (k % 4 < 2 ? 95.0 : 67.0)),
                                        0x20u | 0x40u | 0x80u, &r);
    // The same stretch as a UPC-E's, where it is as long as one.
    ProfileFitRead e;
    const bool foundUpcE = FitEanUpcProfile(p, step, {static_cast<float>(x0)}, {static_cast<float>(x1)},
                                            static_cast<float>(module * span / 51.0), 0x100u, &e);
    if (foundUpcE) std::printf("  %d read as UPC-E %s\n", k, e.text.c_str());
    read += foundUpcE ? 1 : 0;
    if (found) std::printf("  %d read as %s\n", k, r.text.c_str());
    read += found ? 1 : 0;
  }
  EXPECT_EQ(read, 0);
}

}  // namespace

namespace {

// UPC-E: six digits whose parity carries the number system and the check
// digit of the UPC-A they expand to, no middle guard. Read right or not at
// all; and the left half of an EAN-13 (start guard, six digits, then the
// middle guard and a bar, which look like UPC-E's end guard) is no UPC-E.
TEST(ReaderProfileFit, ReadsBlurredUpcEOrNothing) {
  struct Case {
    const char* name;
    double module, sigma;
    int minimumOf20;
    double drift = 0.0;
  };
  const Case cases[] = {{"2 px, blur 1.3", 2.0, 1.3, 18}, {"1.65 px, blur 1.0", 1.65, 1.0, 18},
                        {"1.4 px, blur 1.0", 1.4, 1.0, 15}, {"2 px, blur 1.0, module drifting 20 %", 2.0, 1.0, 18, 0.2},
                        {"2 px, blur 1.0, module drifting -15 %", 2.0, 1.0, 18, -0.15}};
  std::mt19937 rng(11);
  for (const Case& c : cases) {
    int read = 0, wrong = 0;
    for (uint32_t k = 0; k < 20; ++k) {
      std::string seven(1, k % 2 == 0 ? '0' : '1');
      for (int i = 0; i < 6; ++i) seven.push_back(static_cast<char>('0' + rng() % 10));
      const std::string modules = fixtures::EncodeUpcE(seven);
      const std::string text = seven + fixtures::EanCheckDigit(fixtures::ExpandUpcEText(seven + "0").substr(0, 11));
      double x0 = 0, x1 = 0;
      const float step = static_cast<float>(std::min(0.5, c.module / 4.0));
      const std::vector<float> p = Profile(modules, c.module, c.sigma, step, 2.0, k, &x0, &x1, c.drift);
      const int j = static_cast<int>(k);
      const float e0 = static_cast<float>(x0 + ((j % 3) - 1) * 0.3 * c.module);
      const float e1 = static_cast<float>(x1 - ((j % 5) - 2) * 0.15 * c.module);
      ProfileFitRead r;
      if (!FitEanUpcProfile(p, step, {e0}, {e1}, static_cast<float>(c.module), 0x100u, &r)) continue;
      if (r.text == text && r.format == 0x100u) {
        ++read;
      } else {
        ++wrong;
        std::printf("  %s: %s read as %s (format %x)\n", c.name, text.c_str(), r.text.c_str(), r.format);
      }
    }
    std::printf("%-20s %2d / 20 UPC-E read, %d wrong\n", c.name, read, wrong);
    EXPECT_GE(read, c.minimumOf20) << c.name;
    EXPECT_EQ(wrong, 0) << c.name;
  }

  int halves = 0;
  for (int k = 0; k < 40; ++k) {
    std::string twelve;
    for (int i = 0; i < 12; ++i) twelve.push_back(static_cast<char>('0' + rng() % 10));
    const std::string modules = fixtures::EncodeEan13(twelve);
    const size_t first = modules.find('1');
    const double module = 1.4 + 0.1 * (k % 7), sigma = 0.8 + 0.1 * (k % 6);
    double x0 = 0, x1 = 0;
    const float step = 0.4f;
    std::vector<float> p = Profile(modules, module, sigma, step, 2.0, static_cast<uint32_t>(k), &x0, &x1);
    // Every other line stops 25 modules past the would-be UPC-E, short of
    // the EAN-13's end (a strip cut to a zone that split at the middle guard).
    if (k % 2 == 1) p.resize(static_cast<size_t>((x0 + 76.0 * module) / step));
    // The would-be UPC-E's end: its 51 modules from the EAN-13's first bar.
    const float end = static_cast<float>(x0 + 51.0 * module);
    ProfileFitRead r;
    if (FitEanUpcProfile(p, step, {static_cast<float>(x0)}, {end}, static_cast<float>(module), 0x100u, &r)) {
      std::printf("  EAN-13 %s (first bar at module %zu): left half read as UPC-E %s\n", twelve.c_str(), first,
                  r.text.c_str());
      ++halves;
    }
  }
  EXPECT_EQ(halves, 0);
}

// The frame's edge a few modules past the would-be UPC-E of an EAN-13's
// left half: beyond it the line only repeats the border pixel, as light as
// a quiet zone, and the frame shows too little of what follows to tell a
// UPC-E from half an EAN-13. The same UPC-E labels with the frame's edge
// far enough beyond them still read.
TEST(ReaderProfileFit, FrameEdgeAfterAnEan13LeftHalfIsNoUpcE) {
  struct Case {
    const char* name;
    bool upcE;           // a whole UPC-E, else an EAN-13 cut after its left half
    double edgeModules;  // the frame's edge, modules past the UPC-E's last bar
    bool reads;
  };
  const Case cases[] = {
      {"EAN-13 cut 3 modules past its middle guard", false, 3.0, false},
      {"EAN-13 cut 6 modules past its middle guard", false, 6.0, false},
      {"EAN-13 cut 10 modules past its middle guard", false, 10.0, false},
      {"UPC-E, frame edge 3 modules past it", true, 3.0, false},
      {"UPC-E, frame edge 20 modules past it", true, 20.0, true},
  };
  std::mt19937 rng(17);
  for (const Case& c : cases) {
    int read = 0, tried = 0;
    for (int k = 0; k < 12; ++k) {
      std::string modules;
      if (c.upcE) {
        std::string seven(1, '0');
        for (int i = 0; i < 6; ++i) seven.push_back(static_cast<char>('0' + rng() % 10));
        // Three modules of quiet zone, then a dark edge 12 modules wide.
        modules = fixtures::EncodeUpcE(seven);
        modules = modules.substr(0, modules.rfind('1') + 1) + "000" + std::string(12, '1') + std::string(20, '0');
      } else {
        std::string twelve(1, static_cast<char>('1' + rng() % 9));
        for (int i = 0; i < 11; ++i) twelve.push_back(static_cast<char>('0' + rng() % 10));
        modules = fixtures::EncodeEan13(twelve);
      }
      const double module = 1.65, sigma = 1.0;
      const float step = 0.4f;
      double x0 = 0, x1 = 0;
      std::vector<float> p = Profile(modules, module, sigma, step, 2.0, static_cast<uint32_t>(k), &x0, &x1);
      const float end = static_cast<float>(x0 + 51.0 * module);
      // Beyond the edge the strip repeats the frame's last pixel.
      const float frameEnd = static_cast<float>(end + c.edgeModules * module);
      const size_t cut = std::min(p.size(), static_cast<size_t>(frameEnd / step) + 1);
      std::fill(p.begin() + static_cast<std::ptrdiff_t>(cut), p.end(), p[cut - 1]);
      ProfileFitRead r;
      ++tried;
      if (FitEanUpcProfile(p, step, {static_cast<float>(x0)}, {end}, static_cast<float>(module), 0x100u, &r,
                           frameEnd)) {
        ++read;
      }
    }
    std::printf("%-48s %2d / %d read as UPC-E\n", c.name, read, tried);
    if (c.reads) {
      EXPECT_GE(read, tried - 1) << c.name;
    } else {
      EXPECT_EQ(read, 0) << c.name;
    }
  }
}

}  // namespace

namespace {

using quenvale::qcx::FitCode128Profile;

// A Code 128 symbol as a label prints it: 3 modules of quiet zone before a
// dark edge on both sides; *first and *last the module indices of the
// symbol's first and last bar. `checkDelta` makes a wrong check character;
// `dropCharacters` cuts that many characters before the check (and the
// check with them) as a symbol cut short by the frame would end.
std::string Code128Label(const std::string& text, int checkDelta, int dropCharacters, size_t* first, size_t* last) {
  std::string symbol = fixtures::EncodeCode128Values(fixtures::Code128ValuesForText(text), checkDelta);
  symbol = symbol.substr(symbol.find('1'), symbol.rfind('1') - symbol.find('1') + 1);
  if (dropCharacters > 0) symbol = symbol.substr(0, symbol.size() - 13 - 11 * static_cast<size_t>(dropCharacters + 1));
  const std::string edge = "11111", quiet = "000";
  *first = edge.size() + quiet.size();
  *last = *first + symbol.size() - 1;
  return edge + quiet + symbol + quiet + edge;
}

// Code 128 too blurred for edges, read by the grey-level fit: code sets A,
// B and C, short and long symbols, 1.4 and 1.65 pixels per module under a
// blur of 1.0 to 1.4, read both ways round (a reversed line is mirrored, as
// the reader mirrors it). Ends as blurred edges give them: a third of a
// module off. Read right or not at all.
TEST(ReaderProfileFitCode128, ReadsBlurredSymbolsOrNothing) {
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    double module, sigma;
    bool reversed;  // the line also read right to left first
    int minimumRead;
  };
  const std::string controls = std::string("\x01") + "AB" + std::string("\x1d") + "7";
  const Case cases[] = {
      {"set B, 1.65 px, blur 1.0", {"QV4821", "Shelf-7", "ab12Z", "P0-9x"}, 1.65, 1.0, false, 4},
      {"set C, 1.65 px, blur 1.3", {"12345678", "00420017", "987654", "55667788990011"}, 1.65, 1.3, false, 3},
      {"set A, 1.4 px, blur 1.0", {controls, std::string("\x02") + "XY", std::string("\x04") + "K9"}, 1.4, 1.0, false, 2},
      {"long, 1.4 px, blur 1.3", {"RACK-0042-SHELF-B", "ITEM00771234QX"}, 1.4, 1.3, false, 1},
      {"set B, 1.4 px, blur 1.4", {"QV4821", "LOT77", "x-ray"}, 1.4, 1.4, false, 1},
      {"reversed, 1.65 px, blur 1.3", {"QV4821", "12345678", "Shelf-7"}, 1.65, 1.3, true, 2},
  };
  for (const Case& c : cases) {
    int read = 0, wrong = 0;
    for (size_t t = 0; t < c.texts.size(); ++t) {
      size_t first = 0, last = 0;
      const std::string modules = Code128Label(c.texts[t], 0, 0, &first, &last);
      const float step = static_cast<float>(std::min(0.5, c.module / 4.0));
      double unused0 = 0, unused1 = 0;
      std::vector<float> p = Profile(modules, c.module, c.sigma, step, 2.0, static_cast<uint32_t>(t), &unused0, &unused1);
      const float span = static_cast<float>(p.size() - 1) * step;
      const int j = static_cast<int>(t);
      float e0 = static_cast<float>(20.0 + static_cast<double>(first) * c.module + ((j % 3) - 1) * 0.3 * c.module);
      float e1 = static_cast<float>(20.0 + static_cast<double>(last + 1) * c.module - ((j % 2) - 0.5) * 0.4 * c.module);
      ProfileFitRead r;
      if (c.reversed) {
        // Right to left the stop reads as no start: nothing, until the
        // line is mirrored back as the reader mirrors it.
        std::reverse(p.begin(), p.end());
        if (FitCode128Profile(p, step, {span - e1}, {span - e0}, static_cast<float>(1.3 * c.module), &r)) ++wrong;
        std::reverse(p.begin(), p.end());
      }
      // The line's module estimate of a blurred line is too wide.
      if (!FitCode128Profile(p, step, {e0}, {e1}, static_cast<float>(1.3 * c.module), &r)) continue;
      if (r.text == c.texts[t] && r.format == 0x2u) {
        ++read;
      } else {
        ++wrong;
        std::printf("  %s: read as %s (format %x)\n", c.name, r.text.c_str(), r.format);
      }
    }
    std::printf("%-28s %d / %zu read, %d wrong\n", c.name, read, c.texts.size(), wrong);
    EXPECT_GE(read, c.minimumRead) << c.name;
    EXPECT_EQ(wrong, 0) << c.name;
  }
}

// A label's line sampled every `step` pixels, and its ends as blurred
// edges give them: a fifth of a module inside the first bar, a tenth inside
// the last.
struct Code128Case {
  const char* name;
  const char* text;
  double module, sigma;
};
struct Code128Line {
  std::vector<float> profile;
  float e0, e1;
};
Code128Line Code128LabelLine(const Code128Case& c, float step) {
  size_t first = 0, last = 0;
  const std::string modules = Code128Label(c.text, 0, 0, &first, &last);
  double unused0 = 0, unused1 = 0;
  Code128Line line;
  line.profile = Profile(modules, c.module, c.sigma, step, 2.0, 7, &unused0, &unused1);
  line.e0 = static_cast<float>(20.0 + static_cast<double>(first) * c.module + 0.2 * c.module);
  line.e1 = static_cast<float>(20.0 + static_cast<double>(last + 1) * c.module - 0.1 * c.module);
  return line;
}

// A line's module estimate of 2.2 pixels lets some twenty-five lengths
// fit between the ends; those the one-sweep screen leaves unrefined never
// include the symbol's own: labels of short and long texts at 1.4 and 1.65
// pixels per module read right under that estimate.
TEST(ReaderProfileFitCode128, ReadsUnderAWideModuleEstimate) {
  const Code128Case cases[] = {
      {"set B, 1.65 px, blur 1.0", "QV4821", 1.65, 1.0},
      {"set B, 1.4 px, blur 1.0", "Shelf-7", 1.4, 1.0},
      {"set C, 1.65 px, blur 1.3", "00420017", 1.65, 1.3},
      {"set C, 1.4 px, blur 1.2", "0123456789012", 1.4, 1.2},
      {"long, 1.4 px, blur 1.0", "RACK-0042-SHELF-B", 1.4, 1.0},
      {"long, 1.65 px, blur 1.3", "ITEM00771234QX", 1.65, 1.3},
  };
  for (const Code128Case& c : cases) {
    const float step = static_cast<float>(std::min(0.5, c.module / 4.0));
    const Code128Line line = Code128LabelLine(c, step);
    ProfileFitRead r;
    ASSERT_TRUE(FitCode128Profile(line.profile, step, {line.e0}, {line.e1}, 2.2f, &r)) << c.name;
    EXPECT_EQ(r.text, c.text) << c.name;
  }
}

// A line sampled finely enough that the ends' placements take a few
// hundred samples (where a placement takes its blur's coverages from a
// table over the module's phase) reads the same labels as the coarse
// sampling the reader takes, at the same ends.
TEST(ReaderProfileFitCode128, ReadsAtAnySampling) {
  const Code128Case cases[] = {
      {"set B, 1.65 px, blur 1.0", "QV4821", 1.65, 1.0},
      {"set C, 1.4 px, blur 1.3", "00420017", 1.4, 1.3},
  };
  for (const Code128Case& c : cases) {
    std::vector<ProfileFitRead> reads;
    for (float step : {0.5f, 0.1f}) {
      const Code128Line line = Code128LabelLine(c, step);
      ProfileFitRead r;
      ASSERT_TRUE(FitCode128Profile(line.profile, step, {line.e0}, {line.e1}, static_cast<float>(1.3 * c.module), &r))
          << c.name << ", step " << step;
      EXPECT_EQ(r.text, c.text) << c.name << ", step " << step;
      reads.push_back(r);
    }
    EXPECT_NEAR(reads[1].x0, reads[0].x0, 0.25 * c.module) << c.name;
    EXPECT_NEAR(reads[1].x1, reads[0].x1, 0.25 * c.module) << c.name;
  }
}

// Stretches that hold no valid Code 128 read nothing: a wrong check
// character, a symbol cut short before its check and stop, and random
// modules between a Code 128 start and stop.
TEST(ReaderProfileFitCode128, RefusesInvalidSymbols) {
  struct Case {
    const char* name;
    int checkDelta, dropCharacters;
    bool noise;
  };
  const Case cases[] = {
      {"wrong check", 1, 0, false}, {"check off by 50", 50, 0, false},
      {"truncated", 0, 2, false},   {"noise", 0, 0, true},
  };
  const char* const texts[] = {"QV4821", "12345678", "Shelf-7", "RACK-0042"};
  std::mt19937 rng(11);
  for (const Case& c : cases) {
    int read = 0;
    for (int k = 0; k < 8; ++k) {
      size_t first = 0, last = 0;
      std::string modules = Code128Label(texts[k % 4], c.checkDelta, c.dropCharacters, &first, &last);
      if (c.noise) {
        for (size_t q = first + 11; q + 13 <= last - 1; ++q) modules[q] = rng() % 2 ? '1' : '0';
      }
      const double module = 1.4 + 0.05 * (k % 6), sigma = 1.0 + 0.1 * (k % 4);
      const float step = 0.35f;
      double unused0 = 0, unused1 = 0;
      const std::vector<float> p = Profile(modules, module, sigma, step, 2.0, static_cast<uint32_t>(k), &unused0, &unused1);
      const float e0 = static_cast<float>(20.0 + static_cast<double>(first) * module);
      const float e1 = static_cast<float>(20.0 + static_cast<double>(last + 1) * module);
      ProfileFitRead r;
      if (FitCode128Profile(p, step, {e0}, {e1}, static_cast<float>(1.3 * module), &r)) {
        ++read;
        std::printf("  %s %d: read as %s\n", c.name, k, r.text.c_str());
      }
    }
    EXPECT_EQ(read, 0) << c.name;
  }
}

}  // namespace

namespace {

// Fits of whole symbols that the tests below pin: EAN and Code 128 at the
// small modules and blurs the fit is for, ends off by a fifth of a module;
// modules down to 0.9 px, whose blur reaches over a dozen module edges, and
// tilted labels, whose module drifts along them.
struct PinnedFit {
  const char* name;
  std::string text;  // digits of an EAN-13, EAN-8 or UPC-E without check, or a Code 128 text
  std::string read;  // the text read
  uint32_t kind;     // 0x20 EAN-13, 0x40 EAN-8, 0x100 UPC-E, 0x2 Code 128
  double module, sigma;
  // The fit's score and its first and last bar edge (profile x).
  int score;
  float x0, x1;
  double drift = 0.0;  // of the module along the symbol (a tilted label)
};

const PinnedFit kPinnedFits[] = {
    {"EAN-13 at 1.65 px, blur 1.0", "590123412345", "5901234123457", 0x20u, 1.65, 1.0, 91, 36.583282f, 193.331726f},
    {"EAN-8 at 1.4 px, blur 1.3", "9638507", "96385074", 0x40u, 1.4, 1.3, 90, 33.652821f, 127.869064f},
    {"EAN-13 at 2 px, blur 1.3", "400638133393", "4006381333931", 0x20u, 2.0, 1.3, 87, 39.801895f, 230.398102f},
    {"UPC-E at 1.65 px, blur 1.0", "0123456", "01234565", 0x100u, 1.65, 1.0, 89, 36.337914f, 120.731041f},
    {"Code 128 at 1.65 px, blur 1.0", "ORVEX-2718", "ORVEX-2718", 0x2u, 1.65, 1.0, 90, 33.036106f, 254.381943f},
    {"Code 128 at 1.4 px, blur 1.2", "0123456789012", "0123456789012", 0x2u, 1.4, 1.2, 90, 31.270512f, 203.469482f},
    {"EAN-13 at 1.4 px, blur 1.3", "871234567890", "8712345678906", 0x20u, 1.4, 1.3, 89, 33.651985f, 167.278671f},
    {"EAN-8 at 2 px, blur 1.0", "5512345", "55123457", 0x40u, 2.0, 1.0, 88, 39.802689f, 174.098663f},
    {"UPC-E at 1.4 px, blur 1.2", "0654321", "06543217", 0x100u, 1.4, 1.2, 89, 33.653702f, 105.677536f},
    {"EAN-13 at 2 px, blur 1.6", "761234567890", "7612345678900", 0x20u, 2.0, 1.6, 93, 40.100948f, 230.099060f},
    {"EAN-13 at 1.0 px, blur 1.3", "590123412345", "5901234123457", 0x20u, 1.0, 1.3, 87, 29.751423f, 125.049530f},
    {"EAN-13 at 0.9 px, blur 1.0", "400638133393", "4006381333931", 0x20u, 0.9, 1.0, 88, 28.910852f, 114.275429f},
    {"EAN-8 at 1.0 px, blur 1.6", "9638507", "96385074", 0x40u, 1.0, 1.6, 77, 29.901344f, 97.198654f},
    {"UPC-E at 1.0 px, blur 1.3", "0654321", "06543217", 0x100u, 1.0, 1.3, 92, 29.752649f, 81.347359f},
    {"Code 128 at 1.0 px, blur 1.0", "ORVEX-2718", "ORVEX-2718", 0x2u, 1.0, 1.0, 65, 28.050337f, 162.199326f},
    {"Code 128 at 1.2 px, blur 1.6", "0123456789012", "0123456789012", 0x2u, 1.2, 1.6, 88, 29.660221f, 177.259567f},
    {"EAN-13 at 2 px, blur 1.0, drifting -12 %", "871234567890", "8712345678906", 0x20u, 2.0, 1.0, 89, 40.897545f,
     231.194702f, -0.12},
    {"EAN-13 at 2 px, blur 1.0, drifting 15 %", "761234567890", "7612345678900", 0x20u, 2.0, 1.0, 91, 38.731380f,
     228.729492f, 0.15},
    {"EAN-13 at 1.65 px, blur 1.0, drifting 15 %", "400638133393", "4006381333931", 0x20u, 1.65, 1.0, 85, 35.206669f,
     192.448547f, 0.15},
    {"EAN-8 at 2 px, blur 1.0, drifting 15 %", "5512345", "55123457", 0x40u, 2.0, 1.0, 80, 38.176445f, 172.173752f, 0.15},
    {"UPC-E at 2 px, blur 1.0, drifting 20 %", "0123456", "01234565", 0x100u, 2.0, 1.0, 82, 37.786983f, 140.081696f, 0.2},
};

struct FitOutcome {
  bool found = false;
  ProfileFitRead read;
  quenvale::qcx::ProfileFitNearness near;  // residuals the fit came to, to the bit
};

FitOutcome FitPinned(const PinnedFit& c) {
  const bool code128 = c.kind == 0x2u;
  std::string modules;
  size_t first = 0, last = 0;
  if (code128) {
    modules = Code128Label(c.text, 0, 0, &first, &last);
  } else {
    modules = c.kind == 0x20u ? fixtures::EncodeEan13(c.text)
                              : c.kind == 0x40u ? fixtures::EncodeEan8(c.text) : fixtures::EncodeUpcE(c.text);
  }
  double x0 = 0, x1 = 0;
  const float step = static_cast<float>(std::min(0.5, c.module / 4.0));
  const std::vector<float> p = Profile(modules, c.module, c.sigma, step, 2.0, 3, &x0, &x1, c.drift);
  // A Code 128 label begins with a dark edge before its quiet zone.
  if (code128) {
    x0 = 20.0 + static_cast<double>(first) * c.module;
    x1 = 20.0 + static_cast<double>(last + 1) * c.module;
  }
  const float e0 = static_cast<float>(x0 + 0.2 * c.module), e1 = static_cast<float>(x1 - 0.1 * c.module);
  FitOutcome o;
  o.found = code128 ? quenvale::qcx::FitCode128Profile(p, step, {e0}, {e1}, static_cast<float>(1.3 * c.module), &o.read,
                                                      quenvale::qcx::kProfileFitQuietModules, &o.near)
                    : FitEanUpcProfile(p, step, {e0}, {e1}, static_cast<float>(c.module), 0x20u | 0x40u | 0x80u | 0x100u,
                                       &o.read, quenvale::qcx::kProfileNoFrameEdge,
                                       quenvale::qcx::kProfileFitQuietModules, &o.near);
  return o;
}

bool SameOutcome(const FitOutcome& a, const FitOutcome& b) {
  return a.found == b.found && a.read.text == b.read.text && a.read.format == b.read.format &&
         a.read.x0 == b.read.x0 && a.read.x1 == b.read.x1 && a.read.score == b.read.score &&
         a.read.modules == b.read.modules && a.near.placement == b.near.placement && a.near.ends == b.near.ends;
}

// The fits keep their working buffers from one placement to the next on a
// thread: a fit reads the same (text, ends, score) whether it runs first or
// after fits of other lengths, symbologies and module sizes, whose buffers
// it then takes over, and on another thread with buffers of its own.
TEST(ReaderProfileFit, ReadsTheSameWhateverRanBefore) {
  std::vector<FitOutcome> alone;
  for (const PinnedFit& c : kPinnedFits) {
    FitOutcome o;
    std::thread([&] { o = FitPinned(c); }).join();
    alone.push_back(o);
  }
  const size_t n = std::size(kPinnedFits);
  for (int round = 0; round < 2; ++round) {
    for (size_t k = 0; k < n; ++k) {
      const size_t i = round == 0 ? k : n - 1 - k;
      EXPECT_TRUE(SameOutcome(FitPinned(kPinnedFits[i]), alone[i])) << kPinnedFits[i].name << ", round " << round;
    }
  }
}

// The blur's coverages are found eight at a time, and the darkness of a
// placement's samples and a slot's Gram sums four at a time, where the
// processor has AVX2: the
// fits read every pinned symbol the same to the bit (text, ends, score, and
// the residuals they came to) one at a time.
TEST(ReaderProfileFit, ReadsTheSameOneCoverageAtATime) {
  std::vector<FitOutcome> wide;
  for (const PinnedFit& c : kPinnedFits) wide.push_back(FitPinned(c));
  quenvale::qcx::UseWideProfileFits(false);
  for (size_t i = 0; i < std::size(kPinnedFits); ++i) {
    EXPECT_TRUE(SameOutcome(FitPinned(kPinnedFits[i]), wide[i])) << kPinnedFits[i].name;
  }
  quenvale::qcx::UseWideProfileFits(true);
}

// The ends' darkness is found eight samples at a time where the processor
// has AVX2, each lane over the modules its own blur reaches: on labels and
// on print between a label's start and stop, sampled from a fifth to more
// than half a module apart (the eight lanes' modules from one to five
// apart), under a module estimate that fits the ends at a few lengths and
// one that fits them at some twenty, the fit reads, places and comes as
// near as it does one coverage at a time, to the bit.
TEST(ReaderProfileFitCode128, ComesAsNearOneCoverageAtATime) {
  struct Case {
    const char* name;
    const char* text;
    double module, sigma;
    float step;
    bool print;  // the characters between start and stop scrambled
  };
  const Case cases[] = {
      {"label, 1.4 px, step 0.35", "Shelf-7", 1.4, 1.0, 0.35f, false},
      {"label, 0.9 px, step 0.5", "QV4821", 0.9, 1.3, 0.5f, false},
      {"label, 2.4 px, step 0.5", "00420017", 2.4, 1.6, 0.5f, false},
      {"print, 1.4 px, step 0.35", "RACK-0042", 1.4, 1.2, 0.35f, true},
      {"print, 1.0 px, step 0.5", "ab12Z", 1.0, 0.9, 0.5f, true},
  };
  std::mt19937 rng(23);
  for (const Case& c : cases) {
    size_t first = 0, last = 0;
    std::string modules = Code128Label(c.text, 0, 0, &first, &last);
    if (c.print) {
      for (size_t q = first + 11; q + 13 <= last - 1; ++q) modules[q] = rng() % 2 ? '1' : '0';
    }
    double unused0 = 0, unused1 = 0;
    const std::vector<float> p = Profile(modules, c.module, c.sigma, c.step, 2.0, 5, &unused0, &unused1);
    const float e0 = static_cast<float>(20.0 + static_cast<double>(first) * c.module + 0.2 * c.module);
    const float e1 = static_cast<float>(20.0 + static_cast<double>(last + 1) * c.module - 0.1 * c.module);
    for (double estimate : {1.3, 1.7}) {
      FitOutcome o[2];
      for (int wide = 1; wide >= 0; --wide) {
        quenvale::qcx::UseWideProfileFits(wide != 0);
        FitOutcome& out = o[wide];
        out.found = quenvale::qcx::FitCode128Profile(p, c.step, {e0}, {e1}, static_cast<float>(estimate * c.module), &out.read,
                                      quenvale::qcx::kProfileFitQuietModules, &out.near);
      }
      quenvale::qcx::UseWideProfileFits(true);
      EXPECT_TRUE(SameOutcome(o[1], o[0])) << c.name << ", estimate " << estimate;
      EXPECT_LT(o[1].near.ends, 1e29f) << c.name << ", estimate " << estimate;
    }
  }
}

// The fits leave out guard placements that surely fit worse than the best,
// ways under the check that surely cost more than two valid texts, and a
// slot's quadratic terms once its first sweep found them: on the pinned
// symbols, on labels and print between dark edges with other candidate
// ends offered beside the symbol's own (a module off, and inside the
// symbol), both fits read, place and come as near as they do with all of
// that worked out, to the bit.
TEST(ReaderProfileFit, ReadsTheSameWithEveryBoundWorkedOut) {
  auto bothWays = [](const auto& fit) {
    const FitOutcome bounded = fit();
    quenvale::qcx::UseProfileFitBounds(false);
    const FitOutcome worked = fit();
    quenvale::qcx::UseProfileFitBounds(true);
    return SameOutcome(bounded, worked);
  };
  for (const PinnedFit& c : kPinnedFits) EXPECT_TRUE(bothWays([&] { return FitPinned(c); })) << c.name;
  struct Case {
    const char* name;
    uint32_t kind;  // 0x20 EAN-13, 0x40 EAN-8, 0x100 UPC-E, 0x2 Code 128, 0 print
    std::string text;
    double module, sigma;
  };
  const Case cases[] = {
      {"EAN-13 at 1.4 px, blur 1.3", 0x20u, "590123412345", 1.4, 1.3},
      {"EAN-8 at 1.65 px, blur 1.0", 0x40u, "9638507", 1.65, 1.0},
      {"UPC-E at 1.4 px, blur 1.2", 0x100u, "0654321", 1.4, 1.2},
      {"Code 128 at 1.4 px, blur 1.3", 0x2u, "FB1154-AP9427", 1.4, 1.3},
      {"print at 1.4 px, blur 1.2", 0u, "", 1.4, 1.2},
      {"print at 1.65 px, blur 1.0", 0u, "", 1.65, 1.0},
  };
  std::mt19937 rng(11);
  for (const Case& c : cases) {
    std::string symbol;
    if (c.kind == 0u) {
      symbol = "101";
      for (int j = 0; j < 89; ++j) symbol.push_back(rng() % 2 ? '1' : '0');
      symbol += "101";
    } else {
      symbol = c.kind == 0x20u   ? fixtures::EncodeEan13(c.text)
               : c.kind == 0x40u ? fixtures::EncodeEan8(c.text)
               : c.kind == 0x100u ? fixtures::EncodeUpcE(c.text)
                                  : fixtures::EncodeCode128Values(fixtures::Code128ValuesForText(c.text));
      symbol = symbol.substr(symbol.find('1'), symbol.rfind('1') - symbol.find('1') + 1);
    }
    const std::string edge = "11111", quiet = "000";
    const float step = static_cast<float>(std::min(0.5, c.module / 4.0));
    double unused0 = 0, unused1 = 0;
    const std::vector<float> p =
        Profile(edge + quiet + symbol + quiet + edge, c.module, c.sigma, step, 2.0, 9, &unused0, &unused1);
    const float m = static_cast<float>(c.module);
    const float x0 = static_cast<float>(20.0 + static_cast<double>(edge.size() + quiet.size()) * c.module);
    const float x1 = x0 + static_cast<float>(static_cast<double>(symbol.size()) * c.module);
    const std::vector<float> ends = {x0 + 0.2f * m, x0 - 0.9f * m, x0 + 0.3f * (x1 - x0)};
    const std::vector<float> starts = {x1 - 0.1f * m, x1 + 0.9f * m, x1 - 0.3f * (x1 - x0)};
    EXPECT_TRUE(bothWays([&] {
      FitOutcome o;
      o.found = FitEanUpcProfile(p, step, ends, starts, m, 0x20u | 0x40u | 0x80u | 0x100u, &o.read,
                                 quenvale::qcx::kProfileNoFrameEdge, quenvale::qcx::kProfileFitQuietModules, &o.near);
      return o;
    })) << c.name << ", EAN and UPC";
    EXPECT_TRUE(bothWays([&] {
      FitOutcome o;
      o.found = quenvale::qcx::FitCode128Profile(p, step, ends, starts, 1.3f * m, &o.read,
                                                 quenvale::qcx::kProfileFitQuietModules, &o.near);
      return o;
    })) << c.name << ", Code 128";
  }
}

// The fit's arithmetic leaves out only terms that are exact zeros (weights
// on modules beyond the symbol, modules no sample's blur reaches, light
// modules of a pattern) and placements that surely cost more than the best,
// and finds its coverages and sums in other orders of work that give the
// same values: it reads each text at the score and the ends it gave before.
TEST(ReaderProfileFit, ScoresAndEndsStayAsTheyWere) {
  for (const PinnedFit& c : kPinnedFits) {
    const FitOutcome o = FitPinned(c);
    ASSERT_TRUE(o.found) << c.name;
    EXPECT_EQ(o.read.text, c.read) << c.name;
    EXPECT_EQ(o.read.score, c.score) << c.name;
    EXPECT_NEAR(o.read.x0, c.x0, 1e-4) << c.name;
    EXPECT_NEAR(o.read.x1, c.x1, 1e-4) << c.name;
  }
}

}  // namespace

namespace {

// Labels with 3 modules of quiet zone before a dark edge on both sides,
// under blurs that reach into the quiet zone's second module: the fit that
// takes only a module and a half beside the symbol as paper reads them as
// the two-module fit does, right or not at all.
TEST(ReaderProfileFit, ShortQuietZoneReadsBesideDarkEdges) {
  struct Case {
    const char* name;
    double module, sigma;
    int minimumOf12;
  };
  const Case cases[] = {
      {"1.65 px, blur 1.3", 1.65, 1.3, 11}, {"1.65 px, blur 1.5", 1.65, 1.5, 10},
      {"1.4 px, blur 1.0", 1.4, 1.0, 11},   {"1.4 px, blur 1.3", 1.4, 1.3, 9},
      {"1.2 px, blur 1.2", 1.2, 1.2, 11},
  };
  uint32_t state = 17;
  auto digits = [&state](int n) { return NextDigits(&state, n, '1'); };
  for (const Case& c : cases) {
    int fullRead = 0, shortRead = 0, wrong = 0;
    for (uint32_t k = 0; k < 12; ++k) {
      std::string text, symbol;
      if (k % 2 == 0) {
        text = digits(12);
        symbol = fixtures::EncodeEan13(text);
      } else {
        text = digits(7);
        symbol = fixtures::EncodeEan8(text);
      }
      text += fixtures::EanCheckDigit(text);
      symbol = symbol.substr(symbol.find('1'), symbol.rfind('1') - symbol.find('1') + 1);
      const std::string edge = "11111", quiet = "000";
      const std::string modules = edge + quiet + symbol + quiet + edge;
      const float step = static_cast<float>(std::min(0.5, c.module / 4.0));
      double unused0 = 0, unused1 = 0;
      const std::vector<float> p = Profile(modules, c.module, c.sigma, step, 2.0, k, &unused0, &unused1);
      const double first = static_cast<double>(edge.size() + quiet.size());
      const int j = static_cast<int>(k);
      const float e0 = static_cast<float>(20.0 + first * c.module + ((j % 3) - 1) * 0.2 * c.module);
      const float e1 = static_cast<float>(20.0 + (first + static_cast<double>(symbol.size())) * c.module -
                                          ((j % 2) - 0.5) * 0.3 * c.module);
      const uint32_t formats = 0x20u | 0x40u | 0x80u | 0x100u;
      for (float reach : {quenvale::qcx::kProfileFitQuietModules, quenvale::qcx::kProfileFitShortQuietModules}) {
        ProfileFitRead r;
        if (!FitEanUpcProfile(p, step, {e0}, {e1}, static_cast<float>(c.module), formats, &r,
                              quenvale::qcx::kProfileNoFrameEdge, reach)) {
          continue;
        }
        if (r.text != text) {
          ++wrong;
          std::printf("  %s: %s read as %s (quiet zone %.1f)\n", c.name, text.c_str(), r.text.c_str(), reach);
        } else {
          ++(reach == quenvale::qcx::kProfileFitQuietModules ? fullRead : shortRead);
        }
      }
    }
    std::printf("%-20s two modules %2d / 12, a module and a half %2d / 12, %d wrong\n", c.name, fullRead, shortRead,
                wrong);
    EXPECT_GE(fullRead, c.minimumOf12) << c.name;
    EXPECT_GE(shortRead, c.minimumOf12) << c.name;
    EXPECT_EQ(wrong, 0) << c.name;
  }
}

// Fits over the short quiet reach beside dark edges that the tests pin, as
// above: each guard's placements are fitted where the blur of a dark edge
// reaches into the paper the fit takes (EAN-13, EAN-8 and UPC-E guards,
// both reaches, profiles sampled from either end).
struct PinnedShortFit {
  const char* name;
  std::string text;  // digits without check
  std::string read;  // the text read
  uint32_t kind;     // 0x20 EAN-13, 0x40 EAN-8, 0x100 UPC-E
  double module, sigma;
  bool mirrored;     // drawn mirrored and read from the profile's end: the samples fall elsewhere on the modules
  float quiet;       // modules of paper the fit takes
  int score;
  float x0, x1;
};

const PinnedShortFit kPinnedShortFits[] = {
    {"EAN-13 at 1.65 px, blur 1.3", "590123412345", "5901234123457", 0x20u, 1.65, 1.3, false, 1.5f,
     86, 32.789845f, 190.278442f},
    {"EAN-8 at 1.4 px, blur 1.3, mirrored", "9638507", "96385074", 0x40u, 1.4, 1.3, true, 1.5f,
     92, 30.961880f, 124.969055f},
    {"UPC-E at 1.65 px, blur 1.0", "0123456", "01234565", 0x100u, 1.65, 1.0, false, 1.5f,
     89, 33.037910f, 117.431038f},
    {"EAN-13 at 1.4 px, blur 1.0, mirrored", "400638133393", "4006381333931", 0x20u, 1.4, 1.0, true, 2.f,
     89, 31.170660f, 163.959991f},
};

TEST(ReaderProfileFit, ShortReachFitsStayAsTheyWere) {
  for (const PinnedShortFit& c : kPinnedShortFits) {
    std::string symbol = c.kind == 0x20u ? fixtures::EncodeEan13(c.text)
                         : c.kind == 0x40u ? fixtures::EncodeEan8(c.text) : fixtures::EncodeUpcE(c.text);
    symbol = symbol.substr(symbol.find('1'), symbol.rfind('1') - symbol.find('1') + 1);
    if (c.mirrored) symbol.assign(symbol.rbegin(), symbol.rend());
    const std::string edge = "11111", quiet = "000";
    const float step = static_cast<float>(std::min(0.5, c.module / 4.0));
    double unused0 = 0, unused1 = 0;
    std::vector<float> p =
        Profile(edge + quiet + symbol + quiet + edge, c.module, c.sigma, step, 2.0, 7, &unused0, &unused1);
    // The symbol's first and last bar, in the x of the profile fitted.
    double x0 = 20.0 + static_cast<double>(edge.size() + quiet.size()) * c.module;
    double x1 = x0 + static_cast<double>(symbol.size()) * c.module;
    if (c.mirrored) {
      const double span = static_cast<double>(p.size() - 1) * step;
      std::reverse(p.begin(), p.end());
      const double a = span - x1, b = span - x0;
      x0 = a;
      x1 = b;
    }
    const float e0 = static_cast<float>(x0 + 0.2 * c.module), e1 = static_cast<float>(x1 - 0.1 * c.module);
    ProfileFitRead r;
    ASSERT_TRUE(FitEanUpcProfile(p, step, {e0}, {e1}, static_cast<float>(c.module), 0x20u | 0x40u | 0x80u | 0x100u,
                                 &r, quenvale::qcx::kProfileNoFrameEdge, c.quiet))
        << c.name;
    EXPECT_EQ(r.text, c.read) << c.name;
    EXPECT_EQ(r.score, c.score) << c.name;
    EXPECT_NEAR(r.x0, c.x0, 1e-4) << c.name;
    EXPECT_NEAR(r.x1, c.x1, 1e-4) << c.name;
  }
}

}  // namespace

namespace {

// A line offers several candidate ends on each side (light runs inside the
// symbol pass for short quiet zones under blur): a symbol's own pair of ends
// reads it the same (text, ends, score) whatever other ends are offered
// beside them and in whichever order, as long as the other pairs read
// nothing themselves. A guard is fitted at its own pair's module: a guard
// that an earlier pair sharing the end fitted at that pair's module once
// stood for it, and passed or failed the symbol's own pair by the other's.
TEST(ReaderProfileFit, OtherEndsChangeNoRead) {
  struct Case {
    const char* name;
    uint32_t kind;  // 0x20 EAN-13, 0x40 EAN-8, 0x100 UPC-E
    std::string digits;
    double module, sigma;
    double otherShare;  // the other end, a share of the symbol's length from the shared one
    bool otherFirst;    // offered before the symbol's own end
  };
  const Case cases[] = {
      {"EAN-13 at 1.65 px, blur 1.0, other stop at 0.8 before", 0x20u, "590123412345", 1.65, 1.0, 0.8, true},
      {"EAN-13 at 1.4 px, blur 1.2, other stop at 0.75 before", 0x20u, "400638133393", 1.4, 1.2, 0.75, true},
      {"EAN-13 at 2 px, blur 1.3, other stop at 0.85 after", 0x20u, "871234567890", 2.0, 1.3, 0.85, false},
      {"EAN-8 at 1.65 px, blur 1.0, other stop at 0.8 before", 0x40u, "9638507", 1.65, 1.0, 0.8, true},
      {"EAN-8 at 1.4 px, blur 1.3, other start at 0.8 before", 0x40u, "5512345", 1.4, 1.3, -0.8, true},
      {"EAN-13 at 1.65 px, blur 1.3, other start at 0.75 before", 0x20u, "761234567890", 1.65, 1.3, -0.75, true},
      {"UPC-E at 1.65 px, blur 1.0, other stop at 0.8 before", 0x100u, "0123456", 1.65, 1.0, 0.8, true},
  };
  for (const Case& c : cases) {
    const std::string modules = c.kind == 0x20u   ? fixtures::EncodeEan13(c.digits)
                                : c.kind == 0x40u ? fixtures::EncodeEan8(c.digits)
                                                  : fixtures::EncodeUpcE(c.digits);
    double x0 = 0, x1 = 0;
    const float step = static_cast<float>(std::min(0.5, c.module / 4.0));
    const std::vector<float> p = Profile(modules, c.module, c.sigma, step, 2.0, 7, &x0, &x1);
    const float e0 = static_cast<float>(x0 + 0.2 * c.module), e1 = static_cast<float>(x1 - 0.1 * c.module);
    const uint32_t formats = 0x20u | 0x40u | 0x80u | 0x100u;
    ProfileFitRead own;
    ASSERT_TRUE(FitEanUpcProfile(p, step, {e0}, {e1}, static_cast<float>(c.module), formats, &own)) << c.name;
    // The other end shares the symbol's start (a stop inside the symbol) or
    // its stop (a start inside it).
    const bool otherStop = c.otherShare > 0;
    const float other = otherStop ? e0 + static_cast<float>(c.otherShare) * (e1 - e0)
                                  : e1 + static_cast<float>(c.otherShare) * (e1 - e0);
    std::vector<float> starts = {e0}, stops = {e1};
    std::vector<float>& extended = otherStop ? stops : starts;
    extended.insert(c.otherFirst ? extended.begin() : extended.end(), other);
    // The other pair alone reads nothing.
    ProfileFitRead alone;
    EXPECT_FALSE(FitEanUpcProfile(p, step, otherStop ? starts : std::vector<float>{other},
                                  otherStop ? std::vector<float>{other} : stops, static_cast<float>(c.module), formats,
                                  &alone))
        << c.name << ": the other pair reads " << alone.text;
    ProfileFitRead both;
    ASSERT_TRUE(FitEanUpcProfile(p, step, starts, stops, static_cast<float>(c.module), formats, &both)) << c.name;
    EXPECT_EQ(both.text, own.text) << c.name;
    EXPECT_EQ(both.score, own.score) << c.name;
    EXPECT_EQ(both.x0, own.x0) << c.name;
    EXPECT_EQ(both.x1, own.x1) << c.name;
  }
}

}  // namespace
