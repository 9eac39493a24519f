/* Dynamic feature parameters ("ARV" + I, D or S + "_" + feature): which driver-info strings
 * make one, their types and first values, sharing, the capacity, creation while a polling cycle
 * runs, and end to end on the in-process camera and on the GigE Vision simulator. */
#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "GvCamera.h"
#include "driverTestSupport.h"

using namespace drvtest;
using TA = gemloCameraTestAccess;

namespace {

// Drives the creation of dynamic parameters from the client's side and checks the result inside
// the driver. Connecting an asyn client with a driver-info string is what asks the driver for a
// parameter, so the tests connect, then compare three views: the status and value the client gets,
// asyn's parameter list, and the driver's own slots, feature bindings and polling position,
// reached through `TA`. Polling is stepped by hand under `DriverLock` where its exact position
// matters, and left to the running driver where just the outcome counts. The last test checks the
// camera from a separate process.
const char *const PORT = "CAM";

// The client exists just for this call, but a parameter it caused to be made stays in the driver.
// An Int32 client also serves for "ARVD_" and "ARVS_" strings, because connecting resolves the
// string without transferring a value.
asynStatus connectTo(const char *drvInfo)
{
    asynInt32Client c(PORT, 0, drvInfo);
    return c.connectStatus();
}

// One fragment for each reason the driver gives for a refusal. A row is checked against the whole
// list, so that a wrong or additional message fails the test too.
const char *const kDriverMessages[] = {"doesn't exist on camera", "Expected ARVx_",
                                       "Not enough space allocated", "not of type",
                                       "holds no value"};

}  // namespace

/* Driver-info strings that are not dynamic parameters go to the base operation (unknown there,
   so refused, without a message of the driver); the others are checked, created and seeded. */
