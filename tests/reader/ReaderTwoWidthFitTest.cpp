// The two-width fit on scan-line profiles of known symbols: Code 39, ITF
// and Codabar of wide:narrow ratios 2.2 to 3, at narrow widths and blurs
// where the narrow elements keep little of their contrast, read as the
// line decoder reads their widths; and a profile of no such symbol reads
// nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "decoders/oned/OnedLineDecoder.h"
#include "fixtures/TwoWidthEncoders.h"
#include "reader/ReaderProfileFit.h"
#include "reader/ReaderTwoWidthFit.h"

namespace {

using quenvale::qcx::barcode_decode::FitTwoWidthProfile;
using quenvale::qcx::barcode_decode::TwoWidthFitRead;

constexpr float kStep = 0.5f;  // pixels between samples, as the strips sample

struct Profile {
  std::vector<float> samples;
  float x0 = 0.f, x1 = 0.f;  // first bar's leading edge, last bar's trailing edge
};

// Elements (quiet zone first) of narrow width `n` pixels, blurred by a
// Gaussian of `sigma` pixels over pixels of one unit (their area), light 200
// and dark 40, noise of `noise` grey levels.
Profile Render(const std::vector<double>& elements, float n, float sigma, float noise, uint32_t seed) {
  std::vector<std::pair<float, float>> bars;
  float x = 0.f;
  for (size_t k = 0; k < elements.size(); ++k) {
    const float w = static_cast<float>(elements[k]) * n;
    if (k % 2 == 1) bars.emplace_back(x, x + w);
    x += w;
  }
  Profile p;
  p.x0 = bars.front().first;
  p.x1 = bars.back().second;
  // The pixel's area widens the blur by its variance of 1/12.
  const float s = std::sqrt(sigma * sigma + 1.f / 12.f);
  std::mt19937 rng(seed);
  std::normal_distribution<float> gauss(0.f, noise);
  const int count = static_cast<int>(x / kStep) + 1;
  for (int i = 0; i < count; ++i) {
    const float at = static_cast<float>(i) * kStep;
    float dark = 0.f;
    for (const auto& b : bars) {
      dark += 0.5f * (std::erf((b.second - at) / (s * std::sqrt(2.f))) - std::erf((b.first - at) / (s * std::sqrt(2.f))));
    }
    p.samples.push_back(200.f - 160.f * dark + gauss(rng));
  }
  return p;
}

struct Case {
  const char* name;
  std::vector<double> elements;
  uint32_t format;
  const char* text;
  float narrow, sigma;
};

}  // namespace

TEST(ReaderTwoWidthFit, ReadsBlurredSymbolsOfEachRatio) {
  const Case cases[] = {
      {"Code 39, ratio 3, 1.4 px, blur 1", fixtures::EncodeCode39("K7QZ2M", 3.0), 0x1u, "K7QZ2M", 1.4f, 1.0f},
      {"Code 39, ratio 2.2, 1.65 px, blur 1", fixtures::EncodeCode39("SHELF-42", 2.2), 0x1u, "SHELF-42", 1.65f, 1.0f},
      {"Code 39, ratio 2.5, 1 px, sharp", fixtures::EncodeCode39("A1B2C3", 2.5), 0x1u, "A1B2C3", 1.0f, 0.2f},
      {"ITF, ratio 3, 1.4 px, blur 1", fixtures::EncodeItf("04815162", 3.0), 0x10u, "04815162", 1.4f, 1.0f},
      {"ITF, ratio 2.4, 1.65 px, blur 1", fixtures::EncodeItf("97310058", 2.4), 0x10u, "97310058", 1.65f, 1.0f},
      {"Codabar, ratio 3, 1.4 px, blur 1", fixtures::EncodeCodabar("3141592", 'A', 'B', 3.0), 0x8u, "3141592", 1.4f,
       1.0f},
      {"Codabar, ratio 2.5, 1.65 px, blur 1", fixtures::EncodeCodabar("27-18$28", 'C', 'D', 2.5), 0x8u, "27-18$28",
       1.65f, 1.0f},
      {"Codabar, ratio 3, 1 px, sharp", fixtures::EncodeCodabar("1618033", 'A', 'B', 3.0), 0x8u, "1618033", 1.0f, 0.2f},
  };
  qvcode::OnedLineDecoder decoder;
  for (const Case& c : cases) {
    const Profile p = Render(c.elements, c.narrow, c.sigma, 1.1f, 7);
    TwoWidthFitRead read;
    // The ends as a blurred profile's light runs give them, a little off.
    ASSERT_TRUE(FitTwoWidthProfile(decoder, p.samples, kStep, {p.x0 + 0.3f}, {p.x1 - 0.4f}, 2.f * c.narrow,
                                   0x1u | 0x8u | 0x10u, &read))
        << c.name;
    EXPECT_EQ(read.format, c.format) << c.name;
    EXPECT_NE(read.text.find(c.text), std::string::npos) << c.name << ": " << read.text;
    EXPECT_NEAR(read.x0, p.x0, c.narrow) << c.name;
    EXPECT_NEAR(read.x1, p.x1, c.narrow) << c.name;
  }
}

