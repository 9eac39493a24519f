// Guards the GenICam fixture files: each is opened on "Fake_1" through plain Aravis
// and the camera must behave as tests/fixtures/README.md says.
#include <arv.h>

#include <cctype>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "GvCamera.h"

namespace {

// Lets unique_ptr own one GObject reference.
struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p != nullptr) g_object_unref(p);
  }
};

// "Fake_1" opened with one fixture file; every failed call is a test failure.
class Fake {
 public:
  // The GenICam file name is a process-wide Aravis setting and has to be in place before the
  // camera is created. An empty name selects the built-in description. A failed open is recorded
  // as a test failure and leaves ok() false, so tests assert ok() before using the device.
  explicit Fake(const std::string &file) {
    arv_enable_interface("Fake");
    arv_set_fake_camera_genicam_filename(file.empty() ? nullptr : gemlo_test::fixture(file).c_str());
    GError *error = nullptr;
    camera_.reset(arv_camera_new("Fake_1", &error));
    check(error, "open Fake_1 with " + file);
    // Borrowed from the camera, which owns it: it is not released here and is valid only as long
    // as camera_.
    if (camera_) device_ = arv_camera_get_device(camera_.get());
  }
  // Resets the process-wide setting so that the next camera does not inherit this fixture.
  ~Fake() { arv_set_fake_camera_genicam_filename(nullptr); }

  bool ok() const { return device_ != nullptr; }
  ArvCamera *camera() const { return camera_.get(); }
  ArvDevice *device() const { return device_; }
  // Returns null for a feature the file does not define; several tests check for exactly that.
  ArvGcNode *node(const char *name) const { return arv_device_get_feature(device_, name); }

  // The accessors from here on share one pattern: a fresh GError, one Aravis call, then check().
  // An error marks the test failed but does not stop it, so the value returned after an error
  // means nothing.
  gint64 getInt(const char *name) {
    GError *error = nullptr;
    const gint64 v = arv_device_get_integer_feature_value(device_, name, &error);
    check(error, std::string("read ") + name);
    return v;
  }
  void setInt(const char *name, gint64 v) {
    GError *error = nullptr;
    arv_device_set_integer_feature_value(device_, name, v, &error);
    check(error, std::string("write ") + name);
  }
  double getFloat(const char *name) {
    GError *error = nullptr;
    const double v = arv_device_get_float_feature_value(device_, name, &error);
    check(error, std::string("read ") + name);
    return v;
  }
  void setFloat(const char *name, double v) {
    GError *error = nullptr;
    arv_device_set_float_feature_value(device_, name, v, &error);
    check(error, std::string("write ") + name);
  }
  std::string getString(const char *name) {
    GError *error = nullptr;
    const char *v = arv_device_get_string_feature_value(device_, name, &error);
    check(error, std::string("read ") + name);
    // Constructing a std::string from a null pointer is undefined, so null becomes visible text.
    return v ? v : "(null)";
  }
  void setString(const char *name, const char *v) {
    GError *error = nullptr;
    arv_device_set_string_feature_value(device_, name, v, &error);
    check(error, std::string("write ") + name + "=" + v);
  }
  // Reads the device memory directly, past the GenICam nodes. Tests use it to see whether a
  // feature wrote to the register the simulator acts on.
  guint32 reg(guint64 address) {
    GError *error = nullptr;
    guint32 v = 0;
    arv_device_read_register(device_, address, &v, &error);
    check(error, "read register");
    return v;
  }
  void writeReg(guint64 address, guint32 v) {
    GError *error = nullptr;
    arv_device_write_register(device_, address, v, &error);
    check(error, "write register");
  }