TEST(Dynamic, DriverInfoStrings)
{
    ConsoleCapture cap;
    gemloCamera *d = createDriver(PORT, "Fake_1", "fake-features.xml");
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->connectionValid.load(), 1);

    // Base and Refused both come back as asynError with nothing created; the console output tells
    // them apart.
    enum Outcome { Base, Refused, Created };
    // The prefix is matched with its case and its underscore: "arvI_Width" and "ARVIxWidth" go to
    // the base operation, while "ARVi_Width" has a valid prefix and is refused for its letter.
    // `type` and `feature` are compared for Created rows alone.
    struct Row {
        const char *drvInfo;
        Outcome outcome;
        const char *message; /* Refused: the message; Created: a console line, or NULL */
        asynParamType type;
        const char *feature;
    } rows[] = {
        {"ARVI_", Base, nullptr, asynParamNotDefined, nullptr},
        {"arvI_Width", Base, nullptr, asynParamNotDefined, nullptr},
        {"ARVIxWidth", Base, nullptr, asynParamNotDefined, nullptr},
        {"ArvI_Width", Base, nullptr, asynParamNotDefined, nullptr},
        {"ARVX_Width", Refused,
         "gemloCamera:drvUserCreate: Expected ARVx_... where x is one of I, D or S. Got 'X'\n",
         asynParamNotDefined, nullptr},
        {"ARVi_Width", Refused,
         "gemloCamera:drvUserCreate: Expected ARVx_... where x is one of I, D or S. Got 'i'\n",
         asynParamNotDefined, nullptr},
        /* the missing feature is reported before the type letter */
        {"ARVX_NoSuchFeature", Refused,
         "gemloCamera:drvUserCreate: Parameter 'NoSuchFeature' doesn't exist on camera\n",
         asynParamNotDefined, nullptr},
        {"ARVI_NoSuchFeature", Refused,
         "gemloCamera:drvUserCreate: Parameter 'NoSuchFeature' doesn't exist on camera\n",
         asynParamNotDefined, nullptr},
        {"ARVI_width", Refused,
         "gemloCamera:drvUserCreate: Parameter 'width' doesn't exist on camera\n",
         asynParamNotDefined, nullptr},
        {"ARVI_Width", Created, nullptr, asynParamInt32, "Width"},
        {"ARVI_GainAuto", Created, nullptr, asynParamInt32, "GainAuto"},
        {"ARVI_TestCommand", Created, nullptr, asynParamInt32, "TestCommand"},
        {"ARVD_ExposureTimeAbs", Created, nullptr, asynParamFloat64, "ExposureTimeAbs"},
        {"ARVS_DeviceVendorName", Created,
         "gemloCamera: Adding feature DeviceVendorName with value: Aravis\n", asynParamOctet,
         "DeviceVendorName"},
        {"ARVS_UnreadableString", Created,
         "gemloCamera: Adding feature UnreadableString with value: (null)\n", asynParamOctet,
         "UnreadableString"},
        /* an enumeration by the names of its entries */
        {"ARVS_GainAuto", Created, "gemloCamera: Adding feature GainAuto with value: Off\n",
         asynParamOctet, "GainAuto"},
        /* a letter that does not fit the feature's type, and a node without a value */
        {"ARVD_Width", Refused,
         "gemloCamera:drvUserCreate: Parameter 'Width' is an integer feature (Integer), not of "
         "type 'D': bind it as 'ARVI_Width'\n",
         asynParamNotDefined, nullptr},
        {"ARVS_SensorWidth", Refused,
         "gemloCamera:drvUserCreate: Parameter 'SensorWidth' is an integer feature (Integer), not "
         "of type 'S': bind it as 'ARVI_SensorWidth'\n",
         asynParamNotDefined, nullptr},
        {"ARVI_ExposureTimeAbs", Refused,
         "gemloCamera:drvUserCreate: Parameter 'ExposureTimeAbs' is a floating-point feature "
         "(Float), not of type 'I': bind it as 'ARVD_ExposureTimeAbs'\n",
         asynParamNotDefined, nullptr},
        {"ARVD_DeviceVendorName", Refused,
         "gemloCamera:drvUserCreate: Parameter 'DeviceVendorName' is a string feature "
         "(StringReg), not of type 'D': bind it as 'ARVS_DeviceVendorName'\n",
         asynParamNotDefined, nullptr},
        {"ARVD_GainAuto", Refused,
         "gemloCamera:drvUserCreate: Parameter 'GainAuto' is an enumeration feature "
         "(Enumeration), not of type 'D': bind it as 'ARVI_GainAuto'\n",
         asynParamNotDefined, nullptr},
        {"ARVS_TestCommand", Refused,
         "gemloCamera:drvUserCreate: Parameter 'TestCommand' is a command feature (Command), not "
         "of type 'S': bind it as 'ARVI_TestCommand'\n",
         asynParamNotDefined, nullptr},
        {"ARVI_AnalogControl", Refused,
         "gemloCamera:drvUserCreate: Parameter 'AnalogControl' is a Category node, which holds "
         "no value\n",
         asynParamNotDefined, nullptr},
    };

    for (const Row &r : rows) {
        SCOPED_TRACE(r.drvInfo);
        // The rows share one driver and the created parameters add up, so each row is judged by
        // the difference it makes, not by absolute counts.
        const unsigned boundBefore = TA::boundCount(d);
        const unsigned slotBefore = TA::nextFeatureSlot(d);
        const unsigned cycleBefore = TA::featureIndex(d);
        const int paramsBefore = d->getNumParams();
        // Without this a message left by an earlier row could satisfy, or spoil, the checks of
        // this one.
        cap.clear();
        asynStatus status = connectTo(r.drvInfo);
        const int index = paramIndex(d, r.drvInfo);
        // Making a parameter, or refusing one, must not move the position of the polling cycle.
        EXPECT_EQ(TA::featureIndex(d), cycleBefore);
        if (r.outcome != Created) {
            EXPECT_EQ(status, asynError);
            EXPECT_EQ(index, -1);
            // A refusal must leave nothing half made: no parameter, no binding and no slot used
            // up.
            EXPECT_EQ(d->getNumParams(), paramsBefore);
            EXPECT_EQ(TA::boundCount(d), boundBefore);
            EXPECT_EQ(TA::nextFeatureSlot(d), slotBefore);
            if (r.outcome == Refused) {
                EXPECT_TRUE(cap.contains(r.message)) << cap.text();
            }
            for (const char *m : kDriverMessages) {
                // A Refused row skips the fragments its own message contains; a Base row must show
                // none of them. The outcome is tested first because a Base row has a null message,
                // from which no std::string may be built.
                if (r.outcome == Base || std::string(r.message).find(m) == std::string::npos) {
                    EXPECT_FALSE(cap.contains(m)) << cap.text();
                }
            }
            continue;
        }
        EXPECT_EQ(status, asynSuccess) << cap.text();
        ASSERT_GE(index, 0);
        asynParamType type = asynParamNotDefined;
        d->getParamType(index, &type);
        EXPECT_EQ(type, r.type);
        // asynPortDriver numbers parameters in order of creation, so one made on request comes
        // after those the driver already had.
        EXPECT_GT(index, paramIndex(d, GemloResetString));
        EXPECT_STREQ(TA::boundFeature(d, index), r.feature);
        EXPECT_EQ(TA::boundCount(d), boundBefore + 1);
        // Fatal on a mismatch, since the next check reads the slot that should just have been
        // filled.
        ASSERT_EQ(TA::nextFeatureSlot(d), slotBefore + 1);
        EXPECT_EQ(TA::features(d)[slotBefore], index) << "the slot's address is the map key";
        if (r.message != nullptr) {
            EXPECT_TRUE(cap.contains(r.message)) << cap.text();
        }
    }

    /* first values, read from the camera */
    EXPECT_EQ(intOr(PORT, "ARVI_Width"), 512);
    // The same enumeration has two parameters: by number it reads 1 here, by entry name "Off"
    // below.
    EXPECT_EQ(intOr(PORT, "ARVI_GainAuto"), 1);
    // ADAcquireTime, bound to the same feature, shows 0.01 s for these 10000 us; the dynamic
    // parameter passes the camera's number through.
    EXPECT_DOUBLE_EQ(floatOr(PORT, "ARVD_ExposureTimeAbs"), 10000.0) << "not converted";
    std::string s;
    EXPECT_EQ(readString(PORT, "ARVS_DeviceVendorName", s), asynSuccess);
    EXPECT_EQ(s, "Aravis");
    EXPECT_EQ(readString(PORT, "ARVS_UnreadableString", s), asynSuccess);
    // The parameter holds the literal text "(null)", so reading it succeeds although the camera
    // gave no string.
    EXPECT_EQ(s, "(null)");
    EXPECT_EQ(readString(PORT, "ARVS_GainAuto", s), asynSuccess);
    EXPECT_EQ(s, "Off");
    /* a command starts at 0 and is neither read nor run */
    EXPECT_EQ(intOr(PORT, "ARVI_TestCommand"), 0);
    EXPECT_EQ(camReadRegister(d, 0x4010), 0u);
}

