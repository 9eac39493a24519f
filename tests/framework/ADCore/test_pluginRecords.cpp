// The plugins' soft records on the process database: the busy records of the circular buffer and
// the process plugin completing a put with completion when the plugin's work ends, the filter
// presets that FilterType and NumFilter run through calc and seq records, the HOPR helpers of the
// regions and overlays, the overlays following other PVs, and the long strings as waveforms.
#include <gtest/gtest.h>

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "NDFileTIFF.h"
#include "NDPluginCircularBuff.h"
#include "NDPluginOverlay.h"
#include "NDPluginProcess.h"
#include "NDPluginROI.h"
#include "dbAccess.h"
#include "dbChannel.h"
#include "epicsStdio.h"
#include "iocsh.h"
#include "pluginTestSupport.h"
#include "ConsoleCapture.h"

using namespace plugintest;

namespace {

const std::string db = GEMLO_ADCORE_DB;

/* Loads templates with macros; the console is shown on failure. */
void load(const std::vector<std::pair<const char *, std::string>> &files)
{
    gemlo_test::ConsoleCapture console;
    for (const auto &f : files) {
        EXPECT_EQ(dbLoadRecords((db + "/" + f.first).c_str(), f.second.c_str()), 0)
            << f.first << " " << f.second << ": " << console.text();
    }
    ASSERT_EQ(iocshCmd("iocInit"), 0);
    // The pool's statistics scan each second; the scan thread must not write to the ports the
    // test destroys at its end.
    for (const auto &f : files) {
        const std::string &m = f.second;
        const size_t p = m.find("P="), r = m.find(",R=");
        if (p != 0 || r == std::string::npos) continue;
        const std::string name = m.substr(2, r - 2) + m.substr(r + 3, m.find(',', r + 1) - r - 3) + "PoolPollStats.SCAN";
        if (dbChannel *c = dbChannelCreate(name.c_str())) {
            dbChannelDelete(c);
            dbpf(name.c_str(), "Passive");
        }
    }
    dbCallbackFlush();
    EXPECT_FALSE(console.contains("rror")) << console.text();
}

double field(const char *name)
{
    char text[64] = "";
    if (dbGetValueString(name, text, sizeof text) != 0) return -999999.0;
    return strtod(text, nullptr);
}

std::string text(const char *name)
{
    char value[300] = "";
    if (dbGetValueString(name, value, sizeof value) != 0) return "<none>";
    return value;
}

/* A CHAR waveform read as a client reads a long string. */
std::string longText(const char *name)
{
    dbChannel *c = dbChannelCreate(name);
    if (!c) return "<none>";
    std::vector<char> buf(static_cast<size_t>(dbChannelElements(c)) + 1, '\0');
    dbChannelState state;
    long n = dbChannelType(c) == DBR_CHAR ? dbChannelGet(c, buf.data(), dbChannelElements(c), &state) : -1;
    dbChannelDelete(c);
    if (n < 0) return "<not a CHAR array>";
    return std::string(buf.data(), strnlen(buf.data(), static_cast<size_t>(n)));
}

/* One put with completion through the engine, as a Channel Access client's put-callback. */
class PutNotify {
public:
    PutNotify(const char *record, const char *value)
    {
        chan_ = dbChannelCreate(record);
        EXPECT_NE(chan_, nullptr) << record;
        if (!chan_) return;
        char buf[MAX_STRING_SIZE] = "";
        snprintf(buf, sizeof buf, "%s", value);
        notify_ = dbChannelPutNotify(chan_, DBR_STRING, buf, 1, &PutNotify::done, this);
        EXPECT_NE(notify_, nullptr) << record;
    }
    ~PutNotify()
    {
        if (notify_) dbChannelPutNotifyEnd(notify_);
        if (chan_) dbChannelDelete(chan_);
    }
    bool finished()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return calls_ > 0;
    }
    int calls()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return calls_;
    }

private:
    static void done(void *user, dbPutStatus, const char *)
    {
        PutNotify *p = static_cast<PutNotify *>(user);
        std::lock_guard<std::mutex> guard(p->mutex_);
        ++p->calls_;
    }
    dbChannel *chan_ = nullptr;
    dbPutNotify *notify_ = nullptr;
    std::mutex mutex_;
    int calls_ = 0;
};

