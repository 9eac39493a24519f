// The example IOC as shipped (iocBoot/iocGemlo/st.cmd) on the simulated camera: its live view
// over HTTP, the stream's records, and the statistics plugin of the same camera on the page.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "IocProcess.h"
#include "browserDriver.h"
#include "httpTestSupport.h"

using namespace gemlo_ioc_test;
using namespace httptest;

namespace {

const std::string initDone = "iocRun: All initialization complete";

// A port nobody listens on now, for this IOC's server.
int freePort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

class ShippedIoc : public ::testing::Test {
protected:
    void SetUp() override
    {
        port = freePort();
        ioc.reset(new IocProcess({"st.cmd", std::string(GEMLO_SOURCE_ROOT) + "/iocBoot/iocGemlo",
                                  {"GEMLO_HTTP_PORT=" + std::to_string(port)},
                                  {"TOP", "GEMLO_CAMERA", "GEMLO_FEATURES"}}));
        ASSERT_TRUE(ioc->waitFor(initDone, 60)) << ioc->output();
        base = "http://127.0.0.1:" + std::to_string(port);
        ASSERT_NE(std::string::npos, ioc->output().find("ffmpegServerConfigure: live view at " + base + "/"))
            << ioc->output();
    }
    void TearDown() override
    {
        if (ioc) {
            EXPECT_EQ(0, ioc->finish()) << ioc->output();
        }
    }
    std::unique_ptr<IocProcess> ioc;
    int port = 0;
    std::string base;
};

TEST_F(ShippedIoc, ServesTheCameraWithTheStreamsRecords)
{
    std::string startup = ioc->output();
    EXPECT_EQ(std::string::npos, startup.find("dbLoadRecords:")) << startup;
    const std::string s = "13GEM1:ffmstream1:";
    EXPECT_NE(std::string::npos, ioc->run("dbgf " + s + "QUALITY_RBV").find("DBF_LONG: 90"));
    EXPECT_NE(std::string::npos, ioc->run("dbgf " + s + "HOST_RBV").find("\"127.0.0.1\""));
    EXPECT_NE(std::string::npos, ioc->run("dbgf " + s + "HTTP_PORT_RBV").find("DBF_LONG: " + std::to_string(port)));
    std::string url = base + "/FfmStream1.mjpg";
    // DBF_UCHAR[n]: the URL's characters and its NUL, which the I/O Intr record takes from the
    // stream's callback once the IOC runs.
    const std::string urlShape = "DBF_UCHAR[" + std::to_string(url.size() + 1) + "]";
    std::string urlRecord = ioc->runUntil("dbgf " + s + "MJPG_URL_RBV", urlShape, 30);
    EXPECT_NE(std::string::npos, urlRecord.find(urlShape)) << urlRecord;

    EXPECT_EQ("{\"streams\":[\"FfmStream1\"]}", curl(base + "/streams").body);
    ioc->run("dbpf 13GEM1:cam1:ImageMode Continuous");
    ioc->run("dbpf 13GEM1:cam1:Acquire 1");
    CurlResult snap = curl(base + "/FfmStream1.jpg");
    ASSERT_EQ(200, snap.status) << snap.body;
    Image img;
    ASSERT_TRUE(decodeJpeg(snap.body, 1, img));
    EXPECT_GT(img.width, 0);
    {
        MjpegReader viewer(port, "/FfmStream1.mjpg");
        ASSERT_TRUE(waitFor([&] { return viewer.parts() >= 5; }, 30));
        std::string clients = ioc->runUntil("dbgf " + s + "CLIENTS_RBV", "DBF_LONG: 1", 20);
        EXPECT_NE(std::string::npos, clients.find("DBF_LONG: 1")) << clients;
    }
    ioc->run("dbpf 13GEM1:cam1:Acquire 0");
}

// The statistics plugin of the example IOC reads the same camera: the page shows its numbers and
// draws its histogram.
TEST_F(ShippedIoc, PageShowsTheStatisticsOfTheSameCamera)
{
    ioc->run("dbpf 13GEM1:Stats1:ComputeHistogram Yes");
    ioc->run("dbpf 13GEM1:cam1:ImageMode Continuous");
    ioc->run("dbpf 13GEM1:cam1:Acquire 1");
    ASSERT_TRUE(waitFor([&] { return curl(base + "/FfmStream1.json").body.find("\"Histogram\":[") != std::string::npos; }, 30))
        << curl(base + "/FfmStream1.json").body;
    std::string status = curl(base + "/FfmStream1.json").body;
    EXPECT_NE(std::string::npos, status.find("\"stats\":{\"port\":\"STATS1\"")) << status;
    EXPECT_NE(std::string::npos, status.find("\"MeanValue\":")) << status;

    browsertest::Browser browser;
    ASSERT_TRUE(browser.ready());
    ASSERT_EQ("ok", browser.command("open " + base + "/"));
    ASSERT_TRUE(browser.wait(30, "document.querySelector('[data-stat=MeanValue]').textContent !== '–'"));
    // The mean on the page is the plugin's, to the digits shown.
    std::string mean = browser.eval("document.querySelector('[data-stat=MeanValue]').textContent");
    double shown = atof(mean.c_str());
    std::string meanRecord = ioc->run("dbgf 13GEM1:Stats1:MeanValue_RBV");
    double plugin = atof(meanRecord.substr(meanRecord.find(": ") + 2).c_str());
    EXPECT_GT(shown, 0.0) << mean;
    EXPECT_NEAR(plugin, shown, 0.2 * plugin + 1) << mean << " vs " << meanRecord; // frames move on
    // The histogram is drawn: some pixels of its canvas are the bars' colour.
    std::string drawn = browser.eval(
        "(() => { const c = document.querySelector('canvas.histogram');"
        " const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;"
        " let n = 0; for (let i = 0; i < d.length; i += 4) if (d[i + 2] > 150 && d[i] < 60) n++;"
        " return String(n); })()");
    EXPECT_GT(atoi(drawn.c_str()), 50) << drawn;
    ioc->run("dbpf 13GEM1:cam1:Acquire 0");
}

} // namespace