TEST(Dynamic, SameStringSharesOneParameter)
{
    ConsoleCapture cap;
    gemloCamera *d = createDriver(PORT, "Fake_1", "fake-features.xml");
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->connectionValid.load(), 1);

    asynInt32Client first(PORT, 0, "ARVI_Width");
    ASSERT_EQ(first.connectStatus(), asynSuccess);
    // Taken after the first connection, so any growth from here on would come from the second
    // client.
    const unsigned bound = TA::boundCount(d);
    const unsigned slot = TA::nextFeatureSlot(d);
    const int params = d->getNumParams();
    asynInt32Client second(PORT, 0, "ARVI_Width");
    ASSERT_EQ(second.connectStatus(), asynSuccess);
    // The reason is the parameter index; equal reasons mean both clients address the same
    // parameter.
    EXPECT_EQ(second.reason(), first.reason());
    EXPECT_EQ(TA::boundCount(d), bound);
    EXPECT_EQ(TA::nextFeatureSlot(d), slot);
    EXPECT_EQ(d->getNumParams(), params);

    /* both clients see one value */
    ASSERT_EQ(first.write(320), asynSuccess);
    epicsInt32 v = 0;
    ASSERT_EQ(second.read(&v), asynSuccess);
    EXPECT_EQ(v, 320);

    std::string s;
    ASSERT_EQ(readString(PORT, "ARVS_DeviceModelName", s), asynSuccess);
    // Each read connects again. A second creation would print the "Adding feature" line twice,
    // hence the count of one below.
    ASSERT_EQ(readString(PORT, "ARVS_DeviceModelName", s), asynSuccess);
    EXPECT_EQ(s, "Fake");
    EXPECT_EQ(cap.count("gemloCamera: Adding feature DeviceModelName with value: Fake\n"), 1u)
        << cap.text();
}

/* A document loaded but the connection lost: created and bound, without a first value. Never
   connected: no document, so no feature exists. */
