// The page in a real browser: Debian's headless Chromium, driven through the DevTools protocol
// (browser.py), opens the live view of the driver on the in-process simulated camera.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "browserDriver.h"
#include "liveViewRig.h"

using namespace liveview;
using namespace browsertest;

namespace {

class PageTest : public LiveViewTest {
protected:
    void SetUp() override
    {
        LiveViewTest::SetUp();
        if (HasFatalFailure()) return;
        browser.reset(new Browser);
        ASSERT_TRUE(browser->ready()) << "headless Chromium did not start";
    }
    void TearDown() override
    {
        browser.reset();
        LiveViewTest::TearDown();
    }
    // The page, with the live image showing (when the camera acquires) and the status filled in.
    void openPage(bool image = true)
    {
        ASSERT_EQ("ok", browser->command("open " + base + "/"));
        if (image) {
            ASSERT_TRUE(browser->wait(30, "document.querySelector('img.live') && "
                                          "document.querySelector('img.live').naturalWidth > 0"));
        }
        ASSERT_TRUE(browser->wait(30, "document.querySelector('[data-rbv=Acquire]').textContent !== '–'"));
    }
    std::unique_ptr<Browser> browser;
};

// The image on the page is the camera's frame, scaled to the stream's maximum width.
TEST_F(PageTest, ShowsTheCamerasFrame)
{
    ASSERT_EQ(asynSuccess, drvtest::writeInt("FFM1", "FFMPEG_MAXW", 256));
    startAcquiring();
    openPage();
    EXPECT_EQ("256", browser->eval("String(document.querySelector('img.live').naturalWidth)"));
    // Held still, so that the page shows one known frame: the last one the stream sent.
    stopAcquiring();
    ffmpegFramePtr latest = stream->channel()->latest();
    ASSERT_TRUE(latest);
    drvtest::sleepSeconds(2.0); // the idle stream repeats its frame each second
    ASSERT_EQ(latest.get(), stream->channel()->latest().get());
    FrameCopy frame;
    ASSERT_TRUE(copies->find(latest->uniqueId, frame));
    size_t w = 256, h = frame.height * w / frame.width;
    std::vector<unsigned char> expected = boxScaled(frame, w, h);
    Picture shown;
    ASSERT_TRUE(crop(*browser, "img.live", shown));
    ASSERT_EQ(int(w), shown.width);
    ASSERT_EQ(int(h), shown.height);
    double sum = 0;
    int worst = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
        for (int c = 0; c < 3; ++c) {
            int d = std::abs(int(shown.rgb[i * 3 + c]) - int(expected[i]));
            sum += d;
            worst = std::max(worst, d);
        }
    }
    EXPECT_LT(sum / (expected.size() * 3), 2.0);
    EXPECT_LT(worst, 32);
    // Beside it, what the stream says of the frame.
    ASSERT_TRUE(browser->wait(10, "document.querySelector('[data-key=type]').textContent.startsWith('UInt8')"));
    std::string size = browser->eval("document.querySelector('[data-key=size]').textContent");
    EXPECT_EQ(std::to_string(frame.width) + " × " + std::to_string(frame.height) + " (shown 256 × " +
                  std::to_string(h) + ")",
              size);
    EXPECT_EQ("Mono", browser->eval("document.querySelector('[data-key=color]').textContent"));
    EXPECT_EQ(std::to_string(latest->uniqueId),
              browser->eval("document.querySelector('[data-key=frame]').textContent"));
}

TEST_F(PageTest, TwoScreenshotsASecondApartDifferWhileAcquiring)
{
    startAcquiring();
    openPage();
    // GEMLO_SCREENSHOT=file.png keeps a picture of the whole page, for people to look at.
    if (const char *keep = getenv("GEMLO_SCREENSHOT")) {
        ASSERT_TRUE(browser->wait(20, "document.querySelector('[data-key=rate]').textContent.endsWith('Hz')"));
        EXPECT_EQ("ok", browser->command(std::string("shot ") + keep));
    }
    Picture first, second;
    ASSERT_TRUE(crop(*browser, "img.live", first));
    drvtest::sleepSeconds(1.0);
    ASSERT_TRUE(crop(*browser, "img.live", second));
    EXPECT_GT(meanDifference(first, second), 1.0);
    // The page reports the frame rate it sees.
    ASSERT_TRUE(browser->wait(20, "document.querySelector('[data-key=rate]').textContent.endsWith('Hz')"));
}

TEST_F(PageTest, AcquireButtonsStopAndStartTheCamera)
{
    startAcquiring();
    openPage();
    ASSERT_EQ("ok", browser->command("click button[data-action=stop]"));
    ASSERT_TRUE(drvtest::waitFor([&] { return drvtest::intOr("CAM1", "ACQUIRE") == 0; }, 20));
    int stopped = cameraCount();
    drvtest::sleepSeconds(1.0);
    EXPECT_LE(cameraCount(), stopped + 1); // a frame under way may still land
    EXPECT_TRUE(browser->wait(10, "document.querySelector('[data-rbv=Acquire]').textContent === 'Done'"));

    ASSERT_EQ("ok", browser->command("click button[data-action=start]"));
    EXPECT_TRUE(drvtest::waitFor([&] { return cameraCount() > stopped + 10; }, 20));
    EXPECT_TRUE(browser->wait(10, "document.querySelector('[data-rbv=Acquire]').textContent === 'Acquiring'"));
}

// With the camera stopped, so no array has reached the stream yet.
TEST_F(PageTest, ARefusedWriteShowsTheDriversAnswer)
{
    openPage(false);
    ASSERT_EQ("ok", browser->command("type input[data-control=AcquireTime] -1"));
    ASSERT_EQ("ok", browser->command("click button[data-set=AcquireTime]"));
    const std::string message = "document.querySelector('.message')";
    ASSERT_TRUE(browser->wait(20, message + ".className.includes('refused')"))
        << browser->eval(message + ".textContent");
    std::string text = browser->eval(message + ".textContent");
    EXPECT_NE(std::string::npos, text.find("AcquireTime = -1 refused: asynError")) << text;
    // The page shows the driver's read-back (the camera's value, in its own notation).
    const size_t at = text.find("read back ");
    ASSERT_NE(std::string::npos, at) << text;
    const double shown = strtod(text.c_str() + at + strlen("read back "), nullptr);
    const double held = drvtest::floatOr("CAM1", "ACQ_TIME");
    EXPECT_NEAR(shown, held, 1e-6 * std::fabs(held) + 1e-12) << text;
    // An accepted one says so, with the camera's value.
    ASSERT_EQ("ok", browser->command("type input[data-control=Gain] 2"));
    ASSERT_EQ("ok", browser->command("click button[data-set=Gain]"));
    ASSERT_TRUE(browser->wait(20, message + ".className.includes('ok')"));
    EXPECT_NE(std::string::npos, browser->eval(message + ".textContent").find("Gain = 2 accepted"));
    EXPECT_NEAR(2.0, drvtest::floatOr("CAM1", "GAIN"), 1e-9);
}

} // namespace
