// Keypoint matchers of two engine instances at work at the same time, on
// frames the two share (one caller feeding both instances the same buffers'
// copies) and on frames of their own: each gives the warp it gives alone.
// Run it under ThreadSanitizer too: any state the matchers share besides
// their inputs shows up there as a race.

#include "qcx_orvex/AKAZE-opencv/AKAZEMatcher.h"
#include "qcx_orvex/geometry/ransac.h"

#include "fixtures/KeypointScenes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using namespace quenvale;

const cv::Size kFrame(1280, 720);

struct Pair {
    cv::Mat image1, image2;
    std::vector<cv::Point> points1, points2;
};

// Two frames of a textured scene, the second moved, turned and zoomed a
// little, with four exact match points as contour matching gives them.
Pair MakePair(uint64_t seed, cv::Point2d shift) {
    const cv::Mat scene = fixtures::MakeTexturedScene(2600, 1700, seed, false);
    const fixtures::FramePose pose1{{1300, 850}, 0.0, 1.0};
    const fixtures::FramePose pose2{{1300 + shift.x, 850 + shift.y}, 0.4, 1.02};
    Pair p;
    p.image1 = fixtures::CutFrame(scene, pose1, kFrame);
    p.image2 = fixtures::CutFrame(scene, pose2, kFrame);
    const cv::Matx33d inv = fixtures::Frame2ToFrame1(pose1, kFrame, pose2, kFrame).inv();
    for (const cv::Point2d q : {cv::Point2d(400, 150), cv::Point2d(1150, 170), cv::Point2d(1100, 600),
                                cv::Point2d(420, 580)}) {
        const cv::Vec3d in2 = inv * cv::Vec3d(q.x, q.y, 1.0);
        p.points1.emplace_back(int(q.x), int(q.y));
        p.points2.emplace_back(int(in2[0] / in2[2]), int(in2[1] / in2[2]));
    }
    return p;
}

// Three matches of the pair by one fresh matcher, as an instance's matcher
// thread makes them: patches, patches again from its store, whole frames.
std::vector<cv::Mat> MatchThrice(const Pair& p) {
    AKAZEMatcher matcher;
    matcher.m_AKAZEInfosOfImage.resize(3);
    std::vector<cv::Mat> warps;
    for (int round = 0; round < 3; ++round) {
        const bool byPatches = round < 2;
        AKAZEImgData f1, f2;
        f1.image = &p.image1;
        f1.slotIndex = 1;
        f2.image = &p.image2;
        f2.slotIndex = 2;
        if (byPatches) {
            f1.matchPoints = p.points1;
            f2.matchPoints = p.points2;
        }
        cv::Mat warp;
        ransac_testing::ResetThreadGenerator();
        EXPECT_EQ(MatchAKAZEInPatches(matcher, f1, f2, warp, byPatches), 1) << round;
        warps.push_back(warp);
    }
    return warps;
}

struct InstancesCase {
    const char* name;
    bool sharedFrames;
};

class TwoInstancesMatchers : public testing::TestWithParam<InstancesCase> {};

TEST_P(TwoInstancesMatchers, MatchAtOnceAsEachDoesAlone) {
    const Pair a = MakePair(21, {220, 30});
    const Pair b = GetParam().sharedFrames ? a : MakePair(22, {-180, 40});
    // Together first: the first matches of the process also meet whatever
    // the libraries set up lazily on first use.
    std::vector<cv::Mat> togetherA, togetherB;
    std::atomic<int> ready{0};
    const auto run = [&ready](const Pair& p, std::vector<cv::Mat>& out) {
        // Both start together, so that their detections overlap.
        ready.fetch_add(1);
        while (ready.load() < 2) std::this_thread::yield();
        out = MatchThrice(p);
    };
    std::thread first(run, std::cref(a), std::ref(togetherA));
    std::thread second(run, std::cref(b), std::ref(togetherB));
    first.join();
    second.join();
    const std::vector<cv::Mat> aloneA = MatchThrice(a), aloneB = MatchThrice(b);
    ASSERT_EQ(togetherA.size(), aloneA.size());
    ASSERT_EQ(togetherB.size(), aloneB.size());
    for (size_t i = 0; i < aloneA.size(); ++i) {
        EXPECT_EQ(cv::norm(togetherA[i], aloneA[i], cv::NORM_INF), 0.0) << "first, match " << i;
        EXPECT_EQ(cv::norm(togetherB[i], aloneB[i], cv::NORM_INF), 0.0) << "second, match " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Frames, TwoInstancesMatchers,
                         testing::Values(InstancesCase{"Shared", true}, InstancesCase{"OwnFrames", false}),
                         [](const testing::TestParamInfo<InstancesCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
