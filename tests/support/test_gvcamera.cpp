// The GigE Vision simulator harness: discovery, streaming, packet loss, a camera that
// vanishes and comes back, and that nothing is left behind.
#include <arv.h>
#include <fcntl.h>
#include <net/if.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "GvCamera.h"

// posix_spawn takes the environment as an argument, so the child that this binary starts from
// itself gets the same one as this process.
extern char **environ;

namespace {

using gemlo_test::GvCamera;
using gemlo_test::GvCameraOptions;

// Lets unique_ptr hold one GObject reference. Releasing it drops that reference, and the object
// itself goes only when no one else holds one.
struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p != nullptr) g_object_unref(p);
  }
};
using CameraPtr = std::unique_ptr<ArvCamera, GObjectUnref>;

// A failed open is recorded with EXPECT, because ASSERT cannot be used in a function that returns
// a value. The test carries on after it, so callers must check the pointer before using the
// camera.
CameraPtr openCamera(const std::string &name) {
  GError *error = nullptr;
  CameraPtr camera(arv_camera_new(name.c_str(), &error));
  EXPECT_EQ(error, nullptr) << "arv_camera_new(" << name << "): " << (error ? error->message : "");
  g_clear_error(&error);
  return camera;
}

// Named network namespaces appear as entries under /run/netns, so a stat there answers without
// entering the namespace.
bool namespaceExists(const std::string &ns) {
  struct stat st;
  return stat(("/run/netns/" + ns).c_str(), &st) == 0;
}

// A zombie counts as gone: it has stopped running and only waits for its parent to reap it. A line
// that cannot be parsed counts as still alive.
bool processGone(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return true;
  // The state letter follows the command name, which may itself hold spaces or parentheses, hence
  // the search for the last ')'. In "42 (sim) Z 1" it is at index 7, and index 9 holds the 'Z'.
  const size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
}

// The predicate runs before the deadline is looked at, so it is tried at least once even with zero
// seconds, and once more after the last sleep.
template <typename Pred>
bool eventually(Pred pred, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// allGood512Mono8 starts true and is only ever cleared, so it also holds when nothing arrived.
// Read it together with the good count.
struct StreamResult {
  int good = 0;
  int failed = 0;
  guint64 missingPackets = 0;
  bool allGood512Mono8 = true;
};

// Streams until `wantGood` good buffers or `wantTotal` buffers of any status arrived,
// or the deadline passed.
StreamResult stream(ArvCamera *camera, int wantGood, int wantTotal, double deadlineSeconds) {
  StreamResult result;
  GError *error = nullptr;
  std::unique_ptr<ArvStream, GObjectUnref> stream(arv_camera_create_stream(camera, nullptr, nullptr, &error));
  EXPECT_EQ(error, nullptr) << (error ? error->message : "");
  g_clear_error(&error);
  if (!stream) return result;
  // With resending off, a lost packet stays lost and shows up as a failed buffer instead of being
  // quietly recovered.
  if (ARV_IS_GV_STREAM(stream.get()))
    g_object_set(stream.get(), "packet-resend", ARV_GV_STREAM_PACKET_RESEND_NEVER, nullptr);
  const gint payload = arv_camera_get_payload(camera, &error);
  EXPECT_EQ(error, nullptr) << (error ? error->message : "");
  g_clear_error(&error);
  // The stream takes ownership of these buffers. They are queued before acquisition starts so that
  // the first frames have somewhere to land.
  for (int i = 0; i < 16; ++i) arv_stream_push_buffer(stream.get(), arv_buffer_new(static_cast<size_t>(payload), nullptr));
  arv_camera_start_acquisition(camera, &error);
  EXPECT_EQ(error, nullptr) << (error ? error->message : "");
  g_clear_error(&error);

  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long>(deadlineSeconds * 1000));
  // Whichever limit is met first ends the loop: with wantGood 1000 and wantTotal 20, it stops
  // after 20 buffers however they turned out.
  while (result.good < wantGood && result.good + result.failed < wantTotal &&
         std::chrono::steady_clock::now() < deadline) {
    // The timeout is in microseconds, so each wait lasts at most 0.2 s. A null only means that
    // nothing came in that time, and the loop goes back to check the deadline.
    ArvBuffer *buffer = arv_stream_timeout_pop_buffer(stream.get(), 200000);
    if (buffer == nullptr) continue;
    if (arv_buffer_get_status(buffer) == ARV_BUFFER_STATUS_SUCCESS) {
      ++result.good;
      gint x, y, w, h;
      arv_buffer_get_image_region(buffer, &x, &y, &w, &h);
      if (w != 512 || h != 512 || arv_buffer_get_image_pixel_format(buffer) != ARV_PIXEL_FORMAT_MONO_8)
        result.allGood512Mono8 = false;
    } else {
      ++result.failed;
    }
    // Good or failed, the buffer goes back into the queue. Otherwise the stream would run dry
    // after 16 frames.
    arv_stream_push_buffer(stream.get(), buffer);
  }
  // An error from stopping is dropped, since the counts are already settled by now.
  arv_camera_stop_acquisition(camera, &error);
  g_clear_error(&error);
  if (ARV_IS_GV_STREAM(stream.get())) {
    guint64 resent = 0;
    arv_gv_stream_get_statistics(ARV_GV_STREAM(stream.get()), &resent, &result.missingPackets);
  }
  arv_stream_set_emit_signals(stream.get(), FALSE);
  return result;
}

