// Eight threads load their first images at the same moment: the first-use
// binding of the loader happens once and every thread sees it (TSan).
// A process of its own, so that nothing has loaded before.
#include <gtest/gtest.h>
#include <png.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "foundation/imageio/ImageFileLoader.h"
#include "imageio/ImageFixtures.h"

using namespace fixtures_io;

namespace {

// Bounds the waits on both sides. If the main thread gives up before setting go, the workers time
// out as well, and the futures, whose destructors wait for their tasks, can be destroyed.
constexpr auto kWatchdog = std::chrono::seconds(60);

TEST(ConcurrentFirstUse, EightThreadsLoadAtOnce) {
    // A loader already bound would leave no first use to race for.
    ASSERT_FALSE(quenvale::QCXImgIOModuleLoader::Instance().IsLoaded());
    TempDir dir;
    const cv::Mat colour = TestPictureBgr(64, 48);
    std::vector<std::string> paths;
    BmpSpec bmp;
    bmp.width = 64;
    bmp.height = 48;
    for (int y = 0; y < 48; ++y) bmp.rows.emplace_back(colour.ptr<uint8_t>(y), colour.ptr<uint8_t>(y) + 64 * 3);
    PngSpec png;
    png.width = 64;
    png.height = 48;
    png.colourType = PNG_COLOR_TYPE_RGB;
    for (int y = 0; y < 48; ++y) {
        // The matrix holds blue, green, red while PNG rows are red, green, blue, hence channels 2,
        // 1, 0.
        std::vector<int> row;
        for (int x = 0; x < 64; ++x)
            for (int c : {2, 1, 0}) row.push_back(colour.at<cv::Vec3b>(y, x)[c]);
        png.rows.push_back(row);
    }
    TiffPage tif;
    tif.width = 64;
    tif.height = 48;
    tif.samples = 3;
    tif.photometric = 2;
    for (const auto& row : png.rows) tif.rows.emplace_back(row.begin(), row.end());  // the same RGB samples
    for (int i = 0; i < 8; ++i) {
        const std::string name = "f" + std::to_string(i);
        // Files 0, 3 and 6 are BMP, 1, 4 and 7 PNG, 2 and 5 TIFF, so different decoders start side
        // by side.
        switch (i % 3) {
        case 0: paths.push_back(dir.WriteFile(name + ".bmp", MakeBmp(bmp))); break;
        case 1: paths.push_back(dir.WriteFile(name + ".png", MakePng(png))); break;
        default:
            paths.push_back(dir.Path(name + ".tif"));
            ASSERT_TRUE(MakeTiff(paths.back(), {tif}));
        }
    }

    std::mutex m;
    std::condition_variable cv;
    // Both waiting and go are guarded by m.
    int waiting = 0;
    bool go = false;
    std::vector<std::future<int>> results;
    for (int i = 0; i < 8; ++i) {
        // The index is captured by value because the loop goes on changing it. Results: 0 for
        // equal pixels, -1 for a timeout, -2 for different pixels, otherwise the loader's code.
        results.push_back(std::async(std::launch::async, [&, i] {
            {
                std::unique_lock<std::mutex> lock(m);
                ++waiting;
                cv.notify_all();
                if (!cv.wait_for(lock, kWatchdog, [&] { return go; })) return -1;
            }
            // The lock is gone by now, so the loads really overlap.
            cv::Mat out;
            const int code = quenvale::LoadImageFileToMat(paths[size_t(i)].c_str(), out);
            if (code != 0) return code;
            return cv::norm(out, colour, cv::NORM_INF) == 0 ? 0 : -2;
        }));
    }
    {
        std::unique_lock<std::mutex> lock(m);
        // go is set only once eight threads are waiting, which brings their first loads as close
        // together as possible.
        ASSERT_TRUE(cv.wait_for(lock, kWatchdog, [&] { return waiting == 8; }));
        go = true;
    }
    cv.notify_all();
    for (auto& r : results) {
        ASSERT_EQ(r.wait_for(kWatchdog), std::future_status::ready);
        EXPECT_EQ(r.get(), 0);
    }
    EXPECT_TRUE(quenvale::QCXImgIOModuleLoader::Instance().IsLoaded());
}

}  // namespace
