/*
 * Runs a simulated GigE Vision camera as a child process inside its own network namespace and
 * links it to the host with a veth pair. The constructor first has the host probed once per
 * process, then, under a machine-wide file lock, removes leftovers of dead processes, picks a free
 * /30, builds the link through the `ip` tool and starts the simulator. Namespace, log and
 * interface names carry the owner's pid, which is how a later process tells leftovers from live
 * setups. pid_ is the state that start, stop and running share: it is positive only while a child
 * is still to be reaped.
 */
#include "GvCamera.h"

#include <arv.h>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

extern char **environ;

namespace gemlo_test {
namespace {

constexpr const char *kSimulator = "arv-fake-gv-camera-0.8";
constexpr const char *kLockFile = "/tmp/gemlo-gvcamera.lock";
constexpr const char *kNetnsDir = "/run/netns";
// 32768 blocks of 4 addresses make the 131072 addresses of a /15.
constexpr unsigned kSubnets = 1u << 15;  // /30 blocks in 198.18.0.0/15

// Shared by the probe and the cameras. The probe takes 0, so the first camera of a process gets 1.
std::atomic<unsigned> instanceCounter{0};

// run() spawns by path without searching PATH, so the full path is needed. The system directories
// are appended for a PATH that lacks them. Returns "" when nothing executable is found.
std::string findExecutable(const std::string &name) {
  std::string path = getenv("PATH") ? getenv("PATH") : "";
  path += ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::stringstream dirs(path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

const std::string &ipTool() {
  static const std::string path = findExecutable("ip");
  return path;
}

const std::string &simulatorTool() {
  static const std::string path = findExecutable(kSimulator);
  return path;
}

struct RunResult {
  int status = -1;  // exit code, or -1 when it could not run or was killed
  std::string output;
  bool ok() const { return status == 0; }
};

// Runs argv (no shell) and collects stdout + stderr.
RunResult run(const std::vector<std::string> &args) {
  RunResult result;
  std::vector<char *> argv;
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);

  int fds[2];
  // Close-on-exec keeps the pipe out of processes spawned at the same time by other threads; a
  // write end held there would delay end of file below. The dup2 copies on 1 and 2 do not carry
  // the flag, so the child keeps those.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    result.output = std::string("pipe: ") + strerror(errno);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  pid_t child = -1;
  const int rc = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's own write end must go before reading, or read() would never report end of file.
  close(fds[1]);
  // posix_spawn returns the error number itself and does not report through errno.
  if (rc != 0) {
    close(fds[0]);
    result.output = args[0] + ": " + strerror(rc);
    return result;
  }
  char buf[4096];
  // Reads to end of file before waiting: a child blocked on a full pipe would never exit.
  for (;;) {
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      result.output.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

RunResult ip(std::vector<std::string> args) {
  args.insert(args.begin(), ipTool());
  return run(args);
}

void ipOrThrow(const std::vector<std::string> &args) {
  const RunResult r = ip(args);
  if (!r.ok()) {
    std::string cmd = "ip";
    for (const std::string &a : args) cmd += " " + a;
    throw std::runtime_error(cmd + " failed: " + r.output);
  }
}

struct ProcInfo {
  bool exists = false;
  char state = '?';
  unsigned long long startTime = 0;  // clock ticks since boot
};

ProcInfo procInfo(pid_t pid) {
  ProcInfo info;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return info;
  // The command name may itself contain spaces and parentheses, so the last ')' ends it. From "42
  // (a) b) S 1" the part kept is " S 1".
  const size_t paren = line.rfind(')');
  if (paren == std::string::npos) return info;
  std::istringstream rest(line.substr(paren + 1));
  std::string field;
  // Fields after the command: state is the 3rd field of the line, starttime the 22nd.
  for (int i = 3; i <= 22 && (rest >> field); ++i) {
    if (i == 3) info.state = field.empty() ? '?' : field[0];
    if (i == 22) info.startTime = std::stoull(field);
  }
  info.exists = true;
  return info;
}

// A pid alone can be reused, so a given start time must match too. A zombie counts as dead. With
// nullptr any live process of that pid will do.
bool ownerAlive(pid_t pid, const unsigned long long *startTime) {
  const ProcInfo info = procInfo(pid);
  if (!info.exists || info.state == 'Z' || info.state == 'X') return false;
  return startTime == nullptr || info.startTime == *startTime;
}

std::string comm(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// Serializes setting up and cleaning up between the test processes of one machine.
class MachineLock {
 public:
  MachineLock() {
    // Each lock opens the file anew, and flock treats separate opens as rivals even within one
    // process, so taking a second lock while holding one would hang. Close-on-exec matters because
    // start() forks under the lock: a simulator that inherited the descriptor would hold the lock
    // for its whole life.
    fd_ = open(kLockFile, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) throw std::runtime_error(std::string("open ") + kLockFile + ": " + strerror(errno));
    while (flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        close(fd_);
        throw std::runtime_error(std::string("flock ") + kLockFile + ": " + strerror(errno));
      }
    }
  }
  ~MachineLock() { close(fd_); }
  MachineLock(const MachineLock &) = delete;
  MachineLock &operator=(const MachineLock &) = delete;

 private:
  int fd_ = -1;
};

bool interfaceExists(const std::string &name) { return if_nametoindex(name.c_str()) != 0; }

// The kernel cuts a process's comm to 15 characters, so only the first 15 of kSimulator,
// "arv-fake-gv-cam", are compared. Other processes in the namespace are left running.
void killSimulatorsIn(const std::string &netns) {
  const RunResult r = ip({"netns", "pids", netns});
  std::vector<pid_t> victims;
  // Extraction stops at the first word that is not a number, so an error text from `ip` yields no
  // pids.
  std::istringstream in(r.output);
  for (long p; in >> p;) {
    const pid_t pid = static_cast<pid_t>(p);
    // Only our own simulator, left running when its test process died.
    if (std::string(kSimulator).compare(0, 15, comm(pid)) == 0) {
      ::kill(pid, SIGKILL);
      victims.push_back(pid);
    }
  }
  // Waits up to 50 x 20 ms = 1 s for the victims to go, since a network namespace outlives its
  // name while a process is still in it.
  for (int i = 0; i < 50; ++i) {
    bool any = false;
    for (pid_t pid : victims) any = any || ownerAlive(pid, nullptr);
    if (!any) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Removes namespaces and veths whose owning process is gone. Caller holds MachineLock.
void cleanupStale() {
  // The (pid, n) pairs of namespaces removed here, needed for the interface pass at the end.
  std::set<std::pair<long, unsigned>> removed;
  if (DIR *dir = opendir(kNetnsDir)) {
    std::vector<std::string> names;
    while (dirent *e = readdir(dir)) names.emplace_back(e->d_name);
    closedir(dir);
    for (const std::string &name : names) {
      long pid = 0;
      unsigned long long start = 0;
      unsigned n = 0;
      char tail = 0;
      // The trailing %c catches extra text: "gemlo-gv-812-55021-3" converts 3 items and matches,
      // "gemlo-gv-812-55021-3x" converts 4 and is skipped.
      if (sscanf(name.c_str(), "gemlo-gv-%ld-%llu-%u%c", &pid, &start, &n, &tail) != 3) continue;
      if (ownerAlive(static_cast<pid_t>(pid), &start)) continue;
      killSimulatorsIn(name);
      ip({"netns", "del", name});
      unlink(("/tmp/" + name + ".log").c_str());
      removed.insert({pid, n});
    }
  }
  // Catches logs whose namespace is already gone and so was not seen in the pass above.
  if (DIR *dir = opendir("/tmp")) {
    std::vector<std::string> names;
    while (dirent *e = readdir(dir)) names.emplace_back(e->d_name);
    closedir(dir);
    for (const std::string &name : names) {
      long pid = 0;
      unsigned long long start = 0;
      unsigned n = 0;
      char tail[8] = {0};
      if (sscanf(name.c_str(), "gemlo-gv-%ld-%llu-%u%7s", &pid, &start, &n, tail) != 4) continue;
      if (std::string(tail) != ".log" || ownerAlive(static_cast<pid_t>(pid), &start)) continue;
      unlink(("/tmp/" + name).c_str());
    }
  }
  if (struct if_nameindex *ifs = if_nameindex()) {
    std::vector<std::string> names;
    for (struct if_nameindex *i = ifs; i->if_index != 0; ++i) names.emplace_back(i->if_name);
    if_freenameindex(ifs);
    for (const std::string &name : names) {
      long pid = 0;
      unsigned n = 0;
      char side = 0, tail = 0;
      if (sscanf(name.c_str(), "gmv%ld%c%u%c", &pid, &side, &n, &tail) != 3) continue;
      if (side != 'h' && side != 'c') continue;
      // Interface names hold no start time, so a reused pid makes an orphan look owned. It is
      // still deleted when the namespace with the same pid and number was just found to be dead.
      if (ownerAlive(static_cast<pid_t>(pid), nullptr) && !removed.count({pid, n})) continue;
      // Failure is ignored: deleting one end of a veth removes its peer, which may be later in the
      // same list.
      ip({"link", "del", name});
    }
  }
}

// /30 blocks of 198.18.0.0/15 already holding an address on this host.
std::set<unsigned> usedSubnets() {
  std::set<unsigned> used;
  const RunResult r = ip({"-o", "-4", "addr", "show"});
  std::istringstream in(r.output);
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find(" inet ");
    if (at == std::string::npos) continue;
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (sscanf(line.c_str() + at, " inet %u.%u.%u.%u", &a, &b, &c, &d) != 4) continue;
    if (a != 198 || (b != 18 && b != 19)) continue;
    used.insert((((b - 18) << 16) | (c << 8) | d) / 4);
  }
  return used;
}

std::string subnetAddress(unsigned block, unsigned host) {
  const unsigned offset = block * 4 + host;
  return "198." + std::to_string(18 + (offset >> 16)) + "." + std::to_string((offset >> 8) & 0xff) + "." +
         std::to_string(offset & 0xff);
}

// cleanupStale parses this exact shape, so the two must change together.
std::string namespaceName(unsigned n) {
  const pid_t self = getpid();
  return "gemlo-gv-" + std::to_string(self) + "-" + std::to_string(procInfo(self).startTime) + "-" +
         std::to_string(n);
}

// Linux allows 15 characters for an interface name, which leaves no room for the start time.
// "gmv", a 7-digit pid and the side letter take 11, so n may have 4 digits.
std::string interfaceName(char side, unsigned n) {
  return "gmv" + std::to_string(getpid()) + side + std::to_string(n);
}

// Tries the real steps on a throwaway namespace and veth, because root in a container can still be
// refused them. Returns "" on success, otherwise the reason.
std::string probeNamespaces() {
  if (geteuid() != 0) return "needs root (network namespaces, veth pairs)";
  if (ipTool().empty()) return "no `ip` (iproute2) found";
  if (simulatorTool().empty()) return std::string("no ") + kSimulator + " (aravis-tools) found";
  const unsigned n = instanceCounter++;
  const std::string ns = namespaceName(n), hostIf = interfaceName('h', n), camIf = interfaceName('c', n);
  std::string reason;
  MachineLock lock;
  cleanupStale();
  RunResult r = ip({"netns", "add", ns});
  if (!r.ok()) return "cannot create a network namespace: " + r.output;
  r = ip({"link", "add", hostIf, "type", "veth", "peer", "name", camIf});
  if (!r.ok()) {
    reason = "cannot create a veth pair: " + r.output;
  } else {
    r = ip({"link", "set", camIf, "netns", ns});
    if (!r.ok()) reason = "cannot move a veth into a namespace: " + r.output;
  }
  ip({"netns", "del", ns});
  // If the move failed, both ends are still on the host and outlive the namespace.
  if (interfaceExists(hostIf)) ip({"link", "del", hostIf});
  if (interfaceExists(camIf)) ip({"link", "del", camIf});
  return reason;
}

std::string readTail(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

}  // namespace

std::string GvCamera::skipReason() {
  static std::once_flag once;
  static std::string reason;
  // Exceptions are caught inside the callable, because call_once would otherwise count the call as
  // not done and probe again next time.
  std::call_once(once, [] {
    try {
      reason = probeNamespaces();
    } catch (const std::exception &e) {
      reason = e.what();
    }
  });
  return reason;
}

GvCamera::GvCamera(GvCameraOptions opts) : opts_(std::move(opts)) {
  // Must come before the MachineLock below: the probe takes the same lock, and holding it here
  // would block forever.
  const std::string reason = skipReason();
  if (!reason.empty()) throw std::runtime_error("GvCamera unusable: " + reason);
  const unsigned n = instanceCounter++;
  if (opts_.serial.empty()) opts_.serial = "GM" + std::to_string(getpid()) + "N" + std::to_string(n);
  netns_ = namespaceName(n);
  hostIf_ = interfaceName('h', n);
  cameraIf_ = interfaceName('c', n);
  logPath_ = "/tmp/" + netns_ + ".log";
  try {
    // Held until the simulator is started, so that no other process can pick the same block
    // between usedSubnets() and the address being assigned.
    MachineLock lock;
    cleanupStale();
    // Only host ends show up here, since camera ends sit in other namespaces; one address is
    // enough to mark a block.
    const std::set<unsigned> used = usedSubnets();
    unsigned block = (static_cast<unsigned>(getpid()) * 16u + n) % kSubnets;
    for (unsigned tries = 0; used.count(block); ++tries) {
      if (tries == kSubnets) throw std::runtime_error("no free /30 left in 198.18.0.0/15");
      block = (block + 1) % kSubnets;
    }
    hostAddress_ = subnetAddress(block, 1);
    cameraAddress_ = subnetAddress(block, 2);
    ipOrThrow({"netns", "add", netns_});
    ipOrThrow({"link", "add", hostIf_, "type", "veth", "peer", "name", cameraIf_});
    // Moved before it gets an address, because an interface loses its addresses when it changes
    // namespace.
    ipOrThrow({"link", "set", cameraIf_, "netns", netns_});
    if (opts_.mtu > 0) {
      ipOrThrow({"link", "set", hostIf_, "mtu", std::to_string(opts_.mtu)});
      ipOrThrow({"-n", netns_, "link", "set", cameraIf_, "mtu", std::to_string(opts_.mtu)});
    }
    ipOrThrow({"addr", "add", hostAddress_ + "/30", "brd", "+", "dev", hostIf_});
    ipOrThrow({"link", "set", hostIf_, "up"});
    ipOrThrow({"-n", netns_, "addr", "add", cameraAddress_ + "/30", "brd", "+", "dev", cameraIf_});
    ipOrThrow({"-n", netns_, "link", "set", cameraIf_, "up"});
    ipOrThrow({"-n", netns_, "link", "set", "lo", "up"});
    start();
  } catch (...) {
    // The destructor does not run when a constructor throws, so everything is undone here. Each
    // step copes with a setup that got only part of the way.
    stop(true);
    teardownNetwork();
    unlink(logPath_.c_str());
    throw;
  }
}

GvCamera::~GvCamera() {
  stop(false);
  teardownNetwork();
  unlink(logPath_.c_str());
}

std::string GvCamera::name() const { return "Aravis-Fake-" + opts_.serial; }

void GvCamera::start() {
  std::vector<std::string> args = {simulatorTool(), "-i", cameraIf_, "-s", opts_.serial};
  if (opts_.dropPerMille > 0) {
    args.push_back("-r");
    args.push_back(std::to_string(opts_.dropPerMille));
  }
  if (!opts_.genicamFile.empty()) {
    args.push_back("-g");
    args.push_back(opts_.genicamFile);
  }
  // Built before the fork because the child may not allocate memory. The pointers refer into args,
  // which must not change from here on.
  std::vector<char *> argv;
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);

  const std::string nsPath = std::string(kNetnsDir) + "/" + netns_;
  const int nsFd = open(nsPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (nsFd < 0) throw std::runtime_error("open " + nsPath + ": " + strerror(errno));
  // Appending keeps the output from before a restart in the same log. A failed open is tolerated;
  // the simulator then keeps the inherited output.
  const int logFd = open(logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const int nullFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t parent = getpid();

  // posix_spawn cannot enter a namespace or set a death signal; between fork and exec
  // only async-signal-safe calls follow.
  const pid_t child = fork();
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal will come; a changed parent pid
    // reveals that.
    if (getppid() != parent) _exit(125);
    if (setns(nsFd, CLONE_NEWNET) != 0) _exit(126);
    if (nullFd >= 0) dup2(nullFd, 0);
    if (logFd >= 0) {
      dup2(logFd, 1);
      dup2(logFd, 2);
    }
    // A blocked signal mask and ignored signals survive exec, and could keep the simulator from
    // reacting to the SIGTERM that stop() sends.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &dfl, nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // Saved at once, since the close calls may overwrite errno.
  const int forkErrno = errno;
  close(nsFd);
  if (logFd >= 0) close(logFd);
  if (nullFd >= 0) close(nullFd);
  if (child < 0) throw std::runtime_error(std::string("fork: ") + strerror(forkErrno));
  // Set without waiting for exec, so a failed setns or execv shows up only later, as running()
  // turning false.
  pid_ = child;
}

// The soft way allows 100 x 20 ms = 2 s after SIGTERM and then falls through to SIGKILL. The child
// is reaped before pid_ is reset, so no later signal can hit a reused pid.
void GvCamera::stop(bool hard) {
  if (pid_ <= 0) return;
  if (!hard) {
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ::kill(pid_, SIGKILL);
  while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

void GvCamera::teardownNetwork() {
  // Call after stop(), as a process still inside would keep the namespace and its veth end alive.
  if (!netns_.empty()) ip({"netns", "del", netns_});
  // Deleting the namespace takes the pair with it; an unmoved or orphaned end stays.
  if (!hostIf_.empty() && interfaceExists(hostIf_)) ip({"link", "del", hostIf_});
  if (!cameraIf_.empty() && interfaceExists(cameraIf_)) ip({"link", "del", cameraIf_});
}

namespace {
bool discovered(const std::string &name) {
  // The device list is a snapshot, so it is refreshed before each look.
  arv_update_device_list();
  const unsigned n = arv_get_n_devices();
  for (unsigned i = 0; i < n; ++i) {
    const char *id = arv_get_device_id(i);
    if (id != nullptr && name == id) return true;
  }
  return false;
}

bool pollDiscovery(const std::string &name, bool wanted, double timeoutSeconds) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long>(timeoutSeconds * 1000));
  for (;;) {
    // Checked before the deadline, so even a timeout of 0 gets one look.
    if (discovered(name) == wanted) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}
}  // namespace

bool GvCamera::waitUntilVisible(double timeoutSeconds) { return pollDiscovery(name(), true, timeoutSeconds); }

bool GvCamera::waitUntilGone(double timeoutSeconds) { return pollDiscovery(name(), false, timeoutSeconds); }

void GvCamera::kill() { stop(true); }

void GvCamera::restart() {
  // Namespace, veth, addresses and serial stay as they are; only the process is replaced.
  stop(true);
  start();
  if (!waitUntilVisible(30.0))
    throw std::runtime_error("restarted " + name() + " did not answer discovery; log: " + readTail(logPath_));
}

// Reaps an exited child as a side effect, which is why pid_ is mutable. ECHILD means it was
// already reaped elsewhere and counts as not running.
bool GvCamera::running() const {
  if (pid_ <= 0) return false;
  const pid_t r = waitpid(pid_, nullptr, WNOHANG);
  if (r == pid_ || (r < 0 && errno == ECHILD)) {
    pid_ = -1;
    return false;
  }
  return true;
}

pid_t GvCamera::pid() const { return running() ? pid_ : -1; }

}  // namespace gemlo_test