TEST(GvCamera, AnswersDiscoveryAndControlUnderItsName) {
  GEMLO_SKIP_WITHOUT_GV();
  GvCamera cam;
  EXPECT_EQ(cam.name(), "Aravis-Fake-" + cam.serial());
  EXPECT_TRUE(cam.running());
  EXPECT_GT(cam.pid(), 0);
  ASSERT_TRUE(cam.waitUntilVisible(30)) << cam.name();

  CameraPtr camera = openCamera(cam.name());
  ASSERT_TRUE(camera);
  ArvDevice *device = arv_camera_get_device(camera.get());
  ASSERT_TRUE(ARV_IS_GV_DEVICE(device));
  GError *error = nullptr;
  const char *id = arv_device_get_string_feature_value(device, "DeviceID", &error);
  // The message is evaluated only when the assertion fails, so a null error is not dereferenced on
  // success.
  ASSERT_EQ(error, nullptr) << error->message;
  EXPECT_EQ(std::string(id), cam.serial());
  GSocketAddress *address = arv_gv_device_get_device_address(ARV_GV_DEVICE(device));
  ASSERT_TRUE(G_IS_INET_SOCKET_ADDRESS(address));
  gchar *text = g_inet_address_to_string(g_inet_socket_address_get_address(G_INET_SOCKET_ADDRESS(address)));
  EXPECT_EQ(std::string(text), cam.address());
  g_free(text);
  EXPECT_EQ(arv_camera_get_integer(camera.get(), "Width", &error), 512);
  EXPECT_EQ(error, nullptr);
  g_clear_error(&error);
}

TEST(GvCamera, StreamsGood512x512Mono8Buffers) {
  GEMLO_SKIP_WITHOUT_GV();
  GvCamera cam;
  ASSERT_TRUE(cam.waitUntilVisible(30));
  CameraPtr camera = openCamera(cam.name());
  ASSERT_TRUE(camera);
  // The loop stops at the tenth good buffer, so r.good can fall short of 10 but not exceed it.
  const StreamResult r = stream(camera.get(), 10, 1000, 30);
  EXPECT_EQ(r.good, 10) << "failed buffers: " << r.failed;
  EXPECT_TRUE(r.allGood512Mono8);
}

// Jumbo frames: the host's end of the pair carries the MTU asked for (the camera's end lives in
// the simulator's namespace and is set alike), and a stream of 8000-byte packets comes whole.
TEST(GvCamera, JumboFramesOnAPairWithAnMtuOf9000) {
  GEMLO_SKIP_WITHOUT_GV();
  GvCameraOptions options;
  options.mtu = 9000;
  GvCamera cam(options);
  struct ifreq request;
  // The ioctl finds the interface by name and writes the MTU into the same structure. Zeroing it
  // first means a failed call leaves 0 to compare, not stack garbage.
  memset(&request, 0, sizeof request);
  snprintf(request.ifr_name, sizeof request.ifr_name, "%s", cam.hostInterface().c_str());
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ioctl(fd, SIOCGIFMTU, &request), 0) << strerror(errno);
  close(fd);
  EXPECT_EQ(request.ifr_mtu, 9000);
  ASSERT_TRUE(cam.waitUntilVisible(30));
  CameraPtr camera = openCamera(cam.name());
  ASSERT_TRUE(camera);
  GError *err = nullptr;
  // The packet size is set before stream() creates the stream and must fit the MTU of 9000. A
  // 512x512 Mono8 frame is 262144 bytes, about 33 such packets.
  arv_camera_gv_set_packet_size(camera.get(), 8000, &err);
  ASSERT_EQ(err, nullptr) << err->message;
  const StreamResult r = stream(camera.get(), 10, 1000, 30);
  EXPECT_EQ(r.good, 10) << "failed buffers: " << r.failed;
  EXPECT_TRUE(r.allGood512Mono8);
}