TEST(Dynamic, WithoutValidConnection)
{
    gemloCamera *d = createDriver(PORT, "Fake_1", "fake-features.xml");
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->connectionValid.load(), 1);
    // Called directly in place of Aravis's control-lost signal. The camera's GenICam document
    // stays loaded, so features can still be looked up and bound although no value is read.
    controlLostCallback(TA::device(d), d);
    ASSERT_EQ(connectTo("ARVI_Width"), asynSuccess);
    ASSERT_EQ(connectTo("ARVS_DeviceVendorName"), asynSuccess);
    const int idx = paramIndex(d, "ARVI_Width");
    ASSERT_GE(idx, 0);
    EXPECT_STREQ(TA::boundFeature(d, idx), "Width");
    // The parameter stays undefined instead of showing a 0 that could pass for a camera value.
    EXPECT_FALSE(d->paramHasValue(idx));
    EXPECT_FALSE(d->paramHasValue(paramIndex(d, "ARVS_DeviceVendorName")));

    ConsoleCapture cap;
    // The configuration call returns 0 even though no camera answers: the port exists and can be
    // asked for parameters. It needs a port name of its own because "CAM" is taken.
    ASSERT_EQ(gemloCameraConfig("CAM2", "NoSuchCamera-gemlo", 0, 0, 0, 0), 0);
    gemloCamera *d2 = findDriver("CAM2");
    ASSERT_NE(d2, nullptr);
    asynInt32Client c("CAM2", 0, "ARVI_Width");
    EXPECT_EQ(c.connectStatus(), asynError);
    EXPECT_TRUE(cap.contains("gemloCamera:drvUserCreate: Parameter 'Width' doesn't exist on "
                             "camera\n"))
        << cap.text();
    EXPECT_EQ(paramIndex(d2, "ARVI_Width"), -1);
}

/* Room for 1000 dynamic parameters, whatever the standard bindings: the 1001st is refused. */
TEST(Dynamic, Capacity)
{
    std::string nodes;
    char name[32];
    // The bound is inclusive on purpose: with 1000 slots this makes Cap0000 to Cap1000, one node
    // too many. The last one therefore exists on the camera, and its refusal can come from nothing
    // but the capacity. Each node's value is its own number, which makes mixed-up bindings
    // visible.
    for (int i = 0; i <= NFEATURES; ++i) {
        snprintf(name, sizeof name, "Cap%04d", i);
        nodes += std::string("\t<Integer Name=\"") + name + "\" NameSpace=\"Custom\"><Value>" +
                 std::to_string(i) + "</Value></Integer>\n";
    }
    // Replacing the closing tag with the nodes plus that tag puts them at the end of the document.
    // The driver created below, given no fixture name, loads this derived document.
    DerivedGenicam derived("fake-base.xml",
                           {{"</RegisterDescription>", nodes + "</RegisterDescription>"}});
    ConsoleCapture cap;
    gemloCamera *d = createDriver(PORT, "Fake_1");
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->connectionValid.load(), 1) << cap.text();
    // Gain, exposure time and frame rate. They count as bindings but take no dynamic slot, so the
    // full map holds 3 + 1000 entries.
    ASSERT_EQ(TA::boundCount(d), 3u);

    for (int i = 0; i < NFEATURES; ++i) {
        snprintf(name, sizeof name, "ARVI_Cap%04d", i);
        ASSERT_EQ(connectTo(name), asynSuccess) << name << "\n" << cap.text();
    }
    EXPECT_FALSE(cap.contains("Not enough space"));
    EXPECT_EQ(TA::boundCount(d), 3u + NFEATURES);

    /* every slot holds its own parameter, bound to its own feature */
    std::set<int> seen;
    // Checks the chain from slot to index to feature to name: the slot whose feature is "Cap0042"
    // must hold the index of "ARVI_Cap0042".
    for (int slot = 0; slot < NFEATURES; ++slot) {
        const int idx = TA::features(d)[slot];
        EXPECT_TRUE(seen.insert(idx).second) << "slot " << slot << " repeats index " << idx;
        const char *feature = TA::boundFeature(d, idx);
        ASSERT_NE(feature, nullptr) << "slot " << slot;
        const char *paramName = nullptr;
        d->getParamName(idx, &paramName);
        ASSERT_NE(paramName, nullptr);
        EXPECT_EQ(std::string("ARVI_") + feature, paramName);
    }
    snprintf(name, sizeof name, "ARVI_Cap%04d", 999);
    EXPECT_EQ(intOr(PORT, name), 999);

    cap.clear();
    const int params = d->getNumParams();
    snprintf(name, sizeof name, "ARVI_Cap%04d", NFEATURES);
    EXPECT_EQ(connectTo(name), asynError);
    EXPECT_TRUE(cap.contains("gemloCamera:drvUserCreate: Not enough space allocated to store all "
                             "camera features, increase NFEATURES\n"))
        << cap.text();
    // The refused string leaves no parameter behind, so a later lookup does not find an unbound
    // one.
    EXPECT_EQ(paramIndex(d, name), -1);
    EXPECT_EQ(d->getNumParams(), params);
    EXPECT_EQ(TA::boundCount(d), 3u + NFEATURES);
    /* the capacity comes before the other checks */
    cap.clear();
    // Wrong in two further ways, letter and feature, yet just the lack of space is reported.
    EXPECT_EQ(connectTo("ARVX_NoSuchFeature"), asynError);
    EXPECT_TRUE(cap.contains("Not enough space allocated")) << cap.text();
    EXPECT_FALSE(cap.contains("doesn't exist"));

    /* a parameter that exists is still found */
    EXPECT_EQ(connectTo("ARVI_Cap0000"), asynSuccess);

    /* and a whole polling cycle reads every one of them */
    camSetInt(d, "Width", 320);
    DriverLock lock(d);
    EXPECT_EQ(TA::getAllFeatures(d), asynSuccess);
    // The position keeps its final value after the cycle ends, so it tells how many keys were
    // walked: 1003.
    EXPECT_EQ(TA::featureIndex(d), 3u + NFEATURES);
}

