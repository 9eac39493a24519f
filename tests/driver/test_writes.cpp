/* Parameter writes, one table row per case: every dispatch row of writeInt32 and writeFloat64,
 * the state each refused or failed write leaves, the write trace lines, and the conversions of
 * out-of-range values to the camera's 32-bit integers. */
#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "driverTestSupport.h"

using namespace drvtest;
using TA = gemloCameraTestAccess;

namespace {

// Step factories such as intParamIs read this port directly, so each driver in this file has to be
// created under the same name.
const char *const PORT = "CAM";

// Selects the edits the test body makes to the case's XML description before the driver is
// created. Fixture makes none. The two ReadsZero values lead to the same edit, and what tells them
// apart is the fixture they are paired with: the integer rate needs fake-int-controls.xml, the
// floating-point one runs on the default file.
enum class Camera {
    Fixture,
    NoCandidates,       /* no gain, exposure or frame-rate feature */
    IntRateReadsZero,   /* integer frame rate that always reads back 0 */
    FloatRateReadsZero, /* floating-point frame rate that always reads back 0 */
    ReadOnlyControls    /* gain, exposure and frame rate refuse every write */
};

// What a step gets to work with once the driver exists. The capture is a reference to the one the
// test body owns, so a step sees just what was printed since the body last cleared it.
struct Ctx {
    gemloCamera *d;
    ConsoleCapture &cap;
};
// Steps are stored as callables because the table is built before a driver exists; each runs
// later, with the context of its own case.
typedef std::function<void(Ctx &)> Step;

// One row of the table. An optional field left empty means that the matching check is skipped, not
// that a default is expected. The setters return the row itself, so a row is written as one
// chained expression and then copied into the vector while the temporary is still alive.
struct WriteCase {
    std::string name;
    bool isFloat = false;
    const char *drvInfo = nullptr;
    // Held as a double for both kinds of write. An epicsInt32 fits in a double exactly, so the
    // cast back in the test body loses nothing.
    double value = 0;
    const char *fixture = "fake-base.xml";
    Camera camera = Camera::Fixture;
    bool disconnected = false;
    // Without a status the trace line is not checked either. The out-of-range rows such as
    // GainHuge use this: they check just the integer handed to the camera, not whether it was
    // accepted.
    std::optional<asynStatus> status;
    // Compared with the parameter as a client reads it after the write; for a refused write this
    // is normally the value from before.
    std::optional<double> paramAfter;
    std::optional<double> traceValue; /* value in the float trace line, when not the one written */
    // When this is empty and the write fails, the expected line stops right after "rbv=", so the
    // number that follows is left unchecked.
    std::optional<double> traceRbv;   /* rbv in the float error line */
    // Steps in before run while the camera is still connected and ahead of the capture being
    // cleared; steps in after run once the status, trace and parameter checks are done. Both keep
    // the order in which they were added.
    std::vector<Step> before, after;