  // Entry names of an enumeration, with whether each is available.
  std::vector<std::pair<std::string, bool>> entries(const char *name) {
    std::vector<std::pair<std::string, bool>> out;
    ArvGcNode *n = node(name);
    if (!ARV_IS_GC_ENUMERATION(n)) {
      ADD_FAILURE() << name << " is not an enumeration";
      return out;
    }
    for (const GSList *e = arv_gc_enumeration_get_entries(ARV_GC_ENUMERATION(n)); e; e = e->next) {
      GError *error = nullptr;
      const bool available = arv_gc_feature_node_is_available(ARV_GC_FEATURE_NODE(e->data), &error);
      check(error, "availability");
      out.emplace_back(arv_gc_feature_node_get_name(ARV_GC_FEATURE_NODE(e->data)), available);
    }
    return out;
  }
  // Drops order and availability, for tests that care only about which entries exist.
  std::set<std::string> entryNames(const char *name) {
    std::set<std::string> names;
    for (const auto &e : entries(name)) names.insert(e.first);
    return names;
  }

  // Apart from the count, the fields describe the last good buffer and stay 0 when none arrived.
  struct Streamed {
    int good = 0;
    int width = 0, height = 0;
    ArvPixelFormat format = 0;
    size_t size = 0;
  };
  // Pops buffers until `want` good ones or 10 s passed; reports the last good one.
  Streamed stream(int want) {
    Streamed s;
    GError *error = nullptr;
    std::unique_ptr<ArvStream, GObjectUnref> stream(arv_camera_create_stream(camera_.get(), nullptr, nullptr, &error));
    check(error, "create stream");
    if (!stream) return s;
    // Buffers are sized from the payload at this moment, so geometry and pixel format must be set
    // before calling stream().
    const gint payload = arv_camera_get_payload(camera_.get(), &error);
    check(error, "payload");
    for (int i = 0; i < 4; ++i) arv_stream_push_buffer(stream.get(), arv_buffer_new(static_cast<size_t>(payload), nullptr));
    arv_camera_start_acquisition(camera_.get(), &error);
    check(error, "start acquisition");
    // 50 tries of at most 200000 µs each give the 10 s limit. A timeout or a bad buffer uses up a
    // try as well.
    for (int tries = 0; s.good < want && tries < 50; ++tries) {
      ArvBuffer *b = arv_stream_timeout_pop_buffer(stream.get(), 200000);
      if (b == nullptr) continue;
      if (arv_buffer_get_status(b) == ARV_BUFFER_STATUS_SUCCESS) {
        ++s.good;
        gint x, y;
        arv_buffer_get_image_region(b, &x, &y, &s.width, &s.height);
        s.format = arv_buffer_get_image_pixel_format(b);
        arv_buffer_get_data(b, &s.size);
      }
      // Popping hands the buffer to the caller. Good or bad, it goes back, or the four buffers
      // would run out and streaming would stall.
      arv_stream_push_buffer(stream.get(), b);
    }
    arv_camera_stop_acquisition(camera_.get(), &error);
    check(error, "stop acquisition");
    // Signals are switched off before the stream is released on return.
    arv_stream_set_emit_signals(stream.get(), FALSE);
    return s;
  }

 private:
  // Takes the pointer by reference so that it can free the error and null the caller's variable.
  // GLib requires a null GError on entry, and stream() passes the same variable to several calls.
  static void check(GError *&error, const std::string &what) {
    if (error != nullptr) ADD_FAILURE() << what << ": " << error->message;
    g_clear_error(&error);
  }
  std::unique_ptr<ArvCamera, GObjectUnref> camera_;
  ArvDevice *device_ = nullptr;
};

// Binary mode keeps the bytes as they are for an exact comparison. A missing file gives an empty
// string.
std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

constexpr guint32 kWidthRegister = ARV_FAKE_CAMERA_REGISTER_WIDTH;
// Every pairing of 1, 2 and 4. The fixtures list two more entries, Binning8x8 and the lower-case
// binning2x2, which the tests add to their expected sets.
const std::vector<std::string> kBinningRows = {"Binning1x1", "Binning1x2", "Binning1x4", "Binning2x1", "Binning2x2",
                                               "Binning2x4", "Binning4x1", "Binning4x2", "Binning4x4"};

