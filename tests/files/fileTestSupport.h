// What the file writers' tests share: a private directory, the pixel sum the Python reader
// computes too, expected-value files for it, and running the readers.
#ifndef GEMLO_FILE_TEST_SUPPORT_H
#define GEMLO_FILE_TEST_SUPPORT_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <errno.h>
#include <string.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "NDArray.h"

namespace filetest {

// A fresh directory under the system's temporary directory, removed with all it holds.
class TempDir {
public:
    TempDir()
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "gemloFiles.XXXXXX").string();
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data())) path_ = buf.data();
    }
    ~TempDir()
    {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    // With a trailing '/'.
    std::string path() const { return path_ + "/"; }
    std::string file(const std::string &name) const { return path() + name; }

private:
    std::string path_;
};

// A small tmpfs on dir, seen by this process only: the process moves to a mount namespace of
// its own (which needs root, and must happen while it has one thread), so nothing is mounted
// for anyone else and the mount goes when the process ends. Unmounted by the destructor.
class PrivateTmpfs {
public:
    PrivateTmpfs(const std::string &dir, size_t bytes)
    {
        if (geteuid() != 0) {
            why_ = "needs root to mount a tmpfs";
            return;
        }
        if (unshare(CLONE_NEWNS) != 0) {
            why_ = std::string("unshare(CLONE_NEWNS): ") + strerror(errno);
            return;
        }
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            why_ = std::string("making / private: ") + strerror(errno);
            return;
        }
        mkdir(dir.c_str(), 0755);
        std::string opts = "size=" + std::to_string(bytes);
        if (mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) != 0) {
            why_ = std::string("mounting a tmpfs: ") + strerror(errno);
            return;
        }
        dir_ = dir;
    }
    ~PrivateTmpfs()
    {
        if (!dir_.empty()) umount2(dir_.c_str(), MNT_DETACH);
    }
    PrivateTmpfs(const PrivateTmpfs &) = delete;
    PrivateTmpfs &operator=(const PrivateTmpfs &) = delete;
    bool mounted() const { return !dir_.empty(); }
    const std::string &why() const { return why_; }

private:
    std::string dir_, why_;
};

// A disk of `bytes` that fills during a test: a private tmpfs on a temporary directory of its own.
class SmallDisk {
public:
    explicit SmallDisk(size_t bytes) : disk_(dir_.path() + "disk", bytes) {}
    bool mounted() const { return disk_.mounted(); }
    const std::string &why() const { return disk_.why(); }
    // With a trailing '/'.
    std::string path() const { return dir_.path() + "disk/"; }

private:
    TempDir dir_; // made before the mount and removed after it
    PrivateTmpfs disk_;
};

// Sum over the elements, as unsigned integers of their width, each weighted by its position
// (i % 65521 + 1), modulo 2^64: what readback.py computes from the file.
inline uint64_t weightedSum(const void *data, size_t nElements, size_t elemSize)
{
    const unsigned char *p = static_cast<const unsigned char *>(data);
    uint64_t sum = 0;
    for (size_t i = 0; i < nElements; ++i) {
        uint64_t v = 0;
        switch (elemSize) {
        case 1: v = p[i]; break;
        case 2: { uint16_t x; memcpy(&x, p + 2 * i, 2); v = x; break; }
        case 4: { uint32_t x; memcpy(&x, p + 4 * i, 4); v = x; break; }
        default: memcpy(&v, p + 8 * i, 8); break;
        }
        sum += v * (i % 65521 + 1);
    }
    return sum;
}

inline size_t elementSize(NDDataType_t t)
{
    static const size_t sizes[] = {1, 1, 2, 2, 4, 4, 8, 8, 4, 8};
    return sizes[t];
}

inline size_t elementCount(const NDArray *a)
{
    size_t n = 1;
    for (int i = 0; i < a->ndims; ++i) n *= a->dims[i].size;
    return n;
}

// An array of the pool of dims and type, of exactly their bytes (which *bytes receives) and not
// filled; null when the pool refuses it.
inline NDArray *allocArray(NDArrayPool &pool, std::vector<size_t> dims, NDDataType_t type,
                           size_t *bytes)
{
    *bytes = elementSize(type);
    for (size_t d : dims) *bytes *= d;
    return pool.alloc(static_cast<int>(dims.size()), dims.data(), type, *bytes, nullptr);
}