    // The two overloads set different fields and can be chained:
    // on(IC).on(Camera::ReadOnlyControls) applies the read-only edits to the integer fixture.
    WriteCase &on(const char *f) { fixture = f; return *this; }
    WriteCase &on(Camera c) { camera = c; return *this; }
    WriteCase &whileDisconnected() { disconnected = true; return *this; }
    WriteCase &gives(asynStatus s) { status = s; return *this; }
    WriteCase &leaves(double v) { paramAfter = v; return *this; }
    WriteCase &tracesValue(double v) { traceValue = v; return *this; }
    WriteCase &tracesRbv(double v) { traceRbv = v; return *this; }
    WriteCase &first(Step s) { before.push_back(std::move(s)); return *this; }
    WriteCase &then(Step s) { after.push_back(std::move(s)); return *this; }
};

// Leaves every expectation empty, so a row checks only what its chained calls add.
WriteCase Int(const char *name, const char *drvInfo, epicsInt32 value)
{
    WriteCase c;
    c.name = name;
    c.drvInfo = drvInfo;
    c.value = value;
    return c;
}

// Starts from an integer row for the shared fields, then marks it as a float write and puts in the
// real value, which could be NaN or infinite and must not pass through the epicsInt32 argument.
WriteCase Float(const char *name, const char *drvInfo, double value)
{
    WriteCase c = Int(name, drvInfo, 0);
    c.isFloat = true;
    c.value = value;
    return c;
}

/* ---- steps ---- */

Step camIntIs(const char *feature, gint64 v)
{
    // Captures by value because the step runs long after this factory has returned. Only the
    // pointer to the feature name is copied, so callers have to pass a string literal or other
    // storage that lasts.
    return [=](Ctx &c) { EXPECT_EQ(camInt(c.d, feature), v) << feature; };
}
Step camFloatIs(const char *feature, double v)
{
    // The tolerance is absolute and in the camera's unit, so an exposure of 500 microseconds has
    // to match to 1e-9 microseconds.
    return [=](Ctx &c) { EXPECT_NEAR(camFloat(c.d, feature), v, 1e-9) << feature; };
}
Step registerIs(guint32 address, guint32 v)
{
    // Reads the simulated camera's memory instead of a feature. This is how the rows see that a
    // command ran: its register at 0x4010 holds 1 afterwards.
    return [=](Ctx &c) { EXPECT_EQ(camReadRegister(c.d, address), v) << "register " << address; };
}
Step printed(std::string s)
{
    // Searches what was captured since the clear just before the write, so messages from creating
    // the driver cannot satisfy it.
    return [=](Ctx &c) { EXPECT_TRUE(c.cap.contains(s)) << "missing: " << s << "in:\n" << c.cap.text(); };
}
Step notPrinted(std::string s)
{
    return [=](Ctx &c) { EXPECT_FALSE(c.cap.contains(s)) << "unexpected: " << s << "in:\n" << c.cap.text(); };
}
Step intParamIs(const char *drvInfo, epicsInt32 v)
{
    // Reads through a port client, as a record would, and therefore needs nothing from the
    // context.
    return [=](Ctx &) { EXPECT_EQ(intOr(PORT, drvInfo), v) << drvInfo; };
}
Step connectionIs(int v)
{
    return [=](Ctx &c) { EXPECT_EQ(c.d->connectionValid.load(), v); };
}
// Plants a value straight in the parameter library, without passing through writeInt32, so the
// camera is not touched. A row uses it to give the parameter a value that differs from both the
// default and the value written, which makes "unchanged" distinguishable.
Step setInt(const char *drvInfo, epicsInt32 v)
{
    return [=](Ctx &c) {
        DriverLock lock(c.d);
        // A failed ASSERT leaves only this lambda, not the test; the loop over the before steps
        // checks for that.
        ASSERT_EQ(c.d->setIntegerParam(paramIndex(c.d, drvInfo), v), asynSuccess) << drvInfo;
    };
}
// The floating-point counterpart of setInt. GainRefused, for example, plants 4.0 while the
// camera's gain stays 0, so a parameter still at 4.0 shows that the refusal did not overwrite it.
Step setDouble(const char *drvInfo, double v)
{
    return [=](Ctx &c) {
        DriverLock lock(c.d);
        ASSERT_EQ(c.d->setDoubleParam(paramIndex(c.d, drvInfo), v), asynSuccess) << drvInfo;
    };
}
/* A later binding of the same index replaces the feature name; the key storage must outlive
   the driver. */
Step rebindPeriodTo(const char *feature)
{
    return [=](Ctx &c) {
        // Static because the address is handed to the driver with the binding and is still needed
        // after the step returns. The value is set afresh on each run, as the index belongs to the
        // driver of the current case.
        static int key;
        DriverLock lock(c.d);
        key = paramIndex(c.d, ADAcquirePeriodString);
        ASSERT_EQ(TA::tryAddFeature(c.d, &key, feature), asynSuccess);
        // Makes sure the new name is the one in force; otherwise the row would test the frame-rate
        // feature it was meant to replace.
        ASSERT_STREQ(TA::boundFeature(c.d, key), feature);
    };
}
// Expects the line that setIntegerValue prints with the converted number. The newline at the end
// is part of the match, so an expected 2 is not satisfied by 27. The value is a long long so that
// both ends of the 32-bit range can be written as plain literals.
Step integerWrite(const char *feature, long long v)
{
    return printed(std::string("gemloCamera:setIntegerValue: arv_device_set_integer_feature_value ") +
                   feature + " value " + std::to_string(v) + "\n");
}
Step noIntegerWrite(const char *feature)
{
    // The space after the name keeps GainRaw from matching a line about GainRawChannelA.
    return notPrinted(std::string("arv_device_set_integer_feature_value ") + feature + " ");
}

// NaN has no integer equivalent, so the NaN rows expect an error, the planted value kept and no
// integer write at all. Infinities and huge finite values are expected to reach the camera call,
// limited to the nearest 32-bit end.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Builds the whole table once, when the suite is instantiated. Expected values follow the
// conversions: a gain of 2.7 becomes 2; an exposure of 0.0005 s becomes 500 microseconds; a period
// of 0.3 s is 3.33 Hz, written as 3 to an integer rate and shown as 1/3 s. A period of 0 or below
// is taken as 0.1 s, hence 10 Hz. An exposure of 1e6 s would be 1e12 microseconds, so 2147483647
// is written. A refused integer write while disconnected sets the status to Disconnected; a float
// write leaves it Idle.
std::vector<WriteCase> cases()
{
    const char *F = "fake-features.xml";
    // The test body compares a row's fixture with this file name to pick the exposure node it
    // makes read-only, so a renamed file has to be changed there too.
    const char *IC = "fake-int-controls.xml";
    return {
        /* ---- writeInt32 ---- */
        Int("ResetConnected", GemloResetString, 0).gives(asynSuccess)
            .then(printed("gemloCamera: Looking for camera 'Fake_1'... \n"))
            .then(printed("gemloCamera: Done w/ feature list.\n")).then(connectionIs(1)),
        Int("ResetWhileDisconnected", GemloResetString, 1).whileDisconnected()
            .first(setInt(ADStatusString, ADStatusDisconnected)).gives(asynSuccess)
            .then(printed("gemloCamera: Looking for camera 'Fake_1'... \n"))
            .then(connectionIs(1)).then(intParamIs(ADStatusString, ADStatusIdle)),
        Int("ResetDuringAcquisition", GemloResetString, 1)
            .first([](Ctx &) {
                // The reset has to meet a running acquisition, or the expected drop of Acquire to
                // 0 and of the status to Idle would hold without the reset doing anything.
                ASSERT_EQ(writeInt(PORT, ADAcquireString, 1), asynSuccess);
                ASSERT_EQ(intOr(PORT, ADStatusString), ADStatusAcquire);
            })
            .gives(asynSuccess).then(intParamIs(ADAcquireString, 0))
            .then(intParamIs(ADStatusString, ADStatusIdle)).then(connectionIs(1)),
        /* a refused write leaves the value before it */
        Int("IntegerWhileDisconnected", ADNumImagesString, 7).whileDisconnected()
            .gives(asynError).leaves(100).then(intParamIs(ADStatusString, ADStatusDisconnected)),
        Int("GeometryWhileDisconnected", ADSizeXString, 320).whileDisconnected()
            .gives(asynError).leaves(512).then(camIntIs("Width", 512))
            .then(intParamIs(ADStatusString, ADStatusDisconnected)),
        Int("ConnectionProbe", GemloConnectionString, 1).gives(asynSuccess)
            .then(notPrinted("writeInt32")),
        Int("ConnectionProbeDisconnected", GemloConnectionString, 1).whileDisconnected()
            .gives(asynError).then(notPrinted("writeInt32"))
            .then(intParamIs(ADStatusString, ADStatusDisconnected)),
        Int("LeftShift0", GemloLeftShiftString, 0).gives(asynSuccess).leaves(0),
        Int("LeftShift1", GemloLeftShiftString, 1).first(setInt(GemloLeftShiftString, 0))
            .gives(asynSuccess).leaves(1),
        Int("LeftShift2", GemloLeftShiftString, 2).first(setInt(GemloLeftShiftString, 0))
            .gives(asynError).leaves(0),
        Int("LeftShiftNegative", GemloLeftShiftString, -1).gives(asynError).leaves(1),
        Int("AcquireStartThenStop", ADAcquireString, 1).gives(asynSuccess)
            .then(intParamIs(ADStatusString, ADStatusAcquire))
            .then([](Ctx &) {
                // The stop is written inside an after step because a row describes a single write.
                // The start has been checked by then, so this write begins from a running
                // acquisition.
                EXPECT_EQ(writeInt(PORT, ADAcquireString, 0), asynSuccess);
                EXPECT_EQ(intOr(PORT, ADStatusString), ADStatusIdle);
                EXPECT_EQ(intOr(PORT, ADAcquireString), 0);
            }),
        Int("BinX", ADBinXString, 2).gives(asynSuccess).leaves(2)
            .then(camIntIs("BinningHorizontal", 2)),
        Int("BinY", ADBinYString, 2).gives(asynSuccess).leaves(2)
            .then(camIntIs("BinningVertical", 2)),
        Int("MinX", ADMinXString, 16).gives(asynSuccess).leaves(16).then(camIntIs("OffsetX", 16)),
        Int("MinY", ADMinYString, 8).gives(asynSuccess).leaves(8).then(camIntIs("OffsetY", 8)),
        Int("SizeX", ADSizeXString, 320).gives(asynSuccess).leaves(320)
            .then(camIntIs("Width", 320)).then(intParamIs(NDArraySizeXString, 320)),
        Int("SizeY", ADSizeYString, 240).gives(asynSuccess).leaves(240)
            .then(camIntIs("Height", 240)),
        Int("DataType", NDDataTypeString, NDUInt16).gives(asynSuccess).leaves(NDUInt16)
            .then(camIntIs("PixelFormat", ARV_PIXEL_FORMAT_MONO_16)),
        Int("ColorMode", NDColorModeString, NDColorModeRGB1).gives(asynSuccess)
            .leaves(NDColorModeRGB1).then(camIntIs("PixelFormat", ARV_PIXEL_FORMAT_RGB_8_PACKED)),
        Int("ReverseX0", ADReverseXString, 0).first(setInt(ADReverseXString, 1))
            .gives(asynSuccess).leaves(0),
        Int("ReverseX1", ADReverseXString, 1).gives(asynError).leaves(0),
        Int("ReverseY1", ADReverseYString, 1).gives(asynError).leaves(0),
        Int("FrameType1", ADFrameTypeString, 1).gives(asynError).leaves(0),
        Int("NumExposures1", ADNumExposuresString, 1).gives(asynSuccess).leaves(1),
        Int("NumExposures3", ADNumExposuresString, 3).gives(asynError).leaves(1),
        Int("GetFeatures", GemloGetFeaturesString, 1).gives(asynSuccess).leaves(1),
        Int("FrameRetention", GemloFrameRetentionString, 1234).gives(asynSuccess).leaves(1234),
        Int("PktResend", GemloPktResendString, 0).gives(asynSuccess).leaves(0),
        Int("PktTimeout", GemloPktTimeoutString, 999).gives(asynSuccess).leaves(999),
        Int("FrameworkNumImages", ADNumImagesString, 7).gives(asynSuccess).leaves(7),
        Int("FrameworkImageMode", ADImageModeString, ADImageMultiple).gives(asynSuccess)
            .leaves(ADImageMultiple),
        Int("FrameworkArrayCallbacks", NDArrayCallbacksString, 0).gives(asynSuccess).leaves(0),
        Int("MissingPktsUnbound", GemloMissingPktsString, 5).gives(asynError).leaves(0),
        Int("ResentPktsUnbound", GemloResentPktsString, 5).gives(asynError).leaves(0),
        Int("FeatureInteger", "ARVI_Width", 320).gives(asynSuccess).leaves(320)
            .then(camIntIs("Width", 320)).then(integerWrite("Width", 320)),
        Int("FeatureClamped", "ARVI_ClampedInteger", 5).on(F).gives(asynError).leaves(4)
            .then(camIntIs("ClampedInteger", 4))
            .then(printed("gemloCamera:setIntegerValue: feature ClampedInteger value 5 != rbv 4\n")),
        Int("FeatureCommand", "ARVI_TestCommand", 1).on(F).gives(asynSuccess).leaves(1)
            .then(registerIs(0x4010, 1)),
        /* the value it already holds: nothing stored, the command runs all the same */
        Int("FeatureCommandSameValue", "ARVI_TestCommand", 0).on(F).gives(asynSuccess).leaves(0)
            .then(registerIs(0x4010, 1)),

        /* ---- writeFloat64 ---- */
        Float("FloatWhileDisconnected", ADGainString, 3.0).whileDisconnected()
            .gives(asynError).leaves(0.0).then(intParamIs(ADStatusString, ADStatusIdle))
            .then(camIntIs("GainRaw", 0)).then(noIntegerWrite("GainRaw")),
        Float("OwnFloatWhileDisconnected", GemloCompletedString, 2.0).whileDisconnected()
            .gives(asynError).leaves(0.0).then(intParamIs(ADStatusString, ADStatusIdle)),
        /* the parameter shows what the camera took */
        Float("GainInteger", ADGainString, 2.7).gives(asynSuccess).leaves(2.0)
            .then(camIntIs("GainRaw", 2)).then(integerWrite("GainRaw", 2)),
        Float("GainChannels", ADGainString, 2.7).on("fake-gain-channels.xml").gives(asynSuccess)
            .leaves(2.0).then(camIntIs("GainRawChannelA", 2)).then(camIntIs("GainRawChannelB", 2))
            .then(integerWrite("GainRawChannelA", 2)).then(integerWrite("GainRawChannelB", 2)),
        Float("ExposureFloat", ADAcquireTimeString, 0.0005).gives(asynSuccess).leaves(0.0005)
            .then(camFloatIs("ExposureTimeAbs", 500.0)).then(noIntegerWrite("ExposureTimeAbs")),
        Float("ExposureInteger", ADAcquireTimeString, 0.0005).on(IC).gives(asynSuccess)
            .leaves(0.0005).then(camIntIs("ExposureTime", 500))
            .then(integerWrite("ExposureTime", 500)),
        /* held within the feature's 10 us .. 10 s */
        Float("ExposureNegative", ADAcquireTimeString, -1.0).gives(asynError).leaves(0.00001)
            .tracesRbv(10.0).then(camFloatIs("ExposureTimeAbs", 10.0)),
        Float("ExposureBeyondMaximum", ADAcquireTimeString, 1e9).gives(asynError).leaves(10.0)
            .tracesRbv(1e7).then(camFloatIs("ExposureTimeAbs", 1e7)),
        Float("FeatureFloatBelowMinimum", "ARVD_ExposureTimeAbs", -5.0).gives(asynError)
            .leaves(10.0).tracesRbv(10.0).then(camFloatIs("ExposureTimeAbs", 10.0)),
        /* the camera keeps whole microseconds */
        Float("ExposureReadBackRejected", ADAcquireTimeString, 0.0005007).gives(asynError)
            .leaves(0.0005).tracesRbv(500.0)
            .then(printed("gemloCamera:setFloatValue: value 500.700000 != rbv 500.000000\n")),
        Float("PeriodZero", ADAcquirePeriodString, 0.0).gives(asynSuccess).leaves(0.1)
            .tracesValue(0.1).then(camFloatIs("AcquisitionFrameRate", 10.0)),
        Float("PeriodNegative", ADAcquirePeriodString, -1.0).gives(asynSuccess).leaves(0.1)
            .tracesValue(0.1).then(camFloatIs("AcquisitionFrameRate", 10.0)),
        /* whole frames per second: 3 Hz */
        Float("PeriodIntegerRate", ADAcquirePeriodString, 0.3).on(IC).gives(asynSuccess)
            .leaves(1.0 / 3).then(camIntIs("AcquisitionFrameRate", 3))
            .then(integerWrite("AcquisitionFrameRate", 3)),
        Float("PeriodIntegerRateReadsZero", ADAcquirePeriodString, 0.3).on(IC)
            .on(Camera::IntRateReadsZero).gives(asynError).leaves(10.0).tracesRbv(0.1)
            .then(integerWrite("AcquisitionFrameRate", 3)),
        Float("PeriodFloatRateReadsZero", ADAcquirePeriodString, 0.5)
            .on(Camera::FloatRateReadsZero).first(setDouble(ADAcquirePeriodString, 0.25))
            .gives(asynError).leaves(0.25),
        /* 1.5 us per frame is beyond the camera's 1000 Hz: it takes its maximum */
        Float("PeriodFloatRateRejected", ADAcquirePeriodString, 0.0000015).gives(asynError)
            .leaves(0.001).tracesRbv(1000.0).then(camFloatIs("AcquisitionFrameRate", 1000.0)),
        Float("PeriodBoundToBoolean", ADAcquirePeriodString, 0.5)
            .first(rebindPeriodTo("TestBoolean")).first(setDouble(ADAcquirePeriodString, 0.25))
            .gives(asynError).leaves(0.25).then(registerIs(ARV_FAKE_CAMERA_REGISTER_TEST, 0x12345678)),
        /* a write the camera refuses: the value before stays, in the parameter and the trace */
        Float("GainRefused", ADGainString, 3.0).on(Camera::ReadOnlyControls)
            .first(setDouble(ADGainString, 4.0)).gives(asynError).leaves(4.0).tracesRbv(4.0)
            .then(camIntIs("GainRaw", 0)),
        Float("GainRefusedInteger", ADGainString, 3.0).on(IC).on(Camera::ReadOnlyControls)
            .first(setDouble(ADGainString, 4.0)).gives(asynError).leaves(4.0).tracesRbv(4.0)
            .then(camIntIs("Gain", 0)),
        Float("ExposureRefused", ADAcquireTimeString, 0.002).on(Camera::ReadOnlyControls)
            .first(setDouble(ADAcquireTimeString, 0.004)).gives(asynError).leaves(0.004)
            .tracesRbv(0.004).then(camFloatIs("ExposureTimeAbs", 10000.0)),
        Float("ExposureRefusedInteger", ADAcquireTimeString, 0.002).on(IC)
            .on(Camera::ReadOnlyControls).first(setDouble(ADAcquireTimeString, 0.004))
            .gives(asynError).leaves(0.004).tracesRbv(0.004),
        Float("PeriodRefused", ADAcquirePeriodString, 0.5).on(Camera::ReadOnlyControls)
            .first(setDouble(ADAcquirePeriodString, 0.3)).gives(asynError).leaves(0.3)
            .tracesRbv(0.3).then(camFloatIs("AcquisitionFrameRate", 25.0)),
        Float("PeriodRefusedInteger", ADAcquirePeriodString, 0.5).on(IC)
            .on(Camera::ReadOnlyControls).first(setDouble(ADAcquirePeriodString, 0.3))
            .gives(asynError).leaves(0.3).tracesRbv(0.3),
        Float("FeatureFloatRefused", "ARVD_ExposureTimeAbs", 20000.0).on(Camera::ReadOnlyControls)
            .gives(asynError).leaves(10000.0).tracesRbv(10000.0)
            .then(camFloatIs("ExposureTimeAbs", 10000.0)),
        Float("GainUnbound", ADGainString, 2.0).on(Camera::NoCandidates).gives(asynError).leaves(1.0),
        Float("ExposureUnbound", ADAcquireTimeString, 0.001).on(Camera::NoCandidates)
            .gives(asynError).leaves(1.0),
        Float("PeriodUnbound", ADAcquirePeriodString, 0.5).on(Camera::NoCandidates)
            .gives(asynError).leaves(1.0),
        Float("FeatureFloatWithinTolerance", "ARVD_FloatOffsetSmall", 10.0).on(F)
            .gives(asynSuccess).leaves(10.0005),
        Float("FeatureFloatBeyondTolerance", "ARVD_FloatOffsetLarge", 10.0).on(F)
            .gives(asynError).leaves(10.002).tracesRbv(10.002)
            .then(printed("gemloCamera:setFloatValue: value 10.000000 != rbv 10.002000\n")),
        Float("FeatureFloatIsNoPeriod", "ARVD_AcquisitionFrameRate", 20.0).on(F)
            .gives(asynSuccess).leaves(20.0).then(camFloatIs("AcquisitionFrameRate", 20.0)),
        Float("FrameworkFloat", ADTimeRemainingString, 1.5).gives(asynSuccess).leaves(1.5),
        Float("OwnFloatCompleted", GemloCompletedString, 12.5).gives(asynSuccess).leaves(12.5),
        Float("OwnFloatUnderruns", GemloUnderrunsString, 2.0).gives(asynSuccess).leaves(2.0),

        /* ---- values that do not fit a 32-bit integer ---- */
        Float("GainNaN", ADGainString, kNaN).first(setDouble(ADGainString, 4.0))
            .gives(asynError).leaves(4.0).then(noIntegerWrite("GainRaw")),
        Float("ExposureNaN", ADAcquireTimeString, kNaN).on(IC)
            .first(setDouble(ADAcquireTimeString, 0.002)).gives(asynError).leaves(0.002)
            .then(noIntegerWrite("ExposureTime")),
        Float("PeriodNaN", ADAcquirePeriodString, kNaN).on(IC)
            .first(setDouble(ADAcquirePeriodString, 0.25)).gives(asynError).leaves(0.25)
            .then(noIntegerWrite("AcquisitionFrameRate")),
        Float("GainHuge", ADGainString, 1e12).then(integerWrite("GainRaw", 2147483647LL)),
        Float("GainPlusInf", ADGainString, kInf).then(integerWrite("GainRaw", 2147483647LL)),
        Float("GainMinusInf", ADGainString, -kInf).then(integerWrite("GainRaw", -2147483648LL)),
        Float("GainHugeNegative", ADGainString, -1e12).then(integerWrite("GainRaw", -2147483648LL)),
        Float("ExposureHuge", ADAcquireTimeString, 1e6).on(IC)
            .then(integerWrite("ExposureTime", 2147483647LL)),
        Float("PeriodTiny", ADAcquirePeriodString, 1e-12).on(IC)
            .then(integerWrite("AcquisitionFrameRate", 2147483647LL)),
    };
}

std::string fmtFloat(double v)
{
    char buf[64];
    snprintf(buf, sizeof buf, "%f", v);
    return buf;
}

// GoogleTest finds this by argument lookup and prints the name in failure messages; without it the
// structure would be dumped as raw bytes.
void PrintTo(const WriteCase &c, std::ostream *os) { *os << c.name; }

}  // namespace