TEST(FixtureBase, IsTheBuiltInGenicamUnchanged) {
  std::string builtIn;
  {
    // Scoped so that this camera is gone before the second opens: its destructor resets the file
    // name setting that the second one changes.
    Fake cam("");
    ASSERT_TRUE(cam.ok());
    size_t size = 0;
    const char *xml = arv_device_get_genicam_xml(cam.device(), &size);
    ASSERT_NE(xml, nullptr);
    // Copied because the XML belongs to the device and goes away with it.
    builtIn.assign(xml, size);
  }
  EXPECT_EQ(slurp(gemlo_test::fixture("fake-base.xml")), builtIn);
  Fake cam("fake-base.xml");
  ASSERT_TRUE(cam.ok());
  EXPECT_EQ(cam.stream(3).good, 3);
}

// Every file keeps the registers the simulator acts on: the geometry written is the
// geometry streamed, in the pixel format the register holds.
class EveryFixture : public testing::TestWithParam<const char *> {};

TEST_P(EveryFixture, StreamsTheGeometryWritten) {
  Fake cam(GetParam());
  ASSERT_TRUE(cam.ok());
  // The sensor size is a fixed property; it must not be confused with Width, which is written
  // next.
  EXPECT_EQ(cam.getInt("SensorWidth"), 2048);
  // 320 is 20 x 16, so the same test also holds for fake-int-controls.xml, where Width is rounded
  // down to a multiple of 16.
  cam.setInt("Width", 320);
  cam.setInt("Height", 200);
  EXPECT_EQ(cam.reg(kWidthRegister), 320u);
  EXPECT_EQ(cam.reg(ARV_FAKE_CAMERA_REGISTER_HEIGHT), 200u);
  // Mono8 takes one byte per pixel: 320 x 200 = 64000.
  EXPECT_EQ(cam.getInt("PayloadSize"), 320 * 200);
  const Fake::Streamed s = cam.stream(3);
  EXPECT_EQ(s.good, 3);
  EXPECT_EQ(s.width, 320);
  EXPECT_EQ(s.height, 200);
  EXPECT_EQ(s.format, ARV_PIXEL_FORMAT_MONO_8);
  EXPECT_EQ(s.size, 320u * 200u);
}

INSTANTIATE_TEST_SUITE_P(Files, EveryFixture,
                         testing::Values("fake-base.xml", "fake-features.xml", "fake-binning-unknown.xml",
                                         "fake-gain-channels.xml", "fake-int-controls.xml", "fake-no-pixelformat.xml",
                                         "fake-bayer-gr8.xml"),
                         [](const testing::TestParamInfo<const char *> &info) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, so "fake-bayer-gr8.xml" becomes "fakebayergr8".
                           std::string name;
                           for (const char *c = info.param; *c && *c != '.'; ++c)
                             if (isalnum(static_cast<unsigned char>(*c))) name += *c;
                           return name;
                         });

TEST(FixtureFeatures, BinningModeHasRowsAndEntriesWithoutRows) {
  Fake cam("fake-features.xml");
  ASSERT_TRUE(cam.ok());
  ArvGcNode *mode = cam.node("BinningMode");
  ASSERT_TRUE(ARV_IS_GC_ENUMERATION(mode));
  std::set<std::string> expected(kBinningRows.begin(), kBinningRows.end());
  // binning2x2 differs from Binning2x2 only in case. Both are written and read back below, which
  // proves that they are separate entries.
  expected.insert({"Binning8x8", "binning2x2"});
  EXPECT_EQ(cam.entryNames("BinningMode"), expected);
  EXPECT_EQ(cam.getString("BinningMode"), "Binning1x1");  // readable at connection
  for (const char *v : {"Binning4x2", "binning2x2", "Binning8x8", "Binning2x2"}) {
    cam.setString("BinningMode", v);
    EXPECT_EQ(cam.getString("BinningMode"), v);
  }
  // The register is plain storage a test may also write directly.
  cam.setInt("BinningModeRegister", 9);
  EXPECT_EQ(cam.getString("BinningMode"), "Binning8x8");
  // The raw address behind BinningModeRegister, as the read that follows shows: 9 selects
  // Binning8x8, 10 selects binning2x2.
  cam.writeReg(0x4000, 10);
  EXPECT_EQ(cam.getString("BinningMode"), "binning2x2");
}

