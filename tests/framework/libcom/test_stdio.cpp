// Console output: one piece per call, flushed at once, never interleaved between threads.
#include "epicsStdio.h"
#include "epicsString.h"

#include "ConsoleCapture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using gemlo_test::ConsoleCapture;

TEST(EpicsStdio, HookReceivesWholePieces)
{
    // Declared outside the block so that the pieces outlive the capture, which must end before the
    // second part starts.
    std::vector<std::string> pieces;
    std::string longText(5000, 'x');
    {
        ConsoleCapture capture;
        // The return value counts the characters written, newline included: "gemloCamera: tick
        // 42\n" has 21.
        EXPECT_EQ(epicsStdoutPrintf("gemloCamera: %s %d\n", "tick", 42), 21);
        // 5000 characters and two brackets must arrive as a single piece, neither cut nor split at
        // some buffer size.
        EXPECT_EQ(epicsStdoutPrintf("<%s>", longText.c_str()), 5002);
        // Puts takes its text literally, so the %d passes through unformatted, and no newline is
        // added.
        EXPECT_EQ(epicsStdoutPuts("as it stands %d"), 15);
        pieces = capture.pieces();
    }
    {
        ConsoleCapture after;
        // Removes the hook while the capture is still alive, so the next text goes to stdout and
        // the capture stays empty.
        epicsStdoutSetHook(nullptr, nullptr);
        epicsStdoutPrintf("after the hook\n");
        EXPECT_TRUE(after.pieces().empty()) << "no hook, nothing passed on";
    }

    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0], "gemloCamera: tick 42\n");
    EXPECT_EQ(pieces[1], "<" + longText + ">");
    EXPECT_EQ(pieces[2], "as it stands %d");
}

TEST(EpicsStdio, ThreadsNeverInterleave)
{
    ConsoleCapture capture;
    constexpr int threads = 4, lines = 500;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; t++)
        writers.emplace_back([t] {
            for (int i = 0; i < lines; i++)
                epicsStdoutPrintf("writer %d line %d of a message long enough to matter\n", t, i);
        });
    for (std::thread &w : writers)
        w.join();

    const std::vector<std::string> pieces = capture.pieces();
    ASSERT_EQ(pieces.size(), static_cast<size_t>(threads * lines));
    // Holds the line number expected next from each writer. Writers may take turns in any order,
    // but the numbers of one writer must rise by one from 0.
    std::vector<int> next(threads, 0);
    for (const std::string &piece : pieces) {
        int t = -1, i = -1;
        ASSERT_EQ(sscanf(piece.c_str(), "writer %d line %d", &t, &i), 2) << piece;
        ASSERT_TRUE(t >= 0 && t < threads);
        EXPECT_EQ(i, next[t]++) << "each writer's lines in order";
        // sscanf reads just the start of a piece. Comparing the whole text also catches a tail
        // that was cut or mixed with another writer's.
        EXPECT_EQ(piece, "writer " + std::to_string(t) + " line " + std::to_string(i) +
                             " of a message long enough to matter\n");
    }
}

// Without a hook, text is on the file when the call returns, after what stdio had buffered.
TEST(EpicsStdio, StdoutIsFlushedInOrder)
{
    char path[] = "/tmp/gemloStdioXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Sends out what earlier tests left in the buffer before the descriptor changes, or it would
    // land in the file and spoil the comparison.
    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(dup2(fd, STDOUT_FILENO), STDOUT_FILENO);

    printf("buffered ");   // stays in stdio's buffer until someone flushes
    epicsStdoutPrintf("then %s\n", "ours");
    std::string onFile(64, '\0');
    // Read before the fflush below, so the file holds just what epicsStdoutPrintf itself pushed
    // out. The duplicated descriptors share one file offset, now at the end of the text, and pread
    // reads from 0 without using it.
    ssize_t n = pread(fd, &onFile[0], onFile.size(), 0);

    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(fd);
    unlink(path);
    // Checked only after stdout is restored, because a failed ASSERT leaves the test at once and
    // would skip the restoring.
    ASSERT_GE(n, 0);
    onFile.resize(static_cast<size_t>(n));
    EXPECT_EQ(onFile, "buffered then ours\n");
}

TEST(EpicsString, StrDupCopies)
{
    const char original[] = "Fake_1";
    char *copy = epicsStrDup(original);
    ASSERT_NE(copy, nullptr);
    // A new allocation is required, not the same pointer, since the caller frees the copy. An
    // empty string gets one too.
    EXPECT_NE(copy, original);
    EXPECT_STREQ(copy, original);
    free(copy);
    char *empty = epicsStrDup("");
    EXPECT_STREQ(empty, "");
    free(empty);
}

} // namespace