// Holds no state: the body creates everything itself, since the fixture file and the edits depend
// on the row.
class Write : public ::testing::TestWithParam<WriteCase> {};

// Runs one row: derive the camera description if asked, create the driver, run the before steps,
// cut the connection if asked, clear the capture, write once through a port client, then check
// status, trace line, parameter and after steps. The order matters: before steps need a connected
// camera, and the trace checks need a capture holding nothing older than the write.
TEST_P(Write, Case)
{
    const WriteCase &c = GetParam();
    // Declared ahead of the driver and kept to the end of the body, so the derived description is
    // there when the driver loads it and during every later access.
    std::unique_ptr<DerivedGenicam> derived;
    const char *fixture = c.fixture;
    switch (c.camera) {
    case Camera::Fixture:
        break;
    case Camera::NoCandidates:
        derived.reset(new DerivedGenicam(c.fixture, kNoCandidates));
        // With a derived description in place, createDriver gets no file name, so that it does not
        // select the unedited fixture.
        fixture = nullptr;
        break;
    case Camera::IntRateReadsZero:
    case Camera::FloatRateReadsZero:
        // The formula turns the camera's frame period in microseconds into a rate, for example
        // 40000 into 25 Hz. Replacing it by 0 affects reading alone: the write still goes out, as
        // PeriodIntegerRateReadsZero checks with its integer write of 3, but the rate always reads
        // back as 0.
        derived.reset(new DerivedGenicam(
            c.fixture, {{"<FormulaFrom>(1000000 / TO)</FormulaFrom>", "<FormulaFrom>0</FormulaFrom>"}}));
        fixture = nullptr;
        break;
    case Camera::ReadOnlyControls: {
        // The exposure feature refers to a different node in each fixture, while gain and frame
        // rate use the same node names in both.
        const bool integer = std::string(c.fixture) == "fake-int-controls.xml";
        GenicamEdits edits;
        for (const char *value : {"GainRawRegister", "AcquisitionFrameRateConverter",
                                  integer ? "ExposureTimeRegister" : "ExposureTimeAbsConverter"}) {
            const std::string pValue = std::string("<pValue>") + value + "</pValue>";
            // Adds the read-only mode right after the feature's own value reference. The feature
            // can still be read, so the driver finds and binds it, and the refusal happens only at
            // the write.
            edits.push_back({pValue, pValue + "<ImposedAccessMode>RO</ImposedAccessMode>"});
        }
        derived.reset(new DerivedGenicam(c.fixture, edits));
        fixture = nullptr;
        break;
    }
    }

    // Starts before the driver is created so that a failed connection shows the driver's messages
    // in the assertion below.
    ConsoleCapture cap;
    gemloCamera *d = createDriver(PORT, "Fake_1", fixture);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->connectionValid.load(), 1) << cap.text();
    Ctx ctx{d, cap};
    for (const Step &s : c.before) {
        s(ctx);
        // An ASSERT inside a step returns from the step only. Without this check the write would
        // go ahead from a state the row did not ask for.
        if (HasFatalFailure())
            return;
    }
    // Calls the driver's control-lost handler directly, as a lost camera would. It comes after the
    // before steps, which may need the connection, and the camera object itself stays readable, so
    // steps such as camIntIs can show that nothing reached it.
    if (c.disconnected)
        controlLostCallback(TA::device(d), d);
    // Lets through error messages and driver-I/O messages, the two kinds the expected lines are
    // made of.
    d->setTraceMask(ASYN_TRACE_ERROR | ASYN_TRACEIO_DRIVER);
    // Drops everything printed by creation and setup. The notPrinted steps depend on it, and so do
    // the reset rows, whose "Looking for camera" line would otherwise be found from the first
    // connection.
    cap.clear();

    // Negative for a feature parameter such as ARVI_Width that no client has asked for yet; the
    // write below connects a client and so creates it, and the index is looked up again
    // afterwards.
    const int function = paramIndex(d, c.drvInfo);
    asynStatus status;
    if (c.isFloat) {
        status = writeFloat(PORT, c.drvInfo, c.value);
    } else {
        status = writeInt(PORT, c.drvInfo, static_cast<epicsInt32>(c.value));
    }
    /* a dynamic parameter exists only once the client has connected */
    const int index = function >= 0 ? function : paramIndex(d, c.drvInfo);
    // The index is part of the expected trace line, so there is nothing sensible to compare
    // without it.
    ASSERT_GE(index, 0) << c.drvInfo;

    if (c.status) {
        EXPECT_EQ(status, *c.status) << cap.text();
        std::string line;
        if (!c.isFloat) {
            const epicsInt32 v = static_cast<epicsInt32>(c.value);
            // The wording is chosen by the status that came back, not by the one expected. A wrong
            // status is then reported by the comparison above, and the trace is still checked
            // against what the driver actually did.
            if (status == asynSuccess)
                line = "gemloCamera:writeInt32: function=" + std::to_string(index) + " " +
                       c.drvInfo + ", value=" + std::to_string(v) + "\n";
            else
                line = "gemloCamera:writeInt32 error, status=" + std::to_string(status) +
                       " function=" + std::to_string(index) + " " + c.drvInfo +
                       ", value=" + std::to_string(v) + "\n";
        } else {
            // The driver may correct the value before tracing it: PeriodZero writes 0.0, but the
            // line shows 0.1.
            const double v = c.traceValue ? *c.traceValue : c.value;
            if (status == asynSuccess)
                line = "gemloCamera:writeFloat64: function=" + std::to_string(index) + " " +
                       c.drvInfo + ", value=" + fmtFloat(v) + "\n";
            else
                line = "gemloCamera:writeFloat64 error, status=" + std::to_string(status) +
                       " function=" + std::to_string(index) + " " + c.drvInfo +
                       ", value=" + fmtFloat(v) + ", rbv=" +
                       (c.traceRbv ? fmtFloat(*c.traceRbv) + "\n" : std::string());
        }
        // The connection probe is the one write that must leave no trace line, whether it succeeds
        // or fails.
        if (std::string(c.drvInfo) == GemloConnectionString)
            EXPECT_FALSE(cap.contains("writeInt32")) << cap.text();
        else
            EXPECT_TRUE(cap.contains(line)) << "missing: " << line << "in:\n" << cap.text();
    }
    if (c.paramAfter) {
        if (c.isFloat) {
            // A value no row expects, so a read that stores nothing cannot pass for a match.
            epicsFloat64 v = -999999.0;
            EXPECT_EQ(readFloat(PORT, c.drvInfo, &v), asynSuccess);
            // Relative above 1 and absolute below it: 1e-11 is allowed at 10.0, and 1e-12 at
            // 0.0005. This leaves room for the rounding of unit conversions and of 1/rate, nothing
            // more.
            EXPECT_NEAR(v, *c.paramAfter, 1e-12 * std::max(1.0, fabs(*c.paramAfter)))
                << c.drvInfo;
        } else {
            EXPECT_EQ(intOr(PORT, c.drvInfo), static_cast<epicsInt32>(*c.paramAfter)) << c.drvInfo;
        }
    }
    // Runs every step even when an earlier check has failed, so one run shows all the differences
    // of a row.
    for (const Step &s : c.after)
        s(ctx);
}