inline uint64_t weightedSum(const NDArray *a)
{
    return weightedSum(a->pData, elementCount(a), elementSize(a->dataType));
}

inline const char *numpyType(NDDataType_t t)
{
    static const char *names[] = {"int8",  "uint8",  "int16", "uint16",  "int32",
                                  "uint32", "int64", "uint64", "float32", "float64"};
    return names[t];
}

inline std::string jsonString(const std::string &s)
{
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

inline std::string jsonList(const std::vector<long long> &v)
{
    std::string s = "[";
    for (size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + std::to_string(v[i]);
    return s + "]";
}

inline std::string number(double d)
{
    char buf[64];
    snprintf(buf, sizeof(buf), "%.17g", d);
    return buf;
}

// One frame as readback.py's "frames" entries describe it.
inline std::string frameJson(const NDArray *a)
{
    return "{\"uid\":" + std::to_string(a->uniqueId) + ",\"sum\":" +
           std::to_string(weightedSum(a)) + ",\"ts\":" + number(a->timeStamp) +
           ",\"sec\":" + std::to_string(a->epicsTS.secPastEpoch) +
           ",\"nsec\":" + std::to_string(a->epicsTS.nsec) + "}";
}

inline void writeText(const std::string &path, const std::string &text)
{
    std::ofstream out(path);
    out << text;
}

// Runs a shell command; its exit status, with stdout and stderr in *output.
inline int runCommand(const std::string &command, std::string *output)
{
    std::string cmd = command + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) text.append(buf, n);
    int st = pclose(p);
    if (output) *output = text;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// This test program run again as a child process, running only the tests of filter with
// GEMLO_FILES_CHILD=role in its environment; what it prints is read line by line.
class ChildProcess {
public:
    ChildProcess(const std::string &filter, const std::string &role)
    {
        // Everything exec needs is made before fork: the child only calls exec.
        std::vector<std::string> env;
        for (char **e = environ; *e; ++e) env.push_back(*e);
        env.push_back("GEMLO_FILES_CHILD=" + role);
        std::vector<char *> envp;
        for (std::string &e : env) envp.push_back(&e[0]);
        envp.push_back(nullptr);
        std::string self = "/proc/" + std::to_string(getpid()) + "/exe";
        std::string filterArg = "--gtest_filter=" + filter;
        char *argv[] = {&self[0], &filterArg[0], nullptr};
        int fds[2];
        if (pipe(fds) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], 1);
            ::close(fds[0]);
            ::close(fds[1]);
            execve(argv[0], argv, envp.data());
            _exit(127);
        }
        ::close(fds[1]);
        out_ = fdopen(fds[0], "r");
    }
    ~ChildProcess()
    {
        if (pid_ > 0) {
            kill(SIGKILL);
            wait();
        }
        if (out_) fclose(out_);
    }
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    bool started() const { return pid_ > 0 && out_; }
    // The next line without its newline; false at the end of the child's output.
    bool readLine(std::string &line)
    {
        line.clear();
        if (!out_) return false;
        int c;
        while ((c = fgetc(out_)) != EOF && c != '\n') line += static_cast<char>(c);
        return c != EOF || !line.empty();
    }
    void kill(int sig)
    {
        if (pid_ > 0) ::kill(pid_, sig);
    }
    // The child's wait status.
    int wait()
    {
        int status = 0;
        if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_) pid_ = -1;
        return status;
    }

private:
    pid_t pid_ = -1;
    FILE *out_ = nullptr;
};

// readback.py KIND FILE EXPECTED (with --swmr to read as an SWMR reader).
inline int readBack(const std::string &kind, const std::string &file, const std::string &expectedJson,
                    std::string *output, bool swmr = false)
{
    // Beside the system's temporary files, not the file's: its file system may be full.
    std::string expPath = (std::filesystem::temp_directory_path() / "gemloExpected.XXXXXX").string();
    int fd = mkstemp(&expPath[0]);
    if (fd < 0) return -1;
    close(fd);
    writeText(expPath, expectedJson);
    // Debian's interpreter, with Debian's numpy, h5py and tifffile (not whatever python3 the PATH has).
    int rc = runCommand("/usr/bin/python3 " GEMLO_READBACK_PY " " + kind + " '" + file + "' '" + expPath +
                            "'" + (swmr ? " --swmr" : ""),
                        output);
    remove(expPath.c_str());
    return rc;
}

} // namespace filetest

#endif