/* Writes a long string into a CHAR waveform, as a client sends a byte array. */
dbPutStatus putText(const char *record, const std::string &value)
{
    dbChannel *c = dbChannelCreate(record);
    if (!c) return dbPutBadArgs;
    char message[128] = "";
    dbPutStatus s = dbChannelPut(c, DBR_CHAR, value.c_str(), static_cast<long>(value.size() + 1), message,
                                 sizeof message);
    dbChannelDelete(c);
    return s;
}

void sendRamp(TestSource &src, int id, size_t width = 8, size_t height = 4)
{
    NDArray *a = src.make(id, width, height);
    ASSERT_NE(a, nullptr);
    for (size_t i = 0; i < width * height; ++i) static_cast<epicsUInt8 *>(a->pData)[i] = static_cast<epicsUInt8>(i);
    src.doCallbacksGenericPointer(a, src.NDArrayData, 0);
    a->release();
}

std::string pluginMacros(const char *r, const char *port, const char *source)
{
    return std::string("P=T:,R=") + r + ",PORT=" + port + ",NDARRAY_PORT=" + source;
}

/* ---- circular buffer ---- */

TEST(PluginRecords, CircularBufferBusyRecordsCompleteWhenTheArraysAreOut)
{
    TestSource src("CBSRC");
    NDPluginCircularBuff cb("CB1", 50, 1, "CBSRC", 0, 200, 0, 0, 0);
    cb.start();
    const std::string m = pluginMacros("CB1:", "CB1", "CBSRC");
    load({{"NDArrayBase.template", m}, {"NDPluginBase.template", m}, {"NDCircularBuff.template", m + ",PRECOUNT=2,POSTCOUNT=2"}});
    ASSERT_EQ(writeInt("CB1", "ENABLE_CALLBACKS", 1), asynSuccess);

    // Not capturing: a trigger has nothing to wait for; its put ends at once, refused.
    {
        PutNotify trigger("T:CB1:Trigger", "1");
        EXPECT_TRUE(waitFor([&] { return trigger.finished(); })) << "a refused trigger must not hang its put";
        EXPECT_EQ(readInt("CB1", "CIRC_BUFF_SOFT_TRIGGER"), 0);
        EXPECT_EQ(readString("CB1", "CIRC_BUFF_STATUS"), "Not capturing: nothing to trigger");
    }

    // Two trigger cycles: Capture's put ends with the second, each Trigger's with its arrays.
    ASSERT_EQ(dbpf("T:CB1:PresetTriggerCount", "2"), 0);
    PutNotify capture("T:CB1:Capture", "1");
    ASSERT_TRUE(waitFor([] { return readInt("CB1", "CIRC_BUFF_CONTROL") == 1; }));
    int id = 0;
    for (int cycle = 0; cycle < 2; ++cycle) {
        sendRamp(src, id++);
        PutNotify trigger("T:CB1:Trigger", "1");
        sendRamp(src, id++);
        EXPECT_FALSE(trigger.finished()) << "one of the two post-trigger arrays is out";
        sendRamp(src, id++);
        EXPECT_TRUE(waitFor([&] { return trigger.finished(); })) << "cycle " << cycle;
        EXPECT_EQ(trigger.calls(), 1);
        if (cycle == 0) {
            dbCallbackFlush();
            EXPECT_FALSE(capture.finished()) << "one of two trigger cycles done";
        }
    }
    EXPECT_TRUE(waitFor([&] { return capture.finished(); }));
    EXPECT_EQ(readInt("CB1", "CIRC_BUFF_ACTUAL_TRIGGER_COUNT"), 2);
    EXPECT_TRUE(waitFor([] { return text("T:CB1:Capture_RBV") == "Done"; }));

    // Stopping ends an endless capture's put.
    ASSERT_EQ(dbpf("T:CB1:PresetTriggerCount", "0"), 0);
    PutNotify endless("T:CB1:Capture", "1");
    ASSERT_TRUE(waitFor([] { return readInt("CB1", "CIRC_BUFF_CONTROL") == 1; }));
    sendRamp(src, id++);
    EXPECT_FALSE(endless.finished());
    ASSERT_EQ(writeInt("CB1", "CIRC_BUFF_CONTROL", 0), asynSuccess);
    EXPECT_TRUE(waitFor([&] { return endless.finished(); }));

    // The trigger expression is a long string.
    const std::string calc = "(A>100)&&(B<20)||(A+B>1000)&&(A-B<5)||(A*B>77)&&(B/A<0.5)";
    ASSERT_GT(calc.size(), 40u);
    ASSERT_EQ(putText("T:CB1:TriggerCalc", calc), dbPutOk);
    EXPECT_EQ(readString("CB1", "CIRC_BUFF_TRIGGER_CALC"), calc);
    EXPECT_TRUE(waitFor([&] { return longText("T:CB1:TriggerCalc_RBV") == calc; })) << longText("T:CB1:TriggerCalc_RBV");
}