TEST(FixtureFeatures, GainIsACategoryOverGainRaw) {
  Fake cam("fake-features.xml");
  ASSERT_TRUE(cam.ok());
  // A category holds no value, so gain can be set only through GainRaw in this file.
  ASSERT_TRUE(ARV_IS_GC_CATEGORY(cam.node("Gain")));
  EXPECT_FALSE(ARV_IS_GC_INTEGER(cam.node("Gain")) || ARV_IS_GC_FLOAT(cam.node("Gain")));
  ASSERT_TRUE(ARV_IS_GC_INTEGER(cam.node("GainRaw")));
  cam.setInt("GainRaw", 7);
  EXPECT_EQ(cam.reg(ARV_FAKE_CAMERA_REGISTER_GAIN_RAW), 7u);  // the simulator's gain
}

TEST(FixtureFeatures, AcquisitionAndDeviceFeatures) {
  Fake cam("fake-features.xml");
  ASSERT_TRUE(cam.ok());
  EXPECT_TRUE(ARV_IS_GC_STRING(cam.node("DeviceFirmwareVersion")));
  // Aravis enumeration nodes also implement the string and integer interfaces, so the type checks
  // here have to rule out an enumeration explicitly.
  EXPECT_FALSE(ARV_IS_GC_ENUMERATION(cam.node("DeviceFirmwareVersion")));
  EXPECT_EQ(cam.getString("DeviceFirmwareVersion"), "2.7.1-fixture");

  for (const char *name : {"AcquisitionFrameRateEnable", "AcquisitionFrameRateEnabled", "AcquisitionFrameCount"}) {
    EXPECT_TRUE(ARV_IS_GC_INTEGER(cam.node(name)) && !ARV_IS_GC_ENUMERATION(cam.node(name))) << name;
  }
  EXPECT_EQ(cam.getInt("AcquisitionFrameRateEnable"), 0);
  EXPECT_EQ(cam.getInt("AcquisitionFrameRateEnabled"), 0);

  cam.setString("AcquisitionMode", "MultiFrame");
  EXPECT_EQ(cam.getString("AcquisitionMode"), "MultiFrame");
  cam.setInt("AcquisitionFrameCount", 17);
  EXPECT_EQ(cam.getInt("AcquisitionFrameCount"), 17);
  // The simulator still streams in MultiFrame mode (it does not count frames itself).
  EXPECT_EQ(cam.stream(3).good, 3);
  EXPECT_EQ(cam.getString("AcquisitionMode"), "MultiFrame");
}

TEST(FixtureFeatures, StorageFeaturesDoNotOverlap) {
  Fake cam("fake-features.xml");
  ASSERT_TRUE(cam.ok());
  // Each value lies in its feature's range (ClampedInteger allows 0 to 4), so a difference on
  // reading back points to shared storage and not to clamping.
  const std::vector<std::pair<const char *, gint64>> ints = {
      {"BinningModeRegister", 5},         {"AcquisitionFrameCount", 1234},   {"AcquisitionFrameRateEnable", 1},
      {"AcquisitionFrameRateEnabled", 3}, {"TestCommandRegister", 77},       {"ClampedInteger", 2},
      {"GainRaw", 6},                     {"ExposureTimeAbsRegister", 4321}, {"Width", 640}};
  // All writes come before any read. Checking each value right after its write would miss a later
  // write that overwrites an earlier feature.
  for (const auto &[name, value] : ints) cam.setInt(name, value);
  cam.setFloat("FloatOffsetSmall", 10.0);
  cam.setFloat("FloatOffsetLarge", 20.0);
  for (const auto &[name, value] : ints) EXPECT_EQ(cam.getInt(name), value) << name;
  // The float features add a fixed offset on reading: 0.0005 for the small one, 0.002 for the
  // large one.
  EXPECT_DOUBLE_EQ(cam.getFloat("FloatOffsetSmall"), 10.0005);
  EXPECT_DOUBLE_EQ(cam.getFloat("FloatOffsetLarge"), 20.002);
  // Height and PixelFormat were never written, so they must still hold their defaults.
  EXPECT_EQ(cam.getInt("Height"), 512);
  EXPECT_EQ(cam.getString("PixelFormat"), "Mono8");
}

