// A GigE Vision test camera: arv-fake-gv-camera-0.8 in a network namespace of its
// own, joined to the host by a veth pair. As root, Aravis's packet-socket receiver
// sees no frames from a camera on 127.0.0.1; across a veth it does.
//
// Everything is unique per process and instance (tests run in parallel, one TEST per
// process): namespace "gemlo-gv-<pid>-<starttime>-<n>", host interface "gmv<pid>h<n>",
// camera interface "gmv<pid>c<n>", a free 198.18.0.0/15 /30 subnet, camera serial.
// Leftovers of dead processes are removed when the next camera is made.
//
// The simulator dies with the thread that made the GvCamera (PR_SET_PDEATHSIG), so
// make it on the test's main thread, not on a short-lived worker.
#pragma once

#include <sys/types.h>

#include <string>

#include <gtest/gtest.h>

namespace gemlo_test {

struct GvCameraOptions {
  std::string serial = "";  // empty: derived from pid + counter, unique per process
  int dropPerMille = 0;     // -r: stream packets dropped per 1000
  std::string genicamFile;  // -g: GenICam file to serve instead of the built-in one
  int mtu = 0;              // MTU of both ends of the veth pair (0: the default 1500)
};

class GvCamera {
 public:
  // "" when usable; otherwise why not (not root, no `ip`, no simulator, namespaces fail).
  static std::string skipReason();

  // Makes namespace + veth pair and starts the simulator; does not wait for it
  // (call waitUntilVisible). Throws std::runtime_error when setting up fails.
  explicit GvCamera(GvCameraOptions opts = {});
  ~GvCamera();  // stops the simulator, deletes veth + namespace
  GvCamera(const GvCamera &) = delete;
  GvCamera &operator=(const GvCamera &) = delete;

  std::string name() const;  // camera name for arv_camera_new, "Aravis-Fake-<serial>"
  const std::string &serial() const { return opts_.serial; }
  const std::string &address() const { return cameraAddress_; }  // camera side of the veth
  const std::string &hostAddress() const { return hostAddress_; }
  const std::string &netns() const { return netns_; }
  const std::string &hostInterface() const { return hostIf_; }

  // Polls Aravis discovery until the camera answers (true) or the time is up (false).
  bool waitUntilVisible(double timeoutSeconds);
  // Polls Aravis discovery until the camera no longer answers.
  bool waitUntilGone(double timeoutSeconds);

  void kill();     // SIGKILL the simulator: the camera vanishes mid-run
  void restart();  // start again with the same options; waits until visible (throws if not)
  bool running() const;
  pid_t pid() const;  // -1 when not running

 private:
  void start();
  void stop(bool hard);
  void teardownNetwork();

  GvCameraOptions opts_;
  std::string netns_, hostIf_, cameraIf_, hostAddress_, cameraAddress_, logPath_;
  mutable pid_t pid_ = -1;
};

// Path of a file in tests/fixtures.
inline std::string fixture(const std::string &file) { return std::string(GEMLO_TEST_FIXTURES) + "/" + file; }

}  // namespace gemlo_test

#define GEMLO_SKIP_WITHOUT_GV()                                                  \
  do {                                                                           \
    const std::string gemloGvSkipReason_ = ::gemlo_test::GvCamera::skipReason(); \
    if (!gemloGvSkipReason_.empty()) GTEST_SKIP() << gemloGvSkipReason_;         \
  } while (0)