/* ---- process: filter presets through calc and seq records, busy auto offset and scale ---- */

struct Preset {
    const char *filterType;
    double c[10]; // OC1..OC4, FC1..FC4, RC1, RC2; NAN for 1/NumFilter
};

const Preset presets[] = {
    {"RecursiveAve", {1, -1, 0, 1, 1, -1, 0, 1, 0, 1}},
    {"Average", {1, 0, NAN, 0, 1, 0, NAN, 0, 0, 0}},
    {"Sum", {1, 0, 1, 0, 1, 0, 1, 0, 0, 0}},
    {"Difference", {-1, 0, 1, 0, 0, 0, 1, 0, 0, 1}},
    {"RecursiveAveDiff", {-1, 0, 1, 0, 1, -1, 0, 1, 0, 1}},
    {"CopyToFilter", {0, 0, 1, 0, 0, 0, 1, 0, 0, 1}},
};
const char *const coefficients[10] = {"FILTER_OC1", "FILTER_OC2", "FILTER_OC3", "FILTER_OC4", "FILTER_FC1",
                                      "FILTER_FC2", "FILTER_FC3", "FILTER_FC4", "FILTER_RC1", "FILTER_RC2"};

bool portHas(const Preset &p, double recip)
{
    for (int i = 0; i < 10; ++i) {
        const double want = isnan(p.c[i]) ? recip : p.c[i];
        if (fabs(readFloat("PROC1", coefficients[i]) - want) > 1e-12) return false;
    }
    return true;
}

std::string portCoefficients()
{
    std::string s;
    for (const char *c : coefficients) s += std::to_string(readFloat("PROC1", c)) + " ";
    return s;
}

TEST(PluginRecords, ProcessFilterPresetsAndAutoOffsetScale)
{
    TestSource src("PSRC");
    NDPluginProcess proc("PROC1", 5, 1, "PSRC", 0, 0, 0, 0, 0);
    proc.start();
    const std::string m = pluginMacros("Proc1:", "PROC1", "PSRC");
    load({{"NDArrayBase.template", m}, {"NDPluginBase.template", m}, {"NDProcess.template", m}});
    ASSERT_EQ(writeInt("PROC1", "ENABLE_CALLBACKS", 1), asynSuccess);

    // Each menu entry writes its preset; the averaging ones use 1/NumFilter.
    ASSERT_EQ(dbpf("T:Proc1:NumFilter", "4"), 0);
    EXPECT_TRUE(waitFor([] { return field("T:Proc1:NumFilterRecip") == 0.25; }));
    // A sequence still running its steps ignores the next request, so each write waits for the
    // last one's sequences to end.
    auto idle = [](const std::string &preset) {
        return field("T:Proc1:FilterTypeSeq.PACT") == 0 && field(("T:Proc1:" + preset + "Seq.PACT").c_str()) == 0;
    };
    for (const Preset &p : presets) {
        ASSERT_EQ(dbpf("T:Proc1:FilterType", p.filterType), 0);
        EXPECT_TRUE(waitFor([&] { return portHas(p, 0.25); })) << p.filterType << ": " << portCoefficients();
        EXPECT_TRUE(waitFor([&] { return idle(p.filterType); })) << p.filterType;
    }
    // A new NumFilter re-applies the chosen filter (here Average) with the new reciprocal.
    ASSERT_EQ(dbpf("T:Proc1:FilterType", "Average"), 0);
    ASSERT_TRUE(waitFor([&] { return portHas(presets[1], 0.25); }));
    ASSERT_TRUE(waitFor([&] { return idle("Average"); }));
    ASSERT_EQ(dbpf("T:Proc1:NumFilter", "5"), 0);
    EXPECT_TRUE(waitFor([&] { return portHas(presets[1], 0.2); })) << portCoefficients();
    EXPECT_DOUBLE_EQ(field("T:Proc1:NumFilterRecip"), 0.2);

    // AutoOffsetScale's put ends once the next array has set the scale from its range.
    PutNotify autoScale("T:Proc1:AutoOffsetScale", "1");
    ASSERT_TRUE(waitFor([] { return readInt("PROC1", "AUTO_OFFSET_SCALE") == 1; }));
    dbCallbackFlush();
    EXPECT_FALSE(autoScale.finished()) << "no array processed yet";
    sendRamp(src, 1); // 0 ... 31
    EXPECT_TRUE(waitFor([&] { return autoScale.finished(); }));
    EXPECT_DOUBLE_EQ(readFloat("PROC1", "SCALE"), 255.0 / 31.0);
    EXPECT_DOUBLE_EQ(readFloat("PROC1", "OFFSET"), 0.0);
    EXPECT_EQ(text("T:Proc1:AutoOffsetScale"), "Done");
}

