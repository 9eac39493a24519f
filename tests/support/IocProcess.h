// Runs gemloApp with a start-up script and talks to it through its standard input, as an operator
// at the console would: one command at a time, reading what it printed.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern char **environ;

namespace gemlo_ioc_test {

struct IocOptions {
    std::string script;                 // start-up script, relative to cwd or absolute
    std::string cwd;                    // working directory of the IOC
    std::vector<std::string> setEnv;    // "NAME=VALUE"
    std::vector<std::string> unsetEnv;  // names removed from the test's environment
};

class IocProcess {
public:
    explicit IocProcess(const IocOptions &opts)
    {
        signal(SIGPIPE, SIG_IGN);
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe: " << strerror(errno);
            return;
        }
        // Everything the child needs is made before fork: it only calls async-signal-safe functions.
        std::vector<std::string> env;
        for (char **e = environ; *e; e++) {
            std::string entry(*e);
            std::string name = entry.substr(0, entry.find('='));
            bool drop = false;
            for (const std::string &u : opts.unsetEnv)
                drop = drop || u == name;
            for (const std::string &s : opts.setEnv)
                drop = drop || s.substr(0, s.find('=')) == name;
            if (!drop)
                env.push_back(entry);
        }
        env.insert(env.end(), opts.setEnv.begin(), opts.setEnv.end());
        // Each IOC saves its settings into a folder of its own, so no test starts from another's.
        bool autosaveGiven = getenv("AUTOSAVE_DIR") != nullptr;
        for (const std::string &s : opts.setEnv)
            autosaveGiven = autosaveGiven || s.compare(0, 13, "AUTOSAVE_DIR=") == 0;
        if (!autosaveGiven) {
            char tmpl[] = "/tmp/gemloAutosave.XXXXXX";
            if (mkdtemp(tmpl)) {
                autosaveDir_ = tmpl;
                env.push_back("AUTOSAVE_DIR=" + autosaveDir_);
            }
        }
        std::vector<char *> envp;
        for (std::string &e : env)
            envp.push_back(&e[0]);
        envp.push_back(nullptr);
        std::string app = GEMLO_APP_PATH, script = opts.script, cwd = opts.cwd;
        char *argv[] = {&app[0], &script[0], nullptr};

        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            dup2(out[1], STDERR_FILENO);
            if (!cwd.empty() && chdir(cwd.c_str()) != 0)
                _exit(126);
            execve(argv[0], argv, envp.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        if (pid_ < 0) {
            ADD_FAILURE() << "fork: " << strerror(errno);
            close(in[1]);
            close(out[0]);
            return;
        }
        stdin_ = in[1];
        stdout_ = out[0];
        reader_ = std::thread([this] { readOutput(); });
    }

    ~IocProcess()
    {
        finish(10);
        if (!autosaveDir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(autosaveDir_, ec);
        }
    }
    IocProcess(const IocProcess &) = delete;
    IocProcess &operator=(const IocProcess &) = delete;

    std::string output()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return output_;
    }

    // Waits until text appears at or after position from; false when the time is up or the IOC
    // ended without printing it.
    bool waitFor(const std::string &text, double seconds, size_t from = 0)
    {
        std::unique_lock<std::mutex> guard(mutex_);
        return changed_.wait_for(guard, std::chrono::duration<double>(seconds), [&] {
            return output_.find(text, from) != std::string::npos || ended_;
        }) && output_.find(text, from) != std::string::npos;
    }