// A frame is good only if none of its packets is lost, so at 500 drops per 1000 nearly every one
// should fail.
TEST(GvCamera, DroppingHalfThePacketsLeavesNoGoodBuffers) {
  GEMLO_SKIP_WITHOUT_GV();
  GvCameraOptions opts;
  opts.dropPerMille = 500;
  GvCamera cam(opts);
  ASSERT_TRUE(cam.waitUntilVisible(30));
  CameraPtr camera = openCamera(cam.name());
  ASSERT_TRUE(camera);
  const StreamResult r = stream(camera.get(), 1000, 20, 30);
  EXPECT_GT(r.failed, 0);
  // At most a tenth may be good: 2 of 20 passes, 3 of 20 gives 30 > 20 and fails. The check above
  // rules out a pass with no buffers at all.
  EXPECT_LE(r.good * 10, r.good + r.failed) << "good " << r.good << " failed " << r.failed;
  EXPECT_GT(r.missingPackets, 0u);
}

TEST(GvCamera, VanishesWhenKilledAndComesBackOnRestart) {
  GEMLO_SKIP_WITHOUT_GV();
  GvCamera cam;
  ASSERT_TRUE(cam.waitUntilVisible(30));
  GError *error = nullptr;
  {
    CameraPtr camera = openCamera(cam.name());
    ASSERT_TRUE(camera);
    EXPECT_EQ(arv_camera_get_integer(camera.get(), "Width", &error), 512);
    ASSERT_EQ(error, nullptr);

    // The pid has to be saved first, because pid() gives -1 once the camera is killed.
    const pid_t before = cam.pid();
    cam.kill();
    EXPECT_FALSE(cam.running());
    EXPECT_EQ(cam.pid(), -1);
    EXPECT_TRUE(processGone(before));
    EXPECT_TRUE(cam.waitUntilGone(30));
    // The handle opened before the kill is used on purpose. The returned value means nothing here,
    // only the error counts.
    arv_camera_get_integer(camera.get(), "Width", &error);
    EXPECT_NE(error, nullptr) << "a killed camera still answered";
    g_clear_error(&error);
  }
  cam.restart();
  EXPECT_TRUE(cam.running());
  EXPECT_GT(cam.pid(), 0);
  // Nothing waits for visibility here, so restart() must come back with the camera already able to
  // be found.
  CameraPtr again = openCamera(cam.name());
  ASSERT_TRUE(again);
  EXPECT_EQ(arv_camera_get_integer(again.get(), "Width", &error), 512);
  EXPECT_EQ(error, nullptr);
  g_clear_error(&error);
}

TEST(GvCamera, TwoInstancesAreDistinctAndLeaveNothingBehind) {
  GEMLO_SKIP_WITHOUT_GV();
  std::vector<std::string> namespaces, interfaces;
  std::vector<pid_t> pids;
  {
    GvCamera a, b;
    EXPECT_NE(a.name(), b.name());
    EXPECT_NE(a.address(), b.address());
    EXPECT_NE(a.netns(), b.netns());
    EXPECT_NE(a.hostInterface(), b.hostInterface());
    // Linux interface names hold 15 characters plus the terminating null.
    EXPECT_LE(a.hostInterface().size(), 15u);
    EXPECT_TRUE(a.waitUntilVisible(30));
    EXPECT_TRUE(b.waitUntilVisible(30));
    // Names and pids are copied while both cameras live, and before b is killed, so they can still
    // be checked after the block destroys the objects.
    for (GvCamera *c : {&a, &b}) {
      EXPECT_TRUE(namespaceExists(c->netns()));
      EXPECT_NE(if_nametoindex(c->hostInterface().c_str()), 0u);
      namespaces.push_back(c->netns());
      interfaces.push_back(c->hostInterface());
      pids.push_back(c->pid());
    }
    b.kill();  // destroying a camera that already died must clean up too
  }
  for (size_t i = 0; i < namespaces.size(); ++i) {
    EXPECT_FALSE(namespaceExists(namespaces[i])) << namespaces[i];
    EXPECT_EQ(if_nametoindex(interfaces[i].c_str()), 0u) << interfaces[i];
    EXPECT_TRUE(processGone(pids[i])) << pids[i];
  }
}