TEST(FixtureFeatures, CommandLeavesATrace) {
  Fake cam("fake-features.xml");
  ASSERT_TRUE(cam.ok());
  ASSERT_TRUE(ARV_IS_GC_COMMAND(cam.node("TestCommand")));
  EXPECT_EQ(cam.getInt("TestCommandRegister"), 0);
  GError *error = nullptr;
  arv_device_execute_command(cam.device(), "TestCommand", &error);
  // The message is evaluated only when the assertion fails, and error is not null then.
  ASSERT_EQ(error, nullptr) << error->message;
  EXPECT_EQ(cam.getInt("TestCommandRegister"), 1);
  // Back to 0 first, so that the 1 read below can come only from the second execution.
  cam.setInt("TestCommandRegister", 0);
  arv_device_execute_command(cam.device(), "TestCommand", &error);
  ASSERT_EQ(error, nullptr) << error->message;
  EXPECT_EQ(cam.getInt("TestCommandRegister"), 1);
}

TEST(FixtureFeatures, ReadBackDiffersFromWhatWasWritten) {
  Fake cam("fake-features.xml");
  ASSERT_TRUE(cam.ok());
  ASSERT_TRUE(ARV_IS_GC_INTEGER(cam.node("ClampedInteger")));
  // Pairs of written and read value, with the result held to 0..4: 100 reads back as 4 and -2 as
  // 0.
  const std::vector<std::pair<gint64, gint64>> clamp = {{5, 4}, {4, 4}, {3, 3}, {0, 0}, {100, 4}, {-2, 0}};
  for (const auto &[written, read] : clamp) {
    cam.setInt("ClampedInteger", written);
    EXPECT_EQ(cam.getInt("ClampedInteger"), read) << "wrote " << written;
  }
  for (const auto &[name, delta] : {std::pair<const char *, double>{"FloatOffsetSmall", 0.0005}, {"FloatOffsetLarge", 0.002}}) {
    ASSERT_TRUE(ARV_IS_GC_FLOAT(cam.node(name))) << name;
    for (double v : {0.0, 1.5, 123.25}) {
      cam.setFloat(name, v);
      // Compares the difference with the offset, so writing 123.25 must read 123.2505. The
      // tolerance is far below either offset; a read without the offset fails.
      EXPECT_NEAR(cam.getFloat(name) - v, delta, 1e-9) << name << " wrote " << v;
    }
  }
}

TEST(FixtureFeatures, UnreadableStringReadFails) {
  Fake cam("fake-features.xml");
  ASSERT_TRUE(cam.ok());
  ASSERT_TRUE(ARV_IS_GC_STRING(cam.node("UnreadableString")));
  EXPECT_FALSE(ARV_IS_GC_INTEGER(cam.node("UnreadableString")));
  GError *error = nullptr;
  // Called directly because getString() would turn the expected error into a test failure.
  const char *v = arv_device_get_string_feature_value(cam.device(), "UnreadableString", &error);
  EXPECT_EQ(v, nullptr);
  EXPECT_NE(error, nullptr);
  g_clear_error(&error);
  // Reading it again fails the same way; the camera is unharmed.
  EXPECT_EQ(arv_device_get_string_feature_value(cam.device(), "UnreadableString", &error), nullptr);
  EXPECT_NE(error, nullptr);
  g_clear_error(&error);
  // Width still reads its default, so the failed reads did not disturb the device.
  EXPECT_EQ(cam.getInt("Width"), 512);
}