    // Runs one command and returns what it printed, without the echo of the command itself. A
    // second command that prints a known line marks the end of the answer.
    std::string run(const std::string &command, double seconds = 30)
    {
        std::string mark = "gemloTestMark" + std::to_string(++marks_);
        size_t from;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            from = output_.size();
        }
        send(command + "\nepicsEnvShow " + mark + "\n");
        std::string done = mark + " is not an environment variable.";
        if (!waitFor(done, seconds, from)) {
            ADD_FAILURE() << "no answer to \"" << command << "\" within " << seconds << " s; output:\n"
                          << output();
            return "";
        }
        std::string all = output();
        std::string answer = all.substr(from, all.find("epicsEnvShow " + mark, from) - from);
        if (answer.compare(0, command.size() + 1, command + "\n") == 0)
            answer.erase(0, command.size() + 1);
        return answer;
    }

    // Repeats command until its answer contains expected or the time is up; the last answer.
    std::string runUntil(const std::string &command, const std::string &expected, double seconds)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        std::string answer;
        do {
            answer = run(command);
            if (answer.find(expected) != std::string::npos)
                return answer;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } while (std::chrono::steady_clock::now() < deadline);
        return answer;
    }

    // Sends a signal to the IOC (SIGKILL: a crash or a power cut as the disk sees it).
    void sendSignal(int sig)
    {
        if (pid_ > 0)
            ::kill(pid_, sig);
    }

    void send(const std::string &text)
    {
        if (stdin_ < 0)
            return;
        ssize_t n = write(stdin_, text.data(), text.size());
        EXPECT_EQ(n, static_cast<ssize_t>(text.size())) << "writing to the IOC: " << strerror(errno);
    }

    // Ends the input and waits for the IOC to leave; its exit status, or -1 when it had to be
    // killed (or was not running).
    int finish(double seconds = 30)
    {
        if (pid_ <= 0)
            return exitStatus_;
        if (stdin_ >= 0) {
            close(stdin_);
            stdin_ = -1;
        }
        int status = 0;
        pid_t done = 0;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while ((done = waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (done == 0) {
            ADD_FAILURE() << "the IOC did not end within " << seconds << " s; output:\n" << output();
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            exitStatus_ = -1;
        } else {
            exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        pid_ = -1;
        if (reader_.joinable())
            reader_.join();
        if (stdout_ >= 0) {
            close(stdout_);
            stdout_ = -1;
        }
        return exitStatus_;
    }

private:
    void readOutput()
    {
        char buf[4096];
        for (;;) {
            ssize_t n = read(stdout_, buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            std::lock_guard<std::mutex> guard(mutex_);
            if (n <= 0) {
                ended_ = true;
                changed_.notify_all();
                return;
            }
            output_.append(buf, static_cast<size_t>(n));
            changed_.notify_all();
        }
    }

    pid_t pid_ = -1;
    std::string autosaveDir_;
    int stdin_ = -1, stdout_ = -1;
    int exitStatus_ = -1;
    int marks_ = 0;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string output_;
    bool ended_ = false;
};

// true when text has a line that is exactly line.
inline bool hasLine(const std::string &text, const std::string &line)
{
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (l == line)
            return true;
    return false;
}

const char *const initDone = "iocRun: All initialization complete";

// Ten images in Multiple mode from an IOC that has counted none yet, each write checked by its
// echo: Acquire is back at Done within seconds and ten were counted. A fatal failure returns
// early; callers wrap the call in ASSERT_NO_FATAL_FAILURE.
inline void acquireTenImages(IocProcess &ioc, const std::string &cam, double seconds)
{
    EXPECT_TRUE(hasLine(ioc.run("dbpf " + cam + "ImageMode Multiple"), "DBF_ENUM: \"Multiple\""));
    EXPECT_TRUE(hasLine(ioc.run("dbpf " + cam + "NumImages 10"), "DBF_LONG: 10"));
    // Frames far apart: a frame already on its way when the tenth ends the acquisition would
    // be delivered and counted too.
    EXPECT_TRUE(hasLine(ioc.run("dbpf " + cam + "AcquirePeriod 0.25"), "DBF_DOUBLE: 0.25"));
    EXPECT_TRUE(hasLine(ioc.run("dbgf " + cam + "ArrayCounter_RBV"), "DBF_LONG: 0"));
    EXPECT_TRUE(hasLine(ioc.run("dbpf " + cam + "Acquire 1"), "DBF_ENUM: \"Acquire\""));
    std::string acquire = ioc.runUntil("dbgf " + cam + "Acquire", "DBF_ENUM: \"Done\"", seconds);
    ASSERT_TRUE(hasLine(acquire, "DBF_ENUM: \"Done\"")) << ioc.output();
    EXPECT_TRUE(hasLine(ioc.run("dbgf " + cam + "ArrayCounter_RBV"), "DBF_LONG: 10")) << ioc.output();
}

} // namespace gemlo_ioc_test
