// The IOC application as an operator runs it: a start-up script, then commands on standard input,
// all output in order on one stream, and the end through the exit handlers.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Starts the real application as a child process with the probe library preloaded, gives it a
// script and console text, and checks what it printed and how it ended. A test writes its script
// into the fixture's temporary directory and passes the path to runApp, which returns an AppRun
// once the child has been waited for. expectInOrder then looks for the wanted lines in the
// collected output and tolerates others between them. The console text is written whole before any
// output is read, so it has to stay small.
extern char **environ;

namespace {

struct AppRun {
    std::string output;   // stdout and stderr together, as a log would have them
    // Stays -1 when the child did not start or was ended by a signal; a real exit gives 0 to 255.
    int exitStatus = -1;
};

// Runs gemloApp with args, feeding input on its standard input: a pipe, or with onTerminal a
// pseudo-terminal as an operator's console. Waits up to a minute for it to end and kills it if it
// does not.
AppRun runApp(const std::vector<std::string> &args, const std::string &input,
              bool onTerminal = false)
{
    AppRun run;
    // Writing to a child that has already ended would otherwise kill the test process. With the
    // signal ignored, write fails with EPIPE, which is handled below. The setting holds for the
    // whole process and is inherited by the child.
    signal(SIGPIPE, SIG_IGN);
    // Index 0 is the end that is read and 1 the end that is written. For a terminal, in[1] is the
    // master and in[0] the slave, so later code can treat both kinds of input alike.
    int in[2], out[2];
    if (onTerminal) {
        in[1] = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        // The slave can be opened only after grantpt and unlockpt; a failure of any step leaves
        // slave null and errno set for the message.
        const char *slave = in[1] >= 0 && grantpt(in[1]) == 0 && unlockpt(in[1]) == 0
                                ? ptsname(in[1]) : nullptr;
        in[0] = slave ? open(slave, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
        if (in[0] < 0) {
            ADD_FAILURE() << "pseudo-terminal: " << strerror(errno);
            return run;
        }
    } else if (pipe2(in, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return run;
    }
    if (pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The dup2 copies lose the close-on-exec flag while the originals keep it, so the child gets
    // just descriptors 0, 1 and 2 from here. If it inherited in[1] as well, it would hold its own
    // input pipe open and never see the end of input.
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);

    std::vector<std::string> env;
    // The preloaded probe comes ahead of the AddressSanitizer runtime, whose link order check
    // would otherwise stop a sanitized build at start.
    std::string asan = "ASAN_OPTIONS=verify_asan_link_order=0";
    for (char **e = environ; *e; e++) {
        if (strncmp(*e, "LD_PRELOAD=", 11) == 0)
            continue;
        if (strncmp(*e, "ASAN_OPTIONS=", 13) == 0) {
            // Options already set are kept: "ASAN_OPTIONS=detect_leaks=0" becomes
            // "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0".
            asan = std::string(*e) + ":verify_asan_link_order=0";
            continue;
        }
        env.push_back(*e);
    }
    env.push_back(asan);
    env.push_back(std::string("LD_PRELOAD=") + GEMLO_EXIT_PROBE_PATH);
    // These pointers refer to the strings in env, so they are taken only once env is complete; a
    // later push_back could move the strings.
    std::vector<char *> envp;
    for (std::string &e : env)
        envp.push_back(&e[0]);
    envp.push_back(nullptr);

    std::vector<std::string> argStore{GEMLO_APP_PATH};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &a : argStore)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);

    pid_t pid = -1;
    // posix_spawn returns the error number itself, so the message below uses status and not errno.
    int status = posix_spawn(&pid, GEMLO_APP_PATH, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its copy of out[1], or the read loop would never see end of file after
    // the child ends.
    close(in[0]);
    close(out[1]);
    if (status != 0) {
        ADD_FAILURE() << "posix_spawn " << GEMLO_APP_PATH << ": " << strerror(status);
        close(in[1]);
        close(out[0]);
        return run;
    }

    // The input is far smaller than a pipe's or terminal's buffer, so this does not wait for the
    // reader. A terminal stays open until the end: closing it would hang the console up.
    // EPIPE: the application has already ended without reading, which a failed start may do.
    ssize_t written = write(in[1], input.data(), input.size());
    if (!(written < 0 && errno == EPIPE)) {
        EXPECT_EQ(written, static_cast<ssize_t>(input.size())) << strerror(errno);
    }
    // Closing the pipe is what gives the shell its end of input.
    if (!onTerminal)
        close(in[1]);

    struct timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    bool timedOut = false;
    for (;;) {
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec - start.tv_sec > 60) {
            timedOut = true;
            break;
        }
        struct pollfd pfd = {out[0], POLLIN, 0};
        // Waking at least once a second lets the time limit be checked even when the child prints
        // nothing.
        int ready = poll(&pfd, 1, 1000);
        if (ready < 0 && errno != EINTR)
            break;
        if (ready <= 0)
            continue;
        char buf[4096];
        ssize_t n = read(out[0], buf, sizeof buf);
        // Zero means that the last write end of the output was closed, normally because the child
        // ended.
        if (n <= 0)
            break;
        run.output.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    if (timedOut) {
        // The kill must come before waitpid, which would otherwise block on a child that hangs.
        kill(pid, SIGKILL);
        ADD_FAILURE() << "gemloApp did not end; output so far:\n" << run.output;
    }
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    if (onTerminal)
        close(in[1]);
    if (WIFEXITED(wstatus))
        run.exitStatus = WEXITSTATUS(wstatus);
    return run;
}

// A final newline adds no empty entry: "a\nb\n" gives two lines, so back() is the last line
// printed.
std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> result;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        result.push_back(line);
    return result;
}

// Each of expected appears in output, in this order (the driver library may add lines of its own).
void expectInOrder(const std::string &output, const std::vector<std::string> &expected)
{
    std::vector<std::string> got = lines(output);
    // Moves only forward and steps past each match, so a line expected twice must appear twice, as
    // "iocInit" does below.
    size_t at = 0;
    for (const std::string &want : expected) {
        while (at < got.size() && got[at] != want)
            at++;
        ASSERT_LT(at, got.size()) << "missing, or out of order: \"" << want << "\" in\n" << output;
        at++;
    }
}

class GemloApp : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/gemloAppXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        script = dir + "/st.cmd";
    }
    void TearDown() override
    {
        // rmdir removes only an empty directory, so the script goes first. A test that wrote no
        // script just makes unlink fail, which is ignored.
        unlink(script.c_str());
        rmdir(dir.c_str());
    }
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the application starts.
    void writeScript(const std::string &text) { std::ofstream(script) << text; }
    std::string dir, script;
};