// GoogleTest requires each name to be unique within the suite and made of letters, digits and
// underscores; a new row with a repeated name stops the test program at registration.
INSTANTIATE_TEST_SUITE_P(Writes, Write, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<WriteCase> &info) {
                             return info.param.name;
                         });

/* The two camera writes with read-back, called directly. The float offset feature here reads
   back exactly 0.001 above what was written. */
TEST(FeatureWrite, ReadBackChecks)
{
    // Has to exist before the driver is created. The edit moves FloatOffsetSmall from 0.0005 to
    // 0.001 above the written value, right onto the driver's tolerance.
    DerivedGenicam derived("fake-features.xml", {{"TO + 0.0005", "TO + 0.001"}});
    ConsoleCapture cap;
    gemloCamera *d = createDriver(PORT, "Fake_1");
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->connectionValid.load(), 1) << cap.text();
    d->setTraceMask(ASYN_TRACE_ERROR | ASYN_TRACEIO_DRIVER);
    // setIntegerValue and setFloatValue are called here without a port client, which would
    // otherwise take the lock; it is held to the end of the test.
    DriverLock lock(d);

    struct {
        const char *feature;
        epicsInt32 value;
        // False passes a null pointer instead of a place for the read-back; the rbv column is then
        // just a filler and is not compared.
        bool readBack;
        asynStatus status;
        epicsInt32 rbv;
        const char *message; /* error message, or NULL for none */
    } ints[] = {
        {"ClampedInteger", 3, true, asynSuccess, 3, nullptr},
        {"ClampedInteger", 5, true, asynError, 4,
         "gemloCamera:setIntegerValue: feature ClampedInteger value 5 != rbv 4\n"},
        /* no read-back asked for: the clamp goes unnoticed */
        {"ClampedInteger", 5, false, asynSuccess, 0, nullptr},
        /* 0.8 refuses an integer write to a command: not a success, and nothing read back */
        {"TestCommand", 5, true, asynError, 5, nullptr},
    };
    for (const auto &r : ints) {
        SCOPED_TRACE(testing::Message() << r.feature << " " << r.value << (r.readBack ? "" : " no rbv"));
        cap.clear();
        // Starts as the written value. For ClampedInteger 5 the call must therefore really replace
        // it with 4, while for TestCommand a result of 5 shows that nothing was stored.
        epicsInt32 rbv = r.value;
        EXPECT_EQ(TA::setIntegerValue(d, r.feature, r.value, r.readBack ? &rbv : nullptr), r.status);
        if (r.readBack) {
            EXPECT_EQ(rbv, r.rbv);
        }
        // Expected in every row, including the refused command and the rows without a read-back,
        // so the line tells of the attempt and not of its success.
        EXPECT_TRUE(cap.contains(std::string("gemloCamera:setIntegerValue: "
                                             "arv_device_set_integer_feature_value ") +
                                 r.feature + " value " + std::to_string(r.value) + "\n"))
            << cap.text();
        if (r.message != nullptr) {
            EXPECT_TRUE(cap.contains(r.message)) << cap.text();
        } else {
            EXPECT_FALSE(cap.contains("!= rbv")) << cap.text();
        }
    }
    GError *err = nullptr;
    // Starts at 99 so that a read that fails cannot look like the expected 0. The command would
    // have left 1 in this register.
    guint32 reg = 99;
    arv_device_read_register(TA::device(d), 0x4010, &reg, &err);
    g_clear_error(&err);
    EXPECT_EQ(reg, 0u) << "the command must not have run";

    // The limit is 0.001 and counts as a match: 0.0 read back as 0.001 passes, 10.0 read back as
    // 10.002 fails. Without a read-back the same offset of 0.002 goes unnoticed and the write
    // succeeds.
    struct {
        const char *feature;
        double value;
        bool readBack;
        asynStatus status;
        double rbv;
        const char *message;
    } floats[] = {
        {"FloatOffsetSmall", 0.0, true, asynSuccess, 0.001, nullptr}, /* exactly the tolerance */
        {"FloatOffsetSmall", 10.0, true, asynSuccess, 10.001, nullptr},
        {"FloatOffsetLarge", 10.0, true, asynError, 10.002,
         "gemloCamera:setFloatValue: value 10.000000 != rbv 10.002000\n"},
        {"FloatOffsetLarge", 10.0, false, asynSuccess, 0.0, nullptr},
    };
    for (const auto &r : floats) {
        SCOPED_TRACE(testing::Message() << r.feature << " " << r.value << (r.readBack ? "" : " no rbv"));
        cap.clear();
        // No row expects -1.0, so the comparison passes only if the call stored a read-back.
        double rbv = -1.0;
        EXPECT_EQ(TA::setFloatValue(d, r.feature, r.value, r.readBack ? &rbv : nullptr), r.status);
        if (r.readBack) {
            EXPECT_NEAR(rbv, r.rbv, 1e-9);
        }
        if (r.message != nullptr) {
            EXPECT_TRUE(cap.contains(r.message)) << cap.text();
        } else {
            EXPECT_FALSE(cap.contains("!= rbv")) << cap.text();
        }
        /* floating-point writes print no driver-I/O line */
        EXPECT_FALSE(cap.contains("arv_device_set_integer_feature_value")) << cap.text();
    }

    // A null feature name is what a parameter without a bound feature would lead to. Both calls
    // must report it and return an error before any attempt at the camera, which the last check
    // confirms by the absence of the integer-write line.
    cap.clear();
    epicsInt32 irbv = 0;
    double frbv = 0;
    EXPECT_EQ(TA::setIntegerValue(d, nullptr, 1, &irbv), asynError);
    EXPECT_EQ(TA::setFloatValue(d, nullptr, 1.0, &frbv), asynError);
    EXPECT_TRUE(cap.contains("gemloCamera:setIntegerValue: Cannot set integer value of a NULL "
                             "feature\n"))
        << cap.text();
    EXPECT_TRUE(cap.contains("gemloCamera:setFloatValue: Cannot set float value of a NULL "
                             "feature\n"))
        << cap.text();
    EXPECT_FALSE(cap.contains("arv_device_set_integer_feature_value"));
}