/* A parameter made while a polling cycle is under way takes a free slot: no key of the running
   cycle changes, the cycle skips nothing, and the next cycle reads the new one. */
TEST(Dynamic, CreationWhileCycleRuns)
{
    gemloCamera *d = createDriver(PORT, "Fake_1", "fake-features.xml");
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->connectionValid.load(), 1);
    ASSERT_EQ(connectTo("ARVI_Height"), asynSuccess);
    ASSERT_EQ(connectTo("ARVI_OffsetX"), asynSuccess);
    ASSERT_EQ(connectTo("ARVD_FloatOffsetSmall"), asynSuccess);

    // Both the addresses and the indices behind them are kept. The cycle's list points into the
    // slot array, so overwriting a slot would change a key while its address stayed the same.
    std::vector<const int *> keyPtrs;
    std::vector<int> keyValues, slotsBefore;
    unsigned len = 0, slot = 0;
    {
        DriverLock lock(d);
        // No list means no cycle is under way, so the next call is the one that starts it.
        ASSERT_EQ(TA::featureKeys(d), nullptr);
        EXPECT_EQ(TA::getNextFeature(d), asynSuccess); /* cycle start */
        len = g_list_length(TA::featureKeys(d));
        // Three standard bindings plus the three parameters made above.
        ASSERT_EQ(len, 6u);
        EXPECT_EQ(TA::getNextFeature(d), asynSuccess);
        EXPECT_EQ(TA::getNextFeature(d), asynSuccess);
        // Three calls, position 2: the first call builds the key list and reads no feature.
        ASSERT_EQ(TA::featureIndex(d), 2u);
        for (GList *l = TA::featureKeys(d); l != nullptr; l = l->next) {
            keyPtrs.push_back(static_cast<const int *>(l->data));
            keyValues.push_back(*static_cast<const int *>(l->data));
        }
        slot = TA::nextFeatureSlot(d);
        slotsBefore.assign(TA::features(d), TA::features(d) + slot);
    }

    ASSERT_EQ(connectTo("ARVI_Width"), asynSuccess); /* lock taken by the request */
    const int widthIdx = paramIndex(d, "ARVI_Width");
    // The first value is read at creation, without waiting for a cycle to reach the new parameter.
    EXPECT_EQ(intOr(PORT, "ARVI_Width"), 512);

    DriverLock lock(d);
    EXPECT_EQ(TA::featureIndex(d), 2u) << "the cycle position moved";
    ASSERT_EQ(TA::nextFeatureSlot(d), slot + 1);
    EXPECT_EQ(TA::features(d)[slot], widthIdx);
    for (unsigned i = 0; i < slot; ++i)
        EXPECT_EQ(TA::features(d)[i], slotsBefore[i]) << "slot " << i << " was reused";
    // The key list is fixed when the cycle starts, so "Width" is not in it yet.
    ASSERT_EQ(g_list_length(TA::featureKeys(d)), len);
    unsigned k = 0;
    for (GList *l = TA::featureKeys(d); l != nullptr; l = l->next, ++k) {
        EXPECT_EQ(l->data, keyPtrs[k]);
        EXPECT_EQ(*static_cast<const int *>(l->data), keyValues[k]) << "key " << k << " changed";
    }

    /* the running cycle reads each remaining key once, then ends */
    unsigned featureSteps = 0;
    // The guard turns a cycle that does not end into a failed check below instead of a hang.
    for (int guard = 0; guard < 50 && TA::featureKeys(d) != nullptr; ++guard) {
        // Counts just the calls that still have a key to read; the call that finds the list used
        // up and ends the cycle is left out. From position 2 of 6 that makes 4 steps, which is len
        // - 2.
        if (TA::featureIndex(d) < g_list_length(TA::featureKeys(d)))
            ++featureSteps;
        TA::getNextFeature(d);
    }
    EXPECT_EQ(TA::featureKeys(d), nullptr);
    EXPECT_EQ(featureSteps, len - 2);

    /* the next cycle includes the new parameter */
    GError *err = nullptr;
    // The parameter still holds 512, so the 320 expected at the end can come from nothing but the
    // next cycle, which now walks 7 keys.
    arv_device_set_integer_feature_value(TA::device(d), "Width", 320, &err);
    g_clear_error(&err);
    EXPECT_EQ(TA::getAllFeatures(d), asynSuccess);
    EXPECT_EQ(TA::featureIndex(d), len + 1);
    epicsInt32 w = -1;
    d->getIntegerParam(widthIdx, &w);
    EXPECT_EQ(w, 320);
}