TEST_F(GemloApp, ScriptThenConsoleThenExit)
{
    writeScript("# gemloApp start-up\n"
                "epicsEnvSet(\"GEMLO_APP_VAR\", \"from script\")\n"
                "gemloExitProbe first\n"
                "noSuchCommand\n"
                "iocInit\n");
    AppRun run = runApp({script}, "gemloExitProbe second\n"
                               "epicsEnvShow GEMLO_APP_VAR\n"
                               "iocInit\n"
                               "exit\n"
                               "epicsEnvShow GEMLO_NOT_REACHED\n");
    EXPECT_EQ(run.exitStatus, 0);
    // Both sources of commands are echoed here, as the console is a pipe. Exit handlers run in
    // reverse order of registration, so "second" comes before "first".
    expectInOrder(run.output, {
                                  "# gemloApp start-up",
                                  "epicsEnvSet(\"GEMLO_APP_VAR\", \"from script\")",
                                  "gemloExitProbe first",
                                  "noSuchCommand",
                                  "Command noSuchCommand not found.",
                                  "iocInit",
                                  "iocRun: All initialization complete",
                                  "gemloExitProbe second",
                                  "epicsEnvShow GEMLO_APP_VAR",
                                  "GEMLO_APP_VAR=from script",
                                  "iocInit",
                                  "iocInit: IOC can only be initialized once",
                                  "exit",
                                  "exit handler second",
                                  "exit handler first",
                              });
    EXPECT_EQ(run.output.find("Command gemloExitProbe not found"), std::string::npos)
        << "the probe's registrar was called";
    EXPECT_EQ(run.output.find("GEMLO_NOT_REACHED"), std::string::npos) << run.output;
    std::vector<std::string> all = lines(run.output);
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all.back(), "exit handler first") << "the handlers are the last thing printed";
}

TEST_F(GemloApp, EndOfInputAlsoLeavesThroughExitHandlers)
{
    writeScript("gemloExitProbe fromScript\n");
    // There is no "exit" in the input; the closed pipe alone has to end the shell.
    AppRun run = runApp({script}, "gemloExitProbe fromConsole\n");
    EXPECT_EQ(run.exitStatus, 0);
    expectInOrder(run.output, {"gemloExitProbe fromScript", "gemloExitProbe fromConsole",
                               "exit handler fromConsole", "exit handler fromScript"});
}

// At a terminal the shell prompts and does not echo what the operator typed.
TEST_F(GemloApp, ConsoleOnTerminalPrompts)
{
    writeScript("epicsEnvSet GEMLO_TTY_VAR typed\n");
    AppRun run = runApp({script}, "epicsEnvShow GEMLO_TTY_VAR\nexit\n", true);
    EXPECT_EQ(run.exitStatus, 0);
    // The whole output is compared, with one prompt for each typed line. The terminal driver's own
    // echo goes to the master side, which runApp does not read, so only echoing by the shell
    // itself could show up here.
    EXPECT_EQ(run.output, "epicsEnvSet GEMLO_TTY_VAR typed\n"
                          "epics> GEMLO_TTY_VAR=typed\n"
                          "epics> ")
        << "script echoed, console prompted and not echoed";
}

TEST_F(GemloApp, UnreadableScriptEndsWithError)
{
    std::string missing = dir + "/missing.cmd";
    AppRun run = runApp({missing}, "gemloExitProbe never\n");
    EXPECT_NE(run.exitStatus, 0);
    EXPECT_NE(run.exitStatus, -1) << "ended by exit, not by a signal";
    expectInOrder(run.output, {"Can't open " + missing + ": No such file or directory"});
    // Either an echo of the console line or its exit handler would print this tag.
    EXPECT_EQ(run.output.find("never"), std::string::npos) << "standard input was not read";
}

} // namespace