TEST(FixtureFeatures, Mono16IsListedButNotAvailable) {
  Fake cam("fake-features.xml");
  ASSERT_TRUE(cam.ok());
  std::map<std::string, bool> available;
  for (const auto &[name, avail] : cam.entries("PixelFormat")) available[name] = avail;
  // Must come before the lookup: operator[] inserts false for a missing name, and the next check
  // would then pass without the entry existing.
  ASSERT_EQ(available.count("Mono16"), 1u);
  EXPECT_FALSE(available["Mono16"]);
  for (const char *name : {"Mono8", "Mono10", "Mono12", "BayerRG8", "RGB8"}) EXPECT_TRUE(available[name]) << name;
  GError *error = nullptr;
  // Again a direct call, since the write is expected to fail and setString() would report that.
  arv_device_set_string_feature_value(cam.device(), "PixelFormat", "Mono16", &error);
  EXPECT_NE(error, nullptr) << "an unavailable entry was accepted";
  g_clear_error(&error);
  cam.setString("PixelFormat", "Mono12");
  EXPECT_EQ(cam.reg(ARV_FAKE_CAMERA_REGISTER_PIXEL_FORMAT), static_cast<guint32>(ARV_PIXEL_FORMAT_MONO_12));
  cam.setString("PixelFormat", "Mono8");
  const Fake::Streamed s = cam.stream(3);
  EXPECT_EQ(s.good, 3);
  EXPECT_EQ(s.format, ARV_PIXEL_FORMAT_MONO_8);
}

TEST(FixtureBinningUnknown, StartsOnAnEntryWithoutARow) {
  Fake cam("fake-binning-unknown.xml");
  ASSERT_TRUE(cam.ok());
  std::set<std::string> expected(kBinningRows.begin(), kBinningRows.end());
  expected.insert({"Binning8x8", "binning2x2"});
  EXPECT_EQ(cam.entryNames("BinningMode"), expected);
  // The file starts on an entry outside kBinningRows, while fake-features.xml starts on
  // Binning1x1.
  EXPECT_EQ(cam.getString("BinningMode"), "Binning8x8");
  cam.setString("BinningMode", "Binning2x2");
  EXPECT_EQ(cam.getString("BinningMode"), "Binning2x2");
  EXPECT_EQ(cam.getInt("BinningHorizontal"), 1);  // storage only, the simulator does not bin
}

TEST(FixtureGainChannels, HasChannelGainsOnlyAndMono8Mono12) {
  Fake cam("fake-gain-channels.xml");
  ASSERT_TRUE(cam.ok());
  EXPECT_EQ(cam.node("Gain"), nullptr);
  EXPECT_EQ(cam.node("GainRaw"), nullptr);
  ASSERT_TRUE(ARV_IS_GC_INTEGER(cam.node("GainRawChannelA")));
  ASSERT_TRUE(ARV_IS_GC_INTEGER(cam.node("GainRawChannelB")));
  cam.setInt("GainRawChannelA", 3);
  cam.setInt("GainRawChannelB", 8);
  EXPECT_EQ(cam.getInt("GainRawChannelA"), 3);
  EXPECT_EQ(cam.getInt("GainRawChannelB"), 8);
  // Channel A is backed by the simulator's gain register. B was written last with 8, so reading 3
  // here also shows that the channels do not share storage.
  EXPECT_EQ(cam.reg(ARV_FAKE_CAMERA_REGISTER_GAIN_RAW), 3u);
  EXPECT_EQ(cam.entryNames("PixelFormat"), (std::set<std::string>{"Mono8", "Mono12"}));
  cam.setString("PixelFormat", "Mono12");
  EXPECT_EQ(cam.getString("PixelFormat"), "Mono12");
}