/* A write the camera refuses: Aravis's reason on a trace line of its own, after the driver's
   own lines, and in the client's error message. */
TEST(FeatureWrite, CameraReasonReachesTraceAndClient)
{
    // Only the gain becomes read-only. The exposure stays writable and serves as the row where no
    // reason may appear.
    DerivedGenicam derived("fake-base.xml",
                           {{"<pValue>GainRawRegister</pValue>",
                             "<pValue>GainRawRegister</pValue><ImposedAccessMode>RO</ImposedAccessMode>"}});
    ConsoleCapture cap;
    gemloCamera *d = createDriver(PORT, "Fake_1");
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->connectionValid.load(), 1) << cap.text();

    struct {
        const char *drvInfo;
        bool isFloat;
        double value;
        // The low-level setter that prints the reason. The float gain names setIntegerValue
        // because GainRaw is an integer feature, whatever type the parameter has.
        const char *function; /* where the reason is traced; NULL: no reason */
        const char *reason;
    } rows[] = {
        {ADGainString, true, 3.0, "setIntegerValue", "[GainRaw] Write error on read only feature"},
        {"ARVI_SensorWidth", false, 100, "setIntegerValue",
         "[SensorWidth] Write error on read only feature"},
        {"ARVD_ExposureTimeAbs", true, 20000.0, nullptr, nullptr},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.drvInfo);
        cap.clear();
        // Owns the client through the common base class, so the message can be read in one place
        // below for both types; the typed pointer c is needed only for connecting and writing.
        std::unique_ptr<asynPortClient> client;
        asynStatus status;
        if (r.isFloat) {
            auto *c = new asynFloat64Client(PORT, 0, r.drvInfo);
            client.reset(c);
            ASSERT_EQ(c->connectStatus(), asynSuccess);
            // Connecting uses the same asynUser, so the buffer is emptied to make sure that any
            // text found later comes from this write.
            c->user()->errorMessage[0] = '\0';
            status = c->write(r.value);
        } else {
            auto *c = new asynInt32Client(PORT, 0, r.drvInfo);
            client.reset(c);
            ASSERT_EQ(c->connectStatus(), asynSuccess);
            c->user()->errorMessage[0] = '\0';
            status = c->write(static_cast<epicsInt32>(r.value));
        }
        const std::string message = client->user()->errorMessage;
        if (r.reason == nullptr) {
            EXPECT_EQ(message, "");
            EXPECT_EQ(status, asynSuccess) << cap.text();
            // The successful row has no trace line to look for; an empty message and the status
            // are all it checks.
            continue;
        }
        EXPECT_EQ(status, asynError);
        EXPECT_EQ(message, r.reason);
        const std::string line = std::string("gemloCamera:") + r.function + ": " + r.reason + "\n";
        const std::string text = cap.text();
        const size_t at = text.find(line);
        EXPECT_NE(at, std::string::npos) << "missing: " << line << "in:\n" << text;
        // The setter reports the camera's reason first, and the write method adds its own error
        // line afterwards, so the reason has to stand earlier in the text.
        EXPECT_LT(at, text.find(r.isFloat ? "writeFloat64 error" : "writeInt32 error")) << text;
    }
}

