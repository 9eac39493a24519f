// The page in a real browser: Debian's headless Chromium, driven through the DevTools protocol
// (browser.py), opens the live view of the driver on the in-process simulated camera.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "browserDriver.h"
#include "liveViewRig.h"
#include "viewCamera.h"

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

// With the camera stopped, so no array has reached the stream yet. The driver takes the camera's
// nearest values for those it cannot have and keeps them: the page says what they became.
TEST_F(PageTest, AWriteTheDriverAdjustedSaysWhatItBecame)
{
    openPage(false);
    const std::string message = "document.querySelector('.message')";
    struct Adjusted {
        const char *control, *value;
    };
    for (const Adjusted &a : {Adjusted{"SizeX", "99999"}, Adjusted{"AcquireTime", "-1"}}) {
        const std::string control = a.control;
        ASSERT_EQ("ok", browser->command("type input[data-control=" + control + "] " + a.value));
        ASSERT_EQ("ok", browser->command("click button[data-set=" + control + "]"));
        ASSERT_TRUE(browser->wait(20, message + ".className.includes('adjusted')"))
            << control << ": " << browser->eval(message + ".textContent");
        std::string text = browser->eval(message + ".textContent");
        const std::string said = control + " = " + a.value + " adjusted to ";
        ASSERT_EQ(0u, text.find(said)) << text;
        // The driver's read-back, in its own notation.
        const double shown = strtod(text.c_str() + said.size(), nullptr);
        const double held = control == "SizeX" ? drvtest::intOr("CAM1", "SIZE_X")
                                               : drvtest::floatOr("CAM1", "ACQ_TIME");
        EXPECT_NEAR(held, shown, 1e-6 * std::fabs(held) + 1e-12) << text;
        if (control == "SizeX") {
            EXPECT_EQ(drvtest::intOr("CAM1", "MAX_SIZE_X"), int(shown)) << text;
        }
        EXPECT_EQ(std::string::npos, text.find("refused")) << text;
    }
    // An accepted one says so, with the camera's value.
    ASSERT_EQ("ok", browser->command("type input[data-control=Gain] 2"));
    ASSERT_EQ("ok", browser->command("click button[data-set=Gain]"));
    ASSERT_TRUE(browser->wait(20, message + ".className.includes('ok')"));
    EXPECT_NE(std::string::npos, browser->eval(message + ".textContent").find("Gain = 2 accepted"));
    EXPECT_NEAR(2.0, drvtest::floatOr("CAM1", "GAIN"), 1e-9);
}

// A second stream whose camera refuses with a reason: the page shows the driver's words, not a
// status name.
TEST_F(PageTest, ARefusedWriteShowsTheDriversReason)
{
    viewCamera();
    ffmpegStream *second = new ffmpegStream("FFM2", 2, 0, "VIEWCAM", 0, -1, 0, 0, 0);
    second->start(); // lives to the end of the process, as plugins do
    openPage(false);
    const std::string row = "section[data-stream=FFM2]>div.side>fieldset.controls>div.row>";
    ASSERT_EQ("ok", browser->command("type " + row + "input[data-control=SizeX] 4000"));
    ASSERT_EQ("ok", browser->command("click " + row + "button[data-set=SizeX]"));
    const std::string message = "document.getElementById('message-FFM2')";
    ASSERT_TRUE(browser->wait(20, message + ".className.includes('refused')"))
        << browser->eval(message + ".textContent");
    EXPECT_EQ("SizeX = 4000 refused: SizeX 4000 is wider than the sensor's 100; read back 64",
              browser->eval(message + ".textContent"));
}

// A frame as wide as the sensor in a window narrower than it: the image is fitted to the window,
// the controls stay beside it in view, and nothing the page asks for is missing.
TEST_F(PageTest, AFrameWiderThanTheWindowFitsWithTheControlsInView)
{
    const int widest = drvtest::intOr("CAM1", "MAX_SIZE_X");
    ASSERT_GT(widest, 1400) << "the window is 1400 pixels wide";
    const int tallest = drvtest::intOr("CAM1", "MAX_SIZE_Y");
    ASSERT_EQ(asynSuccess, drvtest::writeInt("CAM1", "SIZE_X", widest));
    ASSERT_EQ(asynSuccess, drvtest::writeInt("CAM1", "SIZE_Y", tallest));
    ASSERT_EQ(asynSuccess, drvtest::writeInt("FFM1", "FFMPEG_MAXW", widest));
    ASSERT_EQ(asynSuccess, drvtest::writeInt("FFM1", "FFMPEG_MAXH", tallest));
    ASSERT_EQ(asynSuccess, drvtest::writeInt("FFM1", "FFMPEG_QUALITY", 50));
    startAcquiring();
    openPage();
    EXPECT_EQ(std::to_string(widest), browser->eval("String(document.querySelector('img.live').naturalWidth)"));
    if (const char *keep = getenv("GEMLO_SCREENSHOT")) {
        EXPECT_EQ("ok", browser->command(std::string("shot ") + keep));
    }
    // Boxes in the viewport: left, top, right, bottom, and the viewport's size.
    auto box = [&](const std::string &selector) {
        return browser->eval("(() => { const r = document.querySelector('" + selector +
                             "').getBoundingClientRect(); return [r.left, r.top, r.right, r.bottom,"
                             " innerWidth, innerHeight].map(Math.round).join(' '); })()");
    };
    int l, t, r, b, w, h;
    std::string image = box("img.live");
    ASSERT_EQ(6, sscanf(image.c_str(), "%d %d %d %d %d %d", &l, &t, &r, &b, &w, &h)) << image;
    EXPECT_LE(r, w) << image;
    EXPECT_LE(b, h) << image;
    EXPECT_GT(std::max(r - l, b - t), std::min(w, h) * 3 / 4) << "the image is shown small: " << image;
    // Fitted, not cropped: the box keeps the frame's proportions.
    EXPECT_NEAR(double(r - l) / (b - t), double(widest) / tallest, 0.02) << image;
    int cl, ct, cr, cb;
    std::string controls = box("fieldset.controls");
    ASSERT_EQ(6, sscanf(controls.c_str(), "%d %d %d %d %d %d", &cl, &ct, &cr, &cb, &w, &h)) << controls;
    EXPECT_GE(cl, r) << "the controls are beside the image: " << controls << " / " << image;
    EXPECT_LE(cr, w) << controls;
    EXPECT_LE(cb, h) << "the controls are below the fold: " << controls;
    EXPECT_EQ("[]", browser->command("failures").substr(3));
}

} // namespace