TEST(FixtureIntControls, ExposureGainAndFrameRateAreIntegers) {
  Fake cam("fake-int-controls.xml");
  ASSERT_TRUE(cam.ok());
  for (const char *name : {"ExposureTime", "Gain", "AcquisitionFrameRate"}) {
    ArvGcNode *n = cam.node(name);
    // All three conditions are needed: a node can offer more than one interface, and an
    // enumeration would pass the integer test alone.
    EXPECT_TRUE(ARV_IS_GC_INTEGER(n) && !ARV_IS_GC_FLOAT(n) && !ARV_IS_GC_ENUMERATION(n)) << name;
  }
  // The other spellings must be absent, so that a client cannot fall back on them.
  for (const char *name : {"GainRaw", "GainRawChannelA", "ExposureTimeAbs", "ExposureTimeRaw", "AcquisitionFrameRateAbs"})
    EXPECT_EQ(cam.node(name), nullptr) << name;
  cam.setInt("ExposureTime", 2500);
  EXPECT_EQ(cam.reg(ARV_FAKE_CAMERA_REGISTER_EXPOSURE_TIME_US), 2500u);
  cam.setInt("Gain", 4);
  EXPECT_EQ(cam.reg(ARV_FAKE_CAMERA_REGISTER_GAIN_RAW), 4u);
  cam.setInt("AcquisitionFrameRate", 50);
  // The simulator stores a period, not a rate: 1000000 µs / 50 = 20000 µs. The read below converts
  // it back to 50.
  EXPECT_EQ(cam.reg(ARV_FAKE_CAMERA_REGISTER_ACQUISITION_FRAME_PERIOD_US), 20000u);
  EXPECT_EQ(cam.getInt("AcquisitionFrameRate"), 50);
}

TEST(FixtureIntControls, WidthIsRoundedDownToSixteenAndStreamedSo) {
  Fake cam("fake-int-controls.xml");
  ASSERT_TRUE(cam.ok());
  // Rounded down to a multiple of 16: 500 gives 31 x 16 = 496 and 1023 gives 63 x 16 = 1008, while
  // 512 already fits.
  const std::vector<std::pair<gint64, gint64>> widths = {{512, 512}, {500, 496}, {33, 32}, {1023, 1008}};
  for (const auto &[written, read] : widths) {
    cam.setInt("Width", written);
    EXPECT_EQ(cam.getInt("Width"), read) << "wrote " << written;
  }
  cam.setInt("Width", 200);
  const Fake::Streamed s = cam.stream(3);
  EXPECT_EQ(s.good, 3);
  // 200 becomes 12 x 16 = 192, and the frames must have that width too, not only the feature. The
  // height stays at its default of 512.
  EXPECT_EQ(s.width, 192);
  EXPECT_EQ(s.size, 192u * 512u);
}

TEST(FixtureNoPixelFormat, StreamsMono8WithoutTheFeature) {
  Fake cam("fake-no-pixelformat.xml");
  ASSERT_TRUE(cam.ok());
  EXPECT_EQ(cam.node("PixelFormat"), nullptr);
  // The default geometry at one byte per pixel, 262144 bytes, although no feature states the
  // format.
  EXPECT_EQ(cam.getInt("PayloadSize"), 512 * 512);
  const Fake::Streamed s = cam.stream(3);
  EXPECT_EQ(s.good, 3);
  EXPECT_EQ(s.format, ARV_PIXEL_FORMAT_MONO_8);
}

TEST(FixtureBayerGR8, OffersMono8AndBayerGR8AndStreamsBayer) {
  Fake cam("fake-bayer-gr8.xml");
  ASSERT_TRUE(cam.ok());
  EXPECT_EQ(cam.entryNames("PixelFormat"), (std::set<std::string>{"Mono8", "BayerGR8"}));
  cam.setString("PixelFormat", "BayerGR8");
  const Fake::Streamed s = cam.stream(3);
  EXPECT_EQ(s.good, 3);
  EXPECT_EQ(s.format, ARV_PIXEL_FORMAT_BAYER_GR_8);
  // 8-bit Bayer has the same size as Mono8, so only the format check above tells the two apart.
  EXPECT_EQ(s.size, 512u * 512u);
}

}  // namespace