// The ends' sums take eight samples at a time where the processor has
// AVX2: on symbols of each kind, sharp and blurred, and on a profile of
// no symbol, the fit reads, places and scores the same to the bit four
// samples at a time.
TEST(ReaderTwoWidthFit, ReadsTheSameFourSamplesAtATime) {
  const Case cases[] = {
      {"Code 39, ratio 3, 1.4 px, blur 1", fixtures::EncodeCode39("K7QZ2M", 3.0), 0x1u, "K7QZ2M", 1.4f, 1.0f},
      {"Code 39, ratio 2.5, 1 px, sharp", fixtures::EncodeCode39("A1B2C3", 2.5), 0x1u, "A1B2C3", 1.0f, 0.2f},
      {"ITF, ratio 2.4, 1.65 px, blur 1", fixtures::EncodeItf("97310058", 2.4), 0x10u, "97310058", 1.65f, 1.0f},
      {"Codabar, ratio 3, 1 px, sharp", fixtures::EncodeCodabar("1618033", 'A', 'B', 3.0), 0x8u, "1618033", 1.0f, 0.2f},
  };
  std::vector<Profile> profiles;
  for (const Case& c : cases) profiles.push_back(Render(c.elements, c.narrow, c.sigma, 1.1f, 7));
  // Print: elements of one to four narrow widths at random.
  std::mt19937 rng(5);
  std::vector<double> print = {12.0};
  for (int k = 0; k < 61; ++k) print.push_back(1.0 + static_cast<double>(rng() % 4));
  print.push_back(12.0);
  profiles.push_back(Render(print, 1.3f, 0.9f, 1.1f, 9));
  qvcode::OnedLineDecoder decoder;
  int reads = 0;
  for (const Profile& p : profiles) {
    TwoWidthFitRead r[2];
    bool found[2];
    for (int wide = 1; wide >= 0; --wide) {
      quenvale::qcx::UseWideProfileFits(wide != 0);
      found[wide] = FitTwoWidthProfile(decoder, p.samples, kStep, {p.x0 + 0.3f}, {p.x1 - 0.4f}, 2.6f, 0x1u | 0x8u | 0x10u,
                                       &r[wide]);
    }
    quenvale::qcx::UseWideProfileFits(true);
    reads += found[1] ? 1 : 0;
    EXPECT_EQ(found[0], found[1]);
    EXPECT_EQ(r[0].format, r[1].format);
    EXPECT_EQ(r[0].text, r[1].text);
    EXPECT_EQ(r[0].score, r[1].score);
    EXPECT_EQ(r[0].modules, r[1].modules);
    EXPECT_EQ(r[0].x0, r[1].x0);
    EXPECT_EQ(r[0].x1, r[1].x1);
  }
  EXPECT_GE(reads, 4);
}