/* The background and flat-field sequences read a file through the plugin's TIFF reader: the
   plugin takes the reader's array, saves it, and goes back to its own source. */
TEST(PluginRecords, ProcessReadsItsBackgroundAndFlatFieldThroughItsTiffReader)
{
    TestSource src("PSRC");
    NDPluginProcess proc("PROC1", 5, 1, "PSRC", 0, 0, 0, 0, 0);
    proc.start();
    NDFileTIFF tiff("PROC1TIFF", 5, 1, "PSRC", 0, 0, 0);
    tiff.start();
    const std::string m = pluginMacros("Proc1:", "PROC1", "PSRC");
    const std::string t = pluginMacros("Proc1:TIFF:", "PROC1TIFF", "PSRC");
    load({{"NDArrayBase.template", m}, {"NDPluginBase.template", m}, {"NDProcess.template", m},
          {"NDArrayBase.template", t}, {"NDPluginBase.template", t}, {"NDFile.template", t},
          {"NDFileTIFF.template", t}});
    char dirTemplate[] = "/tmp/gemloProcTiff.XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    const std::string dir = std::string(dirTemplate) + "/";

    // The reader first writes the file it will read: one ramp from the source.
    ASSERT_EQ(putText("T:Proc1:TIFF:FilePath", dir), dbPutOk);
    ASSERT_EQ(putText("T:Proc1:TIFF:FileName", "background"), dbPutOk);
    ASSERT_EQ(putText("T:Proc1:TIFF:FileTemplate", "%s%s.tif"), dbPutOk);
    ASSERT_EQ(dbpf("T:Proc1:TIFF:AutoIncrement", "No"), 0);
    ASSERT_EQ(dbpf("T:Proc1:TIFF:FileWriteMode", "Single"), 0);
    ASSERT_EQ(dbpf("T:Proc1:TIFF:EnableCallbacks", "Enable"), 0);
    ASSERT_EQ(dbpf("T:Proc1:TIFF:AutoSave", "Yes"), 0);
    sendRamp(src, 1);
    ASSERT_TRUE(waitFor([] { return std::filesystem::exists(longText("T:Proc1:TIFF:FullFileName_RBV")); }))
        << longText("T:Proc1:TIFF:FullFileName_RBV") << ": " << longText("T:Proc1:TIFF:WriteMessage");
    ASSERT_EQ(dbpf("T:Proc1:TIFF:AutoSave", "No"), 0);
    ASSERT_EQ(dbpf("T:Proc1:EnableCallbacks", "Enable"), 0);
    EXPECT_EQ(text("T:Proc1:ValidBackground_RBV"), "Invalid");

    const struct {
        const char *sequence, *valid;
    } reads[] = {{"T:Proc1:ReadBackgroundTIFFSeq.PROC", "T:Proc1:ValidBackground_RBV"},
                 {"T:Proc1:ReadFlatFieldTIFFSeq.PROC", "T:Proc1:ValidFlatField_RBV"}};
    for (const auto &r : reads) {
        PutNotify run(r.sequence, "1");
        EXPECT_TRUE(waitFor([&] { return run.finished(); }, 30)) << r.sequence;
        EXPECT_TRUE(waitFor([&] { return text(r.valid) == "Valid"; })) << r.sequence << ": " << text(r.valid);
        EXPECT_EQ(text("T:Proc1:NDArrayPort"), "PSRC") << "back on its own source after " << r.sequence;
        EXPECT_EQ(text("T:Proc1:PortBackup"), "PSRC");
    }
    EXPECT_EQ(readString("PROC1", "NDARRAY_PORT"), "PSRC");
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

/* ---- regions and overlays: HOPR from the input's size; overlays following a region ---- */

TEST(PluginRecords, RegionsAndOverlaysFollowTheInputAndEachOther)
{
    TestSource src("RSRC");
    NDPluginROI roi("ROI1", 5, 1, "RSRC", 0, 0, 0, 0, 0, 1);
    NDPluginOverlay over("OVER1", 5, 1, "RSRC", 0, 2, 0, 0, 0, 0, 1);
    roi.start();
    over.start();
    const std::string r = pluginMacros("ROI1:", "ROI1", "RSRC"), o = pluginMacros("Over1:", "OVER1", "RSRC");
    const std::string follow = ",XPOS=T:ROI1:MinX_RBV,YPOS=T:ROI1:MinY_RBV,XSIZE=T:ROI1:SizeX_RBV,YSIZE=T:ROI1:SizeY_RBV";
    load({{"NDArrayBase.template", r},
          {"NDPluginBase.template", r},
          {"NDROI.template", r},
          {"NDArrayBase.template", o},
          {"NDPluginBase.template", o},
          {"NDOverlay.template", o},
          {"NDOverlayN.template", "P=T:,R=Over1:1:,PORT=OVER1,ADDR=0,O=Over1:,NAME=ROI1,SHAPE=1" + follow},
          {"NDOverlayN.template", "P=T:,R=Over1:2:,PORT=OVER1,ADDR=1,O=Over1:,NAME=Box,SHAPE=1"}});
    ASSERT_EQ(writeInt("ROI1", "ENABLE_CALLBACKS", 1), asynSuccess);
    ASSERT_EQ(writeInt("OVER1", "ENABLE_CALLBACKS", 1), asynSuccess);

    sendRamp(src, 1, 24, 10);
    const struct {
        const char *field;
        double hopr;
    } hoprs[] = {
        {"T:ROI1:MinX.HOPR", 24},          {"T:ROI1:SizeX.HOPR", 24},          {"T:ROI1:MinY.HOPR", 10},
        {"T:ROI1:SizeY.HOPR", 10},         {"T:Over1:1:PositionX.HOPR", 24},   {"T:Over1:1:CenterX.HOPR", 24},
        {"T:Over1:1:SizeX.HOPR", 24},      {"T:Over1:2:PositionY.HOPR", 10},   {"T:Over1:2:CenterY.HOPR", 10},
        {"T:Over1:2:SizeY.HOPR", 10},
    };
    for (const auto &h : hoprs)
        EXPECT_TRUE(waitFor([&] { return field(h.field) == h.hopr; })) << h.field << " " << field(h.field);

    // The first overlay is drawn where the region is.
    ASSERT_EQ(dbpf("T:ROI1:MinX", "5"), 0);
    ASSERT_EQ(dbpf("T:ROI1:SizeY", "3"), 0);
    EXPECT_TRUE(waitFor([] { return readInt("OVER1", "OVERLAY_POSITION_X", 0) == 5; }));
    EXPECT_TRUE(waitFor([] { return readInt("OVER1", "OVERLAY_SIZE_Y", 0) == 3; }));
    EXPECT_NE(readInt("OVER1", "OVERLAY_POSITION_X", 1), 5) << "the second follows nothing";
    // Its link macros left empty make no link: the records stand, with nothing to look for.
    for (const char *link : {"T:Over1:2:PositionXLink", "T:Over1:2:WidthYLink"}) {
        EXPECT_EQ(dbRecordUsable(link), 1) << link;
        EXPECT_EQ(text((std::string(link) + ".DOL").c_str()), "") << link;
    }

    // Text longer than 40 characters reaches the overlay whole.
    const std::string words = "Sample 17, 300 K, after the second anneal at 450 C";
    ASSERT_EQ(putText("T:Over1:2:DisplayText", words), dbPutOk);
    asynOctetClient display("OVER1", 1, "OVERLAY_DISPLAY_TEXT");
    std::string got;
    ASSERT_EQ(display.read(got), asynSuccess);
    EXPECT_EQ(got, words);
    EXPECT_TRUE(waitFor([&] { return longText("T:Over1:2:DisplayText_RBV") == words; })) << longText("T:Over1:2:DisplayText_RBV");
}

} // namespace