/* Text parameters bound to string and enumeration features: written by their string and read
   back; a refusal keeps the value before, with Aravis's reason in the trace and for the client;
   a read-back that differs is shown. The parameter follows the camera when polled. */
TEST(StringWrite, ReachesTheCameraWithReadBack)
{
    ConsoleCapture cap;
    gemloCamera *d = createDriver(PORT, "Fake_1", "fake-features.xml");
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->connectionValid.load(), 1) << cap.text();
    d->setTraceMask(ASYN_TRACE_ERROR | ASYN_TRACEIO_DRIVER);
    const std::string longText(40, 'x');

    // The rows run in this order on one driver and build on each other: the refused Binning3x3
    // expects Binning2x2 because the row before it wrote that.
    struct {
        const char *drvInfo;
        std::string value;
        asynStatus status;
        // Null where the result depends on how much text the register holds; the parameter is then
        // compared with the camera instead of a fixed string.
        const char *shown;   /* the parameter afterwards */
        const char *camera;  /* the feature afterwards, NULL: as shown */
        const char *reason;  /* in the trace and the client's message, NULL: none */
    } rows[] = {
        {"ARVS_TestStringReg", "hello", asynSuccess, "hello", nullptr, nullptr},
        {"ARVS_BinningMode", "Binning2x2", asynSuccess, "Binning2x2", nullptr, nullptr},
        {"ARVS_BinningMode", "Binning3x3", asynError, "Binning2x2", nullptr,
         "[BinningMode] 'Binning3x3' not an entry"},
        {"ARVS_DeviceVendorName", "Other", asynError, "Aravis", nullptr,
         "[DeviceVendorName] Write error on read only feature"},
        /* longer than the register: the camera keeps what fits */
        {"ARVS_TestStringReg", longText, asynError, nullptr, nullptr, nullptr},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.drvInfo) + " := " + r.value);
        // Connecting creates the feature parameter, so it happens before the capture is cleared
        // and its messages stay out of the checks.
        asynOctetClient client(PORT, 0, r.drvInfo);
        ASSERT_EQ(client.connectStatus(), asynSuccess) << cap.text();
        client.user()->errorMessage[0] = '\0';
        cap.clear();
        EXPECT_EQ(client.write(r.value), r.status) << cap.text();
        std::string shown;
        EXPECT_EQ(client.read(shown), asynSuccess);
        // Skips the five characters of "ARVS_": ARVS_BinningMode gives the feature BinningMode.
        const char *feature = r.drvInfo + 5;
        if (r.shown != nullptr) {
            EXPECT_EQ(shown, r.shown);
            EXPECT_EQ(camString(d, feature), r.camera ? r.camera : r.shown);
        } else {
            /* a differing read-back is what the parameter shows */
            EXPECT_EQ(shown, camString(d, feature));
            // Together with the comparison above this shows that the parameter took the shortened
            // text from the camera and did not keep what was written, although the write returned
            // an error.
            EXPECT_NE(shown, r.value);
        }
        // Also expected for refused values, as the attempt is traced before its outcome is known.
        EXPECT_TRUE(cap.contains(std::string("gemloCamera:setStringValue: "
                                             "arv_device_set_string_feature_value ") +
                                 feature + " value " + r.value + "\n"))
            << cap.text();
        // For a connected client the reason is the parameter index, the number the trace lines
        // print as function.
        const std::string index = std::to_string(client.reason());
        if (r.status == asynSuccess) {
            EXPECT_TRUE(cap.contains("gemloCamera:writeOctet: function=" + index + " " +
                                     r.drvInfo + ", value=" + r.value + "\n"))
                << cap.text();
        } else {
            // The 3 is asynError's numeric value, so this text agrees with the status column.
            EXPECT_TRUE(cap.contains("gemloCamera:writeOctet error, status=3 function=" + index +
                                     " " + r.drvInfo + ", value=" + r.value + "\n"))
                << cap.text();
        }
        if (r.reason != nullptr) {
            EXPECT_STREQ(client.user()->errorMessage, r.reason);
            EXPECT_TRUE(cap.contains(std::string("gemloCamera:setStringValue: ") + r.reason + "\n"))
                << cap.text();
        }
    }

    /* a text write to a parameter that is not text: the parameter library refuses it */
    {
        asynOctetClient gain(PORT, 0, ADGainString);
        ASSERT_EQ(gain.connectStatus(), asynSuccess);
        EXPECT_EQ(gain.write("3"), asynError);
        // The camera's gain is read as well, to show that the text "3" was not converted and sent
        // on.
        EXPECT_EQ(camInt(d, "GainRaw"), 0);
    }

    /* the enumeration bound as text follows the camera by its entry's name */
    camSetString(d, "BinningMode", "Binning4x4");
    {
        // Does the polling step directly instead of waiting for the polling thread. The lock
        // covers the poll alone and is released before the client reads the result.
        DriverLock lock(d);
        EXPECT_EQ(TA::getAllFeatures(d), asynSuccess);
    }
    std::string mode;
    EXPECT_EQ(readString(PORT, "ARVS_BinningMode", mode), asynSuccess);
    EXPECT_EQ(mode, "Binning4x4");

    /* while disconnected nothing is written and nothing changes */
    controlLostCallback(TA::device(d), d);
    // The parameter still holds the text of the last row, so both the parameter and the camera are
    // checked for not having become "later".
    EXPECT_EQ(writeString(PORT, "ARVS_TestStringReg", "later"), asynError);
    std::string text;
    EXPECT_EQ(readString(PORT, "ARVS_TestStringReg", text), asynSuccess);
    EXPECT_NE(text, "later");
    EXPECT_NE(camString(d, "TestStringReg"), "later");
}