/* With the IOC running and polling on, a change made on the camera behind the driver's back
   reaches the parameter. */
TEST(Dynamic, PollingFollowsTheCamera)
{
    gemloCamera *d = createDriver(PORT, "Fake_1", "fake-base.xml");
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->connectionValid.load(), 1);
    // These two reads also create the parameters. They must come before the camera is changed,
    // otherwise the first value read at creation would already be the new one and would prove
    // nothing about polling.
    ASSERT_EQ(intOr(PORT, "ARVI_Height"), 512);
    ASSERT_EQ(intOr(PORT, "ARVI_GainRaw"), 0);

    announceIocRunning();
    ASSERT_EQ(writeInt(PORT, GemloGetFeaturesString, 1), asynSuccess);
    camSetInt(d, "Height", 300);
    camSetInt(d, "GainRaw", 6);
    // Polling runs apart from this test, so each value is awaited for up to 10 s.
    EXPECT_TRUE(waitFor([] { return intOr(PORT, "ARVI_Height") == 300; }, 10.0));
    EXPECT_TRUE(waitFor([] { return intOr(PORT, "ARVI_GainRaw") == 6; }, 10.0));
    // The standard parameters follow the same changes: GainRaw feeds both ADGain and its dynamic
    // parameter.
    EXPECT_TRUE(waitFor([] { return intOr(PORT, ADSizeYString) == 300; }, 10.0));
    EXPECT_TRUE(waitFor([] { return floatOr(PORT, ADGainString) == 6.0; }, 10.0));
    EXPECT_EQ(writeInt(PORT, GemloGetFeaturesString, 0), asynSuccess);
}

/* A dynamic parameter on "Width" written through the port changes the GigE camera, as another
   client sees it. */
TEST(DynamicGigE, WidthWrittenThroughThePortReachesTheCamera)
{
    GEMLO_SKIP_WITHOUT_GV();
    // A missing tool skips the test instead of failing it, and does so before the camera is
    // opened.
    if (access("/usr/bin/arv-tool-0.8", X_OK) != 0)
        GTEST_SKIP() << "arv-tool-0.8 (aravis-tools-cli) is not installed";
    GigEDriver gige;
    ConsoleCapture cap;
    ASSERT_NO_FATAL_FAILURE(gige.open(PORT)) << cap.text();

    ASSERT_EQ(intOr(PORT, "ARVI_Width"), 512);
    ASSERT_EQ(writeInt(PORT, "ARVI_Width", 320), asynSuccess) << cap.text();
    EXPECT_EQ(intOr(PORT, "ARVI_Width"), 320);

    // A separate process reads the feature while the driver stays connected; reading does not need
    // the camera's control. The time limit keeps a stuck tool from blocking the test, and stderr
    // is merged so that its errors show up in the failure message.
    const std::string cmd = "timeout 30 arv-tool-0.8 -n '" + gige.name() + "' control Width 2>&1";
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[512];
    while (fgets(buf, sizeof buf, p) != nullptr)
        out += buf;
    pclose(p);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("Width = (\\d+)"))) << out;
    EXPECT_EQ(m[1].str(), "320") << out;
}