// Run as a child process: makes a camera and dies without cleaning up.
constexpr const char *kLeaveCameraFlag = "--gemlo-leave-camera";

// Prints what the parent test needs in order to look for leftovers, as three fields separated by
// spaces.
int leaveCameraBehind() {
  GvCamera cam;
  printf("%s %s %d\n", cam.netns().c_str(), cam.hostInterface().c_str(), static_cast<int>(cam.pid()));
  // Output to a pipe is buffered and SIGKILL discards the buffer, so without this flush the parent
  // would read nothing.
  fflush(stdout);
  // SIGKILL cannot be caught, so the destructor of cam does not run and its namespace, interface
  // and simulator are left as they are.
  raise(SIGKILL);
  return 1;
}

// Runs this same binary again as a child that kills itself, reads the names it printed, then
// checks that the simulator dies and that the next camera made here clears the rest.
TEST(GvCamera, LeftoversOfADeadTestProcessAreRemoved) {
  GEMLO_SKIP_WITHOUT_GV();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::string self = "/proc/self/exe";
  std::string flag = kLeaveCameraFlag;
  char *argv[] = {self.data(), flag.data(), nullptr};
  pid_t child = -1;
  ASSERT_EQ(posix_spawn(&child, self.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the write end must be closed, or the read loop below would never see end
  // of file.
  close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Proves that the child reached its raise() and did not exit earlier, for instance because the
  // camera could not be made.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child output: " << out;

  std::istringstream in(out);
  std::string ns, iface;
  int simulator = -1;
  ASSERT_TRUE(in >> ns >> iface >> simulator) << out;
  // The simulator was not started by this process, so waitpid cannot be used on it. Its end is
  // polled for, up to 10 seconds.
  EXPECT_TRUE(eventually([&] { return processGone(simulator); }, 10)) << "simulator outlived its test process";

  GvCamera next;  // making a camera sweeps what dead processes left
  EXPECT_FALSE(namespaceExists(ns)) << ns;
  EXPECT_EQ(if_nametoindex(iface.c_str()), 0u) << iface;
}

TEST(GvCamera, ServesTheGenicamFileGiven) {
  GEMLO_SKIP_WITHOUT_GV();
  GvCameraOptions opts;
  opts.genicamFile = gemlo_test::fixture("fake-features.xml");
  // The pid in the serial keeps test processes running at the same time from giving their cameras
  // the same name.
  opts.serial = "FX" + std::to_string(getpid());
  GvCamera cam(opts);
  EXPECT_EQ(cam.name(), "Aravis-Fake-" + opts.serial);
  ASSERT_TRUE(cam.waitUntilVisible(30));
  CameraPtr camera = openCamera(cam.name());
  ASSERT_TRUE(camera);
  ArvDevice *device = arv_camera_get_device(camera.get());
  GError *error = nullptr;
  const char *version = arv_device_get_string_feature_value(device, "DeviceFirmwareVersion", &error);
  ASSERT_EQ(error, nullptr) << error->message;
  EXPECT_STREQ(version, "2.7.1-fixture");
  // Writing the feature and reading it back shows that the described features can be changed, not
  // just read.
  arv_device_set_string_feature_value(device, "BinningMode", "Binning2x4", &error);
  ASSERT_EQ(error, nullptr) << error->message;
  EXPECT_STREQ(arv_device_get_string_feature_value(device, "BinningMode", &error), "Binning2x4");
  g_clear_error(&error);
  const StreamResult r = stream(camera.get(), 3, 1000, 30);
  EXPECT_EQ(r.good, 3);
}

}  // namespace

int main(int argc, char **argv) {
  // Checked before GoogleTest starts, so the child only makes its camera and runs no tests. The
  // flag counts only as the first argument.
  if (argc > 1 && std::strcmp(argv[1], kLeaveCameraFlag) == 0) return leaveCameraBehind();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