/* Every refusal of the driver's own reaches the client with its reason (what dbpf, a put with
   completion and the live view show), and leaves the parameter as it was. */
TEST(Refusal, EveryOneCarriesItsReason)
{
    ConsoleCapture cap;
    gemloCamera *d = createDriver(PORT, "Fake_1");
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->connectionValid.load(), 1) << cap.text();
    // The limit is taken from the camera, so the expected message and value follow the description
    // in use.
    const epicsInt32 maxWidth = static_cast<epicsInt32>(camInt(d, "SensorWidth"));
    // A separate double, because brace initialisation of the table does not accept a non-constant
    // integer for a double member.
    const double maxWidthValue = maxWidth;
    const std::string widthAdjusted = "the camera has SizeX 99999 adjusted to " +
                                      std::to_string(maxWidth);

    // Each reason is compared as a whole string, so rewording a message in the driver means
    // changing it here. The rows with a negative or zero value test the lower side of a range,
    // such as 0 and -4 images where 1 is the least.
    struct {
        const char *drvInfo;
        bool isFloat;
        double value;
        std::string reason;
        // Used for integer rows only. The size row differs from the rest: the write returns an
        // error, yet the parameter holds the width the camera settled on. The float row carries -1
        // as a filler and compares with the value read beforehand.
        double leaves; /* the parameter afterwards */
    } rows[] = {
        {ADReverseXString, false, 1, "the camera's image is not reversed: only 0", 0},
        {ADReverseYString, false, -1, "the camera's image is not reversed: only 0", 0},
        {ADFrameTypeString, false, 2, "only normal frames (0)", 0},
        {ADNumExposuresString, false, 3, "one exposure per image: only 1", 1},
        {ADNumImagesString, false, 0, "number of images: 1 or more", 100},
        {ADNumImagesString, false, -4, "number of images: 1 or more", 100},
        {GemloLeftShiftString, false, 2, "left shift is 0 (off) or 1 (on)", 1},
        {GemloDroppedString, false, 7, "a count of the driver's, read-only", 0},
        {GemloSocketBufferString, false, 2, "2 is neither 0 nor 1", 0},
        {GemloPktSizeString, false, -5, "GevSCPSPacketSize -5: 0 or more", 1500},
        {ADSizeXString, false, 99999, widthAdjusted, maxWidthValue},
        {ADAcquireTimeString, true, NAN, "not a number", -1},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.drvInfo) + " := " + std::to_string(r.value));
        std::unique_ptr<asynPortClient> client;
        asynStatus status;
        double after;
        if (r.isFloat) {
            auto *c = new asynFloat64Client(PORT, 0, r.drvInfo);
            client.reset(c);
            ASSERT_EQ(c->connectStatus(), asynSuccess);
            // The exposure depends on what the camera reported at connection, so it is read here
            // instead of being written in the table. No conversion takes place on a refused write,
            // hence the exact comparison.
            epicsFloat64 before = 0;
            ASSERT_EQ(c->read(&before), asynSuccess);
            c->user()->errorMessage[0] = '\0';
            status = c->write(r.value);
            epicsFloat64 v = 0;
            c->read(&v);
            after = v;
            EXPECT_EQ(after, before);
        } else {
            auto *c = new asynInt32Client(PORT, 0, r.drvInfo);
            client.reset(c);
            ASSERT_EQ(c->connectStatus(), asynSuccess);
            c->user()->errorMessage[0] = '\0';
            // Each integer row's value is a whole number within 32 bits, so the cast is exact.
            status = c->write(static_cast<epicsInt32>(r.value));
            epicsInt32 v = 0;
            c->read(&v);
            after = v;
            EXPECT_EQ(after, r.leaves);
        }
        EXPECT_EQ(status, asynError);
        EXPECT_EQ(std::string(client->user()->errorMessage), r.reason);
    }

    /* a driver-info string the camera has no feature for: refused at connection, with why */
    asynInt32Client missing(PORT, 0, "ARVI_NoSuchFeature");
    // The refusal comes when the client connects, not at a later write, and the message names the
    // feature without its ARVI_ prefix.
    EXPECT_NE(missing.connectStatus(), asynSuccess);
    EXPECT_STREQ(missing.user()->errorMessage,
                 "Parameter 'NoSuchFeature' doesn't exist on camera");

    /* with the camera gone, every write says so */
    controlLostCallback(TA::device(d), d);
    // One integer and one floating-point parameter, so that writeInt32 and writeFloat64 are both
    // covered.
    for (const char *drvInfo : {ADSizeXString, ADGainString}) {
        SCOPED_TRACE(drvInfo);
        asynInt32Client ic(PORT, 0, drvInfo);
        asynFloat64Client fc(PORT, 0, drvInfo);
        // Both clients are connected for each name, but only the one that fits the parameter's
        // type writes. The message has to be read from that same client's asynUser, since each
        // client has its own.
        asynUser *user = std::string(drvInfo) == ADGainString ? fc.user() : ic.user();
        user->errorMessage[0] = '\0';
        const asynStatus status = std::string(drvInfo) == ADGainString ? fc.write(2.0)
                                                                        : ic.write(64);
        EXPECT_EQ(status, asynError);
        EXPECT_STREQ(user->errorMessage,
                     "camera not connected: write GEMLO_RESET to connect again");
    }
}
