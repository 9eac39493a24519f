// The .sav file: its encoding, the test of a whole file, the choice of file at boot, the save
// protocol on a full disk, and a save killed at random moments that never restores wrongly.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "fileTestSupport.h"
#include "saveFile.h"

using namespace autosave;

namespace {

void writeText(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// The result and reason of readFile are dropped; callers compare the text with a whole expected
// file, so a failed read shows as a mismatch there.
std::string readText(const std::string &path)
{
    std::string text, why;
    readFile(path, text, why);
    return text;
}

// The version in this line decides whether an end marker is demanded: the cases below that start
// with it need one, while those with the V1.7 line or no version pass without.
const std::string header = "# autosave R5.3\tAutomatically generated - DO NOT MODIFY - 270102-101500\n";

struct TrustCase {
    const char *what;
    std::string text;
    bool trusted;
};

TEST(SavFile, WholeFilesAreTrustedAndCutOnesAreNot)
{
    // The marker must be followed by a line end, LF or CR LF, and little else: no byte after it
    // fails, and so do three. Empty text is refused even though it names no version that would
    // call for a marker.
    const TrustCase cases[] = {
        {"end marker and newline", header + "a:b 1\n<END>\n", true},
        {"end marker and CR LF", header + "a:b 1\n<END>\r\n", true},
        {"end marker without newline", header + "a:b 1\n<END>", false},
        {"three bytes after the marker", header + "a:b 1\n<END>\n\n\n", false},
        {"cut in the middle", header + "a:b 1\na:c", false},
        {"empty", "", false},
        {"old version, no marker", "# save_restore V1.7\na:b 1\n", true},
        {"no version at all", "# hand made\na:b 1\n", true},
    };
    for (const TrustCase &c : cases) EXPECT_EQ(trustedSavText(c.text), c.trusted) << c.what;
}

TEST(SavFile, EntriesComeBackAsWritten)
{
    std::vector<SavEntry> in(5);
    in[0].name = "13GEM1:cam1:AcquireTime";
    in[0].value = "0.05";
    in[1].name = "13GEM1:cam1:Label";
    // A raw newline would split the entry over two lines of the file, so this value comes back
    // only if writer and parser agree on the escapes.
    in[1].value = "tab\there \"quoted\" back\\slash\nnew line \x01";
    in[2].name = "13GEM1:cam1:Empty";
    in[3].name = "13GEM1:cam1:Gone";
    in[3].fresh = false;
    in[3].value = "Not Connected";
    in[4].name = "13GEM1:ROI1:Profile";
    in[4].array = true;
    in[4].elements = {"1", "2.5", "with \"quote\" and \\"};
    // The count 1 matches the single entry with fresh set to false, and it is the number expected
    // in the "not connected" line below.
    const std::string text = formatSavFile(in, 1, time(nullptr));
    EXPECT_TRUE(trustedSavText(text));
    EXPECT_NE(text.find("\n! 1 channel(s) not connected - or not all gets were successful\n"),
              std::string::npos);
    EXPECT_NE(text.find("\n13GEM1:cam1:Empty \n"), std::string::npos) << "the separator stays";
    // A stale entry is written behind a '#', which makes it a comment to the parser. That is why
    // four of five entries return and the array, in[4], is found at index 3.
    EXPECT_NE(text.find("\n#13GEM1:cam1:Gone Not Connected\n"), std::string::npos);

    SavContents out = parseSavText(text);
    EXPECT_TRUE(out.hadNotSavedLine);
    ASSERT_EQ(out.entries.size(), 4u) << "the stale entry is not restored";
    EXPECT_EQ(out.entries[0].value, "0.05");
    EXPECT_EQ(out.entries[1].value, in[1].value);
    EXPECT_EQ(out.entries[2].value, "");
    EXPECT_TRUE(out.entries[3].array);
    EXPECT_EQ(out.entries[3].elements, in[4].elements);
}

TEST(SavFile, BadLinesAreNamedAndTheRestIsRead)
{
    const std::string longName(90, 'x');
    // Each line tests one rule: the 90 character name is dropped with a problem, the '_' line and
    // the '#' array are dropped silently, and whatever follows <END> is not read. Three entries
    // and one problem remain.
    const std::string text = header + "good:one 1\n" + longName + " 2\n_skipped 3\n" +
                             "#stale:array @array@ { \"1\" \"2\" }\ngood:two @array@ { \"4\" \"5\" }\n" +
                             "good:three  padded \n<END>\nafter:end 9\n";
    SavContents c = parseSavText(text);
    ASSERT_EQ(c.entries.size(), 3u);
    EXPECT_EQ(c.entries[0].name, "good:one");
    EXPECT_EQ(c.entries[1].elements, (std::vector<std::string>{"4", "5"}));
    EXPECT_EQ(c.entries[2].value, " padded ") << "blanks after the one separator belong to the value";
    ASSERT_EQ(c.problems.size(), 1u);
    EXPECT_EQ(c.problems[0], "'" + longName + "' is too long to be a PV name.");

    // The closing brace is missing, so the array is dropped whole rather than restored with the
    // two elements already read; the scalar before it stays.
    SavContents cut = parseSavText(header + "a:b 1\na:arr @array@ { \"1\" \"2\"");
    ASSERT_EQ(cut.entries.size(), 1u) << "an array cut off is not restored";
    ASSERT_EQ(cut.problems.size(), 1u);
    EXPECT_EQ(cut.problems[0], "*** EOF during array-parse for 'a:arr'");
}

// A complete file with one entry, whose value serves as a tag telling which file was chosen or
// left on disk.
std::string savWith(const std::string &value)
{
    SavEntry e;
    e.name = "set:value";
    e.value = value;
    return formatSavFile({e}, 0, time(nullptr));
}

TEST(SavFile, BootTakesTheSavThenItsBackupThenTheNewestSequenceFile)
{
    filetest::TempDir dir;
    const std::string sav = dir.file("auto_settings.sav");
    RestoreChoice none = chooseRestoreFile(sav, 3);
    EXPECT_FALSE(none.found);
    ASSERT_FALSE(none.log.empty());
    EXPECT_NE(none.log.back().find("I give up."), std::string::npos);

    writeText(sav, savWith("1"));
    writeText(sav + "B", savWith("2"));
    RestoreChoice c = chooseRestoreFile(sav, 3);
    EXPECT_EQ(c.path, sav);

    std::string whole = savWith("3");
    // Four bytes less cuts into the end marker, so the file is no longer trusted although its
    // entry is still readable.
    writeText(sav, whole.substr(0, whole.size() - 4)); // a writer that died
    c = chooseRestoreFile(sav, 3);
    EXPECT_EQ(c.path, sav + "B");
    EXPECT_FALSE(c.fromSequence) << "the backup is no warning";
    EXPECT_EQ(parseSavText(c.text).entries.at(0).value, "2");

    // The .sav is still the cut one from above, so with an empty backup both are unusable and the
    // sequence files get their turn.
    writeText(sav + "B", "");
    writeText(sav + "0", savWith("old"));
    writeText(sav + "1", savWith("new"));
    // Access and modification time of the first sequence file are set to 1000 seconds after the
    // epoch. Written back to back, the two files could otherwise be too close in time to tell
    // which is newer.
    struct timespec times[2] = {{1000, 0}, {1000, 0}};
    utimensat(AT_FDCWD, (sav + "0").c_str(), times, 0);
    c = chooseRestoreFile(sav, 3);
    EXPECT_TRUE(c.fromSequence);
    EXPECT_EQ(parseSavText(c.text).entries.at(0).value, "new");
}

TEST(SavFile, AFullDiskKeepsTheLastWholeFileAndSavingResumesWithSpace)
{
    filetest::SmallDisk disk(64 << 10);
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    const std::string sav = disk.path() + "auto_settings.sav";
    const std::string first = savWith("first");
    SaveOutcome o = saveSet(sav, first, true, 0);
    EXPECT_EQ(o.message, ".savB file was bad") << "no .savB before the first save";
    // The first save left a good .savB behind, so the second has nothing to report.
    EXPECT_EQ(saveSet(sav, first, true, 0).message, "Ok");

    // Fill the disk, then a save that does not fit.
    std::string filler = disk.path() + "filler";
    {
        // The inner block closes the filler before the save starts. The loop offers 64 * 4096 =
        // 262144 bytes to a disk of 65536, so it ends when a write fails, not by its count.
        std::ofstream f(filler, std::ios::binary);
        std::string block(4096, 'x');
        for (int i = 0; i < 64 && f; ++i) f << block;
    }
    std::string big = savWith(std::string(16000, 'y'));
    o = saveSet(sav, big, true, 0);
    EXPECT_EQ(o.status, SaveOutcome::Failure);
    EXPECT_EQ(o.message, "Can't write .sav file");
    // The failed save must have touched neither file: both still hold the earlier text, byte for
    // byte.
    EXPECT_EQ(readText(sav), first);
    EXPECT_EQ(readText(sav + "B"), first);
    EXPECT_NE(access((sav + ".tmp").c_str(), F_OK), 0) << "no temporary file is left";

    unlink(filler.c_str());
    o = saveSet(sav, big, true, 0);
    EXPECT_EQ(o.message, "Ok");
    EXPECT_EQ(readText(sav), big);
    EXPECT_EQ(readText(sav + "B"), big);
}

// A writer saving a set of 200 entries 500 times in a row, each save's entries all holding its
// number, killed at a random moment: the file chosen at boot is always whole and one save's.
TEST(SavFile, AKillAtAnyMomentOfManySavesNeverRestoresAPartialFile)
{
    filetest::TempDir dir;
    const std::string sav = dir.file("auto_settings.sav");
    // The fixed seed repeats the same delays in each run; where in a save the kill lands still
    // depends on scheduling.
    std::mt19937 random(20270102);
    // All rounds share one directory, so a later round starts with the files its killed
    // predecessors left, whatever their state.
    for (int round = 0; round < 12; ++round) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (int i = 0; i < 500; ++i) {
                std::vector<SavEntry> entries(200);
                for (size_t k = 0; k < entries.size(); ++k) {
                    entries[k].name = "13GEM1:cam1:Setting" + std::to_string(k);
                    // The number is unique to a save, as i stays below 1000: round 2, save 37
                    // writes 2037 in all 200 entries. A file mixed from two saves would show two
                    // values.
                    entries[k].value = std::to_string(round * 1000 + i);
                }
                saveSet(sav, formatSavFile(entries, 0, time(nullptr)), true, 0);
            }
            // _exit keeps the child from running the parent's test teardown, including the removal
            // of the shared directory.
            _exit(0);
        }
        usleep(std::uniform_int_distribution<int>(0, 150000)(random));
        kill(child, SIGKILL);
        int status = 0;
        // Once the child is reaped nobody writes any more, so the choice below sees a settled
        // state. Until then its pid cannot be reused, so the kill hits no other process even if
        // the child had finished.
        waitpid(child, &status, 0);
        RestoreChoice c = chooseRestoreFile(sav, 3);
        if (!c.found) {
            // Killed before the first save of the first round finished: nothing to restore.
            ASSERT_EQ(round, 0);
            continue;
        }
        SavContents s = parseSavText(c.text);
        ASSERT_EQ(s.entries.size(), 200u) << "round " << round << " restored " << c.path;
        // Any save's number will do, since the kill may land in any of them; what counts is that
        // all entries agree.
        for (const SavEntry &e : s.entries) ASSERT_EQ(e.value, s.entries[0].value);
        EXPECT_TRUE(s.problems.empty());
    }
}

} // namespace
