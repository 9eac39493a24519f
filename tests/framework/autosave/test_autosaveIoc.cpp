// Save and restore in a running IOC (gemloApp on soft records, driven through its console):
// boot restore of every kind of field in both passes, the faults a .sav can hold, the save task's
// files after a change, a clean exit and a kill, and the faults of the save folder.
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "IocProcess.h"
#include "fileTestSupport.h"

using gemlo_ioc_test::IocOptions;
using gemlo_ioc_test::IocProcess;

namespace {

const char *const database = R"(
record(ao, "T:ao") { field(VAL, "1.5") field(PREC, "3") }
record(ao, "T:ao2") { field(VAL, "1.5") }
record(longout, "T:lo") { field(VAL, "7") }
record(longout, "T:lo2") { field(VAL, "7") }
record(mbbo, "T:mb") { field(ZRST, "Zero") field(ONST, "One") field(TWST, "Two") }
record(mbbo, "T:mb2") { field(ZRST, "Zero") field(ONST, "One") }
record(stringout, "T:so") { field(VAL, "start") }
record(stringout, "T:so2") { field(VAL, "start") }
record(waveform, "T:wf") { field(FTVL, "DOUBLE") field(NELM, "4") }
record(waveform, "T:ls") { field(FTVL, "CHAR") field(NELM, "300") }
record(bo, "T:bo") { field(ZNAM, "Off") field(ONAM, "On") }
record(calcout, "T:co") { field(CALC, "A") }
record(longout, "T:target") { }
)";

const char *const header = "# autosave R5.3\tAutomatically generated - DO NOT MODIFY - 270102-101500\n";

std::string readText(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int countOf(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

/* A folder with the database, a request file and a start-up script; the IOC runs in it. */
class AutosaveIoc : public ::testing::Test {
protected:
    void SetUp() override
    {
        filetest::writeText(dir.file("t.db"), database);
        filetest::writeText(dir.file("t.req"),
                            "T:ao\nT:lo\nT:mb\nT:so\nT:wf\nT:ls.VAL$\nT:bo.ZNAM\nT:co.CALC\nT:co.OUT\n");
        mkdir(saves().c_str(), 0755);
    }

    std::string saves() const { return dir.file("autosave"); }
    std::string sav() const { return saves() + "/t.sav"; }

    /* st.cmd: status records, restore of t.sav in both passes, a monitor set after iocInit. */
    std::string script(const std::string &savePath, const std::string &extra = "")
    {
        std::string s = "dbLoadRecords(\"t.db\")\n"
                        "dbLoadRecords(\"" GEMLO_SOURCE_ROOT "/framework/autosave/Db/save_restoreStatus.db\", \"P=T:\")\n"
                        "set_requestfile_path(\"./\")\n"
                        "set_savefile_path(\"" + savePath + "\")\n"
                        "set_pass0_restoreFile(\"t.sav\")\n"
                        "set_pass1_restoreFile(\"t.sav\")\n"
                        "save_restoreSet_status_prefix(\"T:\")\n" + extra +
                        "iocInit\n"
                        "create_monitor_set(\"t.req\", 4)\n";
        filetest::writeText(dir.file("st.cmd"), s);
        return dir.file("st.cmd");
    }

    IocOptions options(const std::string &savePath, const std::string &extra = "")
    {
        IocOptions o;
        o.script = script(savePath, extra);
        o.cwd = dir.path();
        return o;
    }

    /* The value part of "dbgf NAME". */
    static std::string field(IocProcess &ioc, const std::string &name)
    {
        std::string a = ioc.run("dbgf " + name);
        size_t colon = a.find(": ");
        std::string v = colon == std::string::npos ? a : a.substr(colon + 2);
        while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
        return v;
    }

    /* Waits until the save file holds line (the task writes about a period after a change). */
    bool savedLine(const std::string &line, double seconds = 60)
    {
        for (int i = 0; i < seconds * 10; i++) {
            std::string text = readText(sav());
            if (text.find("\n" + line + "\n") != std::string::npos && text.find("<END>\n") != std::string::npos)
                return true;
            usleep(100000);
        }
        return false;
    }

    filetest::TempDir dir;
};

// Every kind of field comes back from a .sav at boot, in the pass that may set it.
TEST_F(AutosaveIoc, BootRestoreSetsEveryKindOfField)
{
    filetest::writeText(sav(), std::string(header) +
        "T:ao 2.25\n"
        "T:lo 0x10\n"
        "T:mb 2\n"
        "T:so text with  blanks \n"
        "T:wf @array@ { \"1.5\" \"-2\" \"3e3\" \"4\" \"5\" }\n"
        "T:ls.VAL$ a long string of more than forty characters, \\\"quoted\\\" and escaped\\n\n"
        "T:bo.ZNAM Aus\n"
        "T:co.CALC A+1\n"
        "T:co.OUT T:target PP\n"
        "<END>\n");
    IocProcess ioc(options(saves()));
    ASSERT_TRUE(ioc.waitFor("iocRun: All initialization complete", 60)) << ioc.output();
    struct Expect { const char *pv, *value; };
    const Expect expected[] = {
        {"T:ao", "2.25"},
        {"T:lo", "16"},
        {"T:mb", "\"Two\""},
        {"T:so", "\"text with  blanks \""},
        {"T:wf", "1.5 -2 3000 4"},  // clipped at NELM
        {"T:wf.NORD", "4"},
        {"T:bo.ZNAM", "\"Aus\""},
        {"T:co.CALC", "\"A+1\""},
        {"T:co.OUT", "\"T:target PP NMS\""},
        {"T:ao.UDF", "0"},
    };
    for (const Expect &e : expected) EXPECT_EQ(field(ioc, e.pv), e.value) << e.pv;
    const std::string longText = "a long string of more than forty characters, \"quoted\" and escaped\n";
    EXPECT_EQ(field(ioc, "T:ls.NORD"), std::to_string(longText.size() + 1));
    EXPECT_NE(ioc.run("dbgf T:ls").find("97 32 108 111 110 103"), std::string::npos) << ioc.run("dbgf T:ls");
    // The link restored in pass 0 is live: processing writes through it.
    ioc.run("dbpf T:co.A 41");
    ioc.run("dbpf T:co.PROC 1");
    EXPECT_EQ(field(ioc, "T:target"), "42");
    // The save task writes the status records once it runs.
    EXPECT_NE(ioc.runUntil("dbgf T:SR_rebootStatus", "Ok", 30).find("\"Ok\""), std::string::npos);
    std::string out = ioc.output();
    EXPECT_EQ(out.find("save_restore: "), std::string::npos) << "a clean restore says nothing:\n" << out;
}

// Each bad line of a .sav is named once, on a line of its own; every other line is restored.
TEST_F(AutosaveIoc, BadLinesAreNamedOnceAndTheRestIsRestored)
{
    struct Bad { const char *line, *named; };
    const Bad bad[] = {
        {"T:nothere 5", "dbFindRecord for 'T:nothere' failed"},
        {"T:ao.NOSUCH 5", "did not find field 'T:ao.NOSUCH'"},
        {"T:lo2 1.5", "restore of '1.5' for 'T:lo2' failed: not an integer"},
        {"T:ao2 fast", "restore of 'fast' for 'T:ao2' failed: not a number"},
        {"T:mb2 Three", "restore of 'Three' for 'T:mb2' failed: not a state of the record nor a number"},
        {"T:so2 a string of forty or more characters, too long", "for 'T:so2' failed: string of"},
        {"T:ao.SCAN 99", "restore of '99' for 'T:ao.SCAN' failed: menu index"},
        {"T:ao.DTYP 0", "restore of '0' for 'T:ao.DTYP' failed: device support"},
        {"T:so.DESC $(UNSET)", "T:so.DESC Has unexpanded macro"},
        {"T:wfmissing @array@ { \"1\" \"2\" }", "dbFindRecord for 'T:wfmissing' failed"},
    };
    std::string text = header;
    for (const Bad &b : bad) text += std::string(b.line) + "\n";
    text += "T:ao 3.5\n" + std::string(300, 'x') + " 1\nT:lo 9\nT:bo On\n<END>\n";
    filetest::writeText(sav(), text);
    IocProcess ioc(options(saves()));
    ASSERT_TRUE(ioc.waitFor("iocRun: All initialization complete", 60)) << ioc.output();
    std::string out = ioc.output();
    for (const Bad &b : bad) EXPECT_EQ(countOf(out, b.named), 1) << b.named << "\n" << out;
    EXPECT_EQ(countOf(out, "is too long to be a PV name"), 1) << out;
    EXPECT_EQ(field(ioc, "T:ao"), "3.5");
    EXPECT_EQ(field(ioc, "T:lo"), "9");
    EXPECT_EQ(field(ioc, "T:lo2"), "7") << "a refused value leaves the database's";
    EXPECT_EQ(field(ioc, "T:so2"), "\"start\"");
    EXPECT_EQ(field(ioc, "T:mb2"), "\"Zero\"");
    EXPECT_EQ(field(ioc, "T:bo"), "\"On\"") << "a state's text is taken for its index";
    EXPECT_NE(ioc.runUntil("dbgf T:SR_rebootStatus", "Warning", 30).find("\"Warning\""), std::string::npos);
    EXPECT_NE(field(ioc, "T:SR_rebootStatusStr").find("PV error"), std::string::npos);
}

// A .sav the writer did not finish is never restored: the .savB is, and one line says so.
TEST_F(AutosaveIoc, AnUnfinishedSavFallsBackToTheBackup)
{
    const std::string whole = std::string(header) + "T:ao 4.5\nT:so backup\n<END>\n";
    const std::string cases[] = {
        std::string(header) + "T:ao 9.5\nT:so par",            // cut mid-line
        std::string(header) + "T:ao 9.5\n<END>\ngarbage\n",     // bytes after the end
        "",                                                      // empty
        std::string(header) + "T:ao 9.5\n\x01\x02\xff\xfe",      // garbage, no end
    };
    for (const std::string &broken : cases) {
        filetest::writeText(sav(), broken);
        filetest::writeText(sav() + "B", whole);
        IocProcess ioc(options(saves()));
        ASSERT_TRUE(ioc.waitFor("iocRun: All initialization complete", 60)) << ioc.output();
        EXPECT_EQ(field(ioc, "T:ao"), "4.5");
        EXPECT_EQ(field(ioc, "T:so"), "\"backup\"");
        std::string out = ioc.output();
        EXPECT_EQ(countOf(out, "Restored from '" + sav() + "B' instead."), 1) << out;
        ioc.finish(30);
        for (const auto &entry : std::filesystem::directory_iterator(saves()))
            if (entry.path().filename().string().find("_RBAD_") != std::string::npos)
                std::filesystem::remove(entry.path());
    }
}

// A change is saved about a period later; both a kill -9 after that save and a clean exit
// (which saves what changed since) bring every value back at the next start.
TEST_F(AutosaveIoc, SettingsSurviveAKillAndACleanExit)
{
    {
        IocProcess ioc(options(saves()));
        ASSERT_TRUE(ioc.waitFor("iocRun: All initialization complete", 60)) << ioc.output();
        ioc.run("dbpf T:ao 6.125");
        ioc.run("dbpf T:so \"after a kill\"");
        ioc.run("dbpf T:mb 1");
        ioc.run("dbpf T:wf \"[1,2,3]\"");
        ioc.run("dbpf T:ls \"" + std::string(120, 'L') + "\"");
        ASSERT_TRUE(savedLine("T:ao 6.125")) << readText(sav());
        ASSERT_TRUE(savedLine("T:wf @array@ { \"1\" \"2\" \"3\" }")) << readText(sav());
        ASSERT_TRUE(savedLine("T:ls.VAL$ " + std::string(120, 'L'))) << readText(sav());
        ASSERT_TRUE(savedLine("T:mb 1")) << readText(sav());
        std::string out = ioc.output();
        EXPECT_EQ(out.find("save_restore: can't"), std::string::npos) << out;
        // Then the hard way, as a crash or a power cut would leave the files.
        ioc.sendSignal(SIGKILL);
        ioc.finish(30);
    }
    {
        IocProcess ioc(options(saves()));
        ASSERT_TRUE(ioc.waitFor("iocRun: All initialization complete", 60)) << ioc.output();
        EXPECT_EQ(field(ioc, "T:ao"), "6.125");
        EXPECT_EQ(field(ioc, "T:so"), "\"after a kill\"");
        EXPECT_EQ(field(ioc, "T:mb"), "\"One\"");
        EXPECT_EQ(field(ioc, "T:wf"), "1 2 3");
        // Changed just before a clean exit: saved by the exit, not by the task.
        ioc.run("dbpf T:ao 7.75");
        ioc.run("dbpf T:so \"after an exit\"");
        ioc.send("exit\n");
        EXPECT_EQ(ioc.finish(30), 0);
    }
    EXPECT_NE(readText(sav()).find("\nT:ao 7.75\n"), std::string::npos) << readText(sav());
    IocProcess ioc(options(saves()));
    ASSERT_TRUE(ioc.waitFor("iocRun: All initialization complete", 60)) << ioc.output();
    EXPECT_EQ(field(ioc, "T:ao"), "7.75");
    EXPECT_EQ(field(ioc, "T:so"), "\"after an exit\"");
    EXPECT_EQ(field(ioc, "T:ls.NORD"), "121");
}

// A missing folder: one line when saving starts to fail, the status records say Failure, and
// saving resumes once the folder is there.
TEST_F(AutosaveIoc, AMissingFolderIsSaidOnceAndSavingResumes)
{
    const std::string missing = dir.file("later");
    IocProcess ioc(options(missing, "save_restoreSet_RetrySeconds(1)\n"));
    ASSERT_TRUE(ioc.waitFor("iocRun: All initialization complete", 60)) << ioc.output();
    ioc.run("dbpf T:ao 8.5");
    ASSERT_TRUE(ioc.waitFor("save_restore: can't write '" + missing + "/t.sav'", 60)) << ioc.output();
    EXPECT_EQ(ioc.runUntil("dbgf T:SR_status", "Failure", 30).find("Failure") != std::string::npos, true);
    // The set's own status string follows the overall status on its own update.
    EXPECT_NE(ioc.runUntil("dbgf T:SR_0_StatusStr", "Can't write", 30).find("Can't write"), std::string::npos);
    sleep(3);
    EXPECT_EQ(countOf(ioc.output(), "save_restore: can't write '"), 1) << "one line, not one per retry";
    mkdir(missing.c_str(), 0755);
    ASSERT_TRUE(ioc.waitFor("written again", 60)) << ioc.output();
    EXPECT_NE(readText(missing + "/t.sav").find("\nT:ao 8.5\n"), std::string::npos);
    // The first save into a fresh folder has no .savB to check: a warning, no longer a failure.
    EXPECT_NE(ioc.runUntil("dbgf T:SR_0_StatusStr", ".savB file was bad", 30).find(".savB file was bad"),
              std::string::npos);
}

// A folder that takes no new file but whose files are writable still saves (in place). Root
// writes anywhere, so the IOC runs without the capability that lets it.
TEST_F(AutosaveIoc, AReadOnlyFolderWithWritableFilesStillSaves)
{
    if (geteuid() == 0 && (prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) != 0 ||
                           prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0) != 0))
        GTEST_SKIP() << "cannot drop the capability to write anywhere: " << strerror(errno);
    const std::string old = std::string(header) + "T:ao 1\n<END>\n";
    filetest::writeText(sav(), old);
    filetest::writeText(sav() + "B", old);
    chmod(sav().c_str(), 0666);
    chmod((sav() + "B").c_str(), 0666);
    chmod(saves().c_str(), 0555);
    {
        IocProcess ioc(options(saves()));
        ASSERT_TRUE(ioc.waitFor("iocRun: All initialization complete", 60)) << ioc.output();
        EXPECT_EQ(field(ioc, "T:ao"), "1");
        ioc.run("dbpf T:ao 2.5");
        EXPECT_TRUE(savedLine("T:ao 2.5")) << ioc.output();
        EXPECT_NE(readText(sav() + "B").find("\nT:ao 2.5\n"), std::string::npos);
        // Only the boot backup, a new name, cannot be made.
        EXPECT_EQ(ioc.output().find("save_restore: can't write '"), std::string::npos) << ioc.output();
        EXPECT_EQ(countOf(ioc.output(), "can't write the boot backup"), 1) << ioc.output();
    }
    chmod(saves().c_str(), 0755);
}

// A request file that includes itself, and very long lines in it: the set is made from what
// can be read, each problem said once.
TEST_F(AutosaveIoc, ARequestFileIncludingItselfAndLongLines)
{
    filetest::writeText(dir.file("t.req"), "T:ao\nfile t.req\n" + std::string(500, 'y') + "\nT:lo   " +
                                               std::string(400, ' ') + "trailing\n");
    IocProcess ioc(options(saves()));
    ASSERT_TRUE(ioc.waitFor("iocRun: All initialization complete", 60)) << ioc.output();
    ioc.run("dbpf T:lo 11");
    ASSERT_TRUE(savedLine("T:lo 11")) << readText(sav()) << ioc.output();
    std::string out = ioc.output();
    EXPECT_EQ(countOf(out, "'t.req' includes itself"), 1) << out;
    std::string text = readText(sav());
    EXPECT_NE(text.find("\nT:ao 1.5\n"), std::string::npos) << text;
    EXPECT_NE(text.find("#" + std::string(63, 'y') + " "), std::string::npos) << "a name is cut at 63\n" << text;
}

} // namespace

namespace {

// A full disk: the save fails with one line and the status records say so, the last whole
// file stays and restores, and saving resumes when space returns.
TEST_F(AutosaveIoc, AFullDiskKeepsTheLastFileAndSavingResumes)
{
    filetest::SmallDisk disk(64 << 10);
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    const std::string folder = disk.path() + "autosave";
    mkdir(folder.c_str(), 0755);
    const std::string file = folder + "/t.sav";
    std::string kept;
    {
        IocProcess ioc(options(folder, "save_restoreSet_RetrySeconds(1)\n"));
        ASSERT_TRUE(ioc.waitFor("iocRun: All initialization complete", 60)) << ioc.output();
        ioc.run("dbpf T:ao 1.25");
        for (int i = 0; i < 600 && readText(file).find("\nT:ao 1.25\n") == std::string::npos; i++) usleep(100000);
        kept = readText(file);
        ASSERT_NE(kept.find("\nT:ao 1.25\n"), std::string::npos) << kept;
        // Fill what is left, then a change.
        std::string filler = disk.path() + "filler";
        {
            std::ofstream f(filler, std::ios::binary);
            std::string block(1024, 'x');
            while (f.write(block.data(), static_cast<std::streamsize>(block.size()))) {}
        }
        ioc.run("dbpf T:ls \"" + std::string(150, 'F') + "\"");
        ioc.run("dbpf T:ao 2.5");
        ASSERT_TRUE(ioc.waitFor("save_restore: can't write '" + file + "'", 60)) << ioc.output();
        EXPECT_NE(ioc.runUntil("dbgf T:SR_status", "Failure", 30).find("Failure"), std::string::npos);
        EXPECT_NE(field(ioc, "T:SR_statusStr").find("Can't write .sav file"), std::string::npos);
        EXPECT_EQ(readText(file), kept) << "the last whole file stays";
        sleep(3);
        EXPECT_EQ(countOf(ioc.output(), "save_restore: can't write '"), 1) << ioc.output();
        unlink(filler.c_str());
        ASSERT_TRUE(ioc.waitFor("written again", 60)) << ioc.output();
        EXPECT_NE(readText(file).find("\nT:ao 2.5\n"), std::string::npos);
        EXPECT_EQ(ioc.runUntil("dbgf T:SR_status", "Ok", 30).find("Failure"), std::string::npos);
        ioc.sendSignal(SIGKILL);
    }
    IocProcess ioc(options(folder));
    ASSERT_TRUE(ioc.waitFor("iocRun: All initialization complete", 60)) << ioc.output();
    EXPECT_EQ(field(ioc, "T:ao"), "2.5");
}

} // namespace

namespace {

// Info tags make request files (in the current folder); a manual set saves on manual_save and
// fdbrestore puts a saved file back into the running records, processing them.
TEST_F(AutosaveIoc, InfoTagsManualSaveAndRunTimeRestore)
{
    filetest::writeText(dir.file("t.db"), std::string(database) +
        "record(ao, \"T:tagged\") { info(autosaveFields, \"PREC EGU NOSUCH DESC$\") "
        "info(autosaveFields_pass0, \"VAL\") }\n"
        "record(calc, \"T:sum\") { field(INPA, \"T:lo CP\") field(CALC, \"A*2\") }\n");
    std::string extra = "makeAutosaveFiles()\n";
    IocOptions o = options(saves(), extra);
    // The files are made before iocInit here, the request set afterwards.
    std::string s = readText(o.script);
    s += "create_manual_set(\"info_settings.req\")\n";
    filetest::writeText(o.script, s);
    IocProcess ioc(o);
    ASSERT_TRUE(ioc.waitFor("iocRun: All initialization complete", 60)) << ioc.output();
    EXPECT_EQ(readText(dir.file("info_settings.req")), "T:tagged.PREC\nT:tagged.EGU\nT:tagged.DESC$\n");
    EXPECT_EQ(readText(dir.file("info_positions.req")), "T:tagged.VAL\n");
    EXPECT_EQ(countOf(ioc.output(), "makeAutosaveFileFromDbInfo: T:tagged.NOSUCH not found"), 1) << ioc.output();

    ioc.run("dbpf T:tagged.EGU mm");
    ioc.run("manual_save info_settings.req");
    for (int i = 0; i < 300 && readText(saves() + "/info_settings.sav").find("T:tagged.EGU mm") == std::string::npos; i++)
        usleep(100000);
    EXPECT_NE(readText(saves() + "/info_settings.sav").find("\nT:tagged.EGU mm\n"), std::string::npos);

    // The file a set wrote last comes back from the set's own values, with or without the file.
    std::filesystem::remove(saves() + "/info_settings.sav");
    ioc.run("dbpf T:tagged.EGU cm");
    ioc.run("fdbrestore info_settings.sav");
    EXPECT_NE(ioc.runUntil("dbgf T:tagged.EGU", "\"mm\"", 30).find("\"mm\""), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(saves() + "/info_settings.sav.bu"));

    // At run time a file goes back through the records: T:lo's new value reaches T:sum.
    filetest::writeText(saves() + "/later.sav", std::string(header) + "T:lo 21\nT:so from fdbrestore\nT:mb Two\n<END>\n");
    ioc.run("fdbrestore later.sav");
    // The task restores the lines in order, then copies the file to its .bu.
    for (int i = 0; i < 300 && readText(saves() + "/later.sav.bu").empty(); i++) usleep(100000);
    EXPECT_EQ(readText(saves() + "/later.sav.bu"), readText(saves() + "/later.sav"));
    EXPECT_NE(ioc.runUntil("dbgf T:sum", "42", 30).find("42"), std::string::npos);
    EXPECT_EQ(field(ioc, "T:so"), "\"from fdbrestore\"");
    EXPECT_EQ(field(ioc, "T:mb"), "\"Two\"");
}

} // namespace

namespace {

// A periodic set writes without any change; a triggered set writes at each event of its trigger
// (and once when it connects), not when its own PVs change.
TEST_F(AutosaveIoc, PeriodicAndTriggeredSets)
{
    filetest::writeText(dir.file("p.req"), "T:ao\n");
    filetest::writeText(dir.file("g.req"), "T:lo\n");
    IocOptions o = options(saves());
    filetest::writeText(o.script, readText(o.script) + "create_periodic_set(\"p.req\", 4)\n"
                                                      "create_triggered_set(\"g.req\", \"T:bo\")\n"
                                                      "create_triggered_set(\"g.req\", \"\")\n");
    IocProcess ioc(o);
    ASSERT_TRUE(ioc.waitFor("iocRun: All initialization complete", 60)) << ioc.output();
    EXPECT_TRUE(ioc.waitFor("trigger-channel name is required", 30)) << ioc.output();
    const std::string periodic = saves() + "/p.sav", triggered = saves() + "/g.sav";
    for (int i = 0; i < 600 && readText(periodic).find("\nT:ao 1.5\n") == std::string::npos; i++) usleep(100000);
    EXPECT_NE(readText(periodic).find("\nT:ao 1.5\n"), std::string::npos);
    for (int i = 0; i < 600 && readText(triggered).find("\nT:lo 7\n") == std::string::npos; i++) usleep(100000);
    EXPECT_NE(readText(triggered).find("\nT:lo 7\n"), std::string::npos) << "written when the trigger connected";

    ioc.run("dbpf T:lo 5");
    sleep(3);
    EXPECT_NE(readText(triggered).find("\nT:lo 7\n"), std::string::npos) << "no event of the trigger, no save";
    ioc.run("dbpf T:bo 1");
    for (int i = 0; i < 600 && readText(triggered).find("\nT:lo 5\n") == std::string::npos; i++) usleep(100000);
    EXPECT_NE(readText(triggered).find("\nT:lo 5\n"), std::string::npos);
}

} // namespace

namespace {

// Long strings of 200 characters and more, in a CHAR waveform and in lso and lsi records,
// come back whole after a kill -9.
TEST_F(AutosaveIoc, LongStringsSurviveAKill)
{
    filetest::writeText(dir.file("t.db"), std::string(database) +
        "record(lso, \"T:lso\") { field(SIZV, \"400\") }\n"
        "record(lsi, \"T:lsi\") { field(SIZV, \"400\") }\n"
        // Shows the waveform's characters as a string.
        "record(lsi, \"T:lscopy\") { field(SIZV, \"400\") field(INP, \"T:ls\") }\n");
    filetest::writeText(dir.file("t.req"), "T:ls.VAL$\nT:lso.VAL$\nT:lsi.VAL$\n");
    // The characters as dbgf shows a long string, unquoted; the waveform's through an lsi reading it.
    auto text = [this](IocProcess &ioc, std::string pv) {
        if (pv == "T:ls") {
            ioc.run("dbpf T:lscopy.PROC 1");
            pv = "T:lscopy";
        }
        std::string v = field(ioc, pv + ".VAL$");
        return v.size() >= 2 ? v.substr(1, v.size() - 2) : v;
    };
    struct Case { const char *pv; std::string text; };
    const Case cases[] = {
        {"T:ls", std::string(120, 'w') + " a waveform of characters, blanks and \"quotes\" " + std::string(100, 'W')},
        {"T:lso", "lso: " + std::string(250, 'o') + " with a tab\tand a backslash \\ inside"},
        {"T:lsi", std::string(299, 'i')},
    };
    {
        IocProcess ioc(options(saves()));
        ASSERT_TRUE(ioc.waitFor("iocRun: All initialization complete", 60)) << ioc.output();
        for (const Case &c : cases) {
            std::string quoted;
            for (char ch : c.text) quoted += ch == '"' || ch == '\\' ? std::string("\\") + ch : std::string(1, ch);
            ioc.run(std::string("dbpf ") + c.pv + " \"" + quoted + "\"");
            ASSERT_EQ(text(ioc, c.pv), c.text) << c.pv;
        }
        for (int i = 0; i < 600 && readText(sav()).find(std::string(299, 'i')) == std::string::npos; i++)
            usleep(100000);
        ASSERT_NE(readText(sav()).find("T:lsi.VAL$ " + std::string(299, 'i') + "\n"), std::string::npos)
            << readText(sav());
        ioc.sendSignal(SIGKILL);
        ioc.finish(30);
    }
    IocProcess ioc(options(saves()));
    ASSERT_TRUE(ioc.waitFor("iocRun: All initialization complete", 60)) << ioc.output();
    for (const Case &c : cases) EXPECT_EQ(text(ioc, c.pv), c.text) << c.pv;
    EXPECT_EQ(field(ioc, "T:lso.LEN"), std::to_string(cases[1].text.size() + 1));
    EXPECT_EQ(ioc.output().find("save_restore: "), std::string::npos) << ioc.output();
}

} // namespace

namespace {

/* Waits until the file holds text; false when the time is up. */
bool fileHolds(const std::string &path, const std::string &text, double seconds = 60)
{
    for (int i = 0; i < seconds * 10; i++) {
        if (readText(path).find(text) != std::string::npos) return true;
        usleep(100000);
    }
    return false;
}

// remove_data_set stops a set and frees its status slot; reload_*_set reads its request file
// again; each refusal says why.
TEST_F(AutosaveIoc, RemoveAndReloadSets)
{
    filetest::writeText(dir.file("m.req"), "T:ao\n");
    IocOptions o = options(saves());
    filetest::writeText(o.script, readText(o.script) + "create_manual_set(\"m.req\")\n");
    IocProcess ioc(o);
    ASSERT_TRUE(ioc.waitFor("iocRun: All initialization complete", 60)) << ioc.output();
    ASSERT_NE(ioc.runUntil("dbgf T:SR_0_Name", "\"t\"", 30).find("\"t\""), std::string::npos);

    struct Refused { std::string command, said; };
    const Refused refused[] = {
        {"remove_data_set nothere.req", "remove_data_set: no save set 'nothere.req'"},
        {"set_savefile_name nothere.req x.sav", "set_savefile_name: no save set 'nothere.req'"},
        {"reload_triggered_set m.req \"\"", "reload_triggered_set: trigger-channel name is required"},
        {"reload_manual_set \"\"", "reload_manual_set: a request file name"},
        {"reload_manual_set m.req " + std::string(120, 'M'), "macros under 100"},
    };
    for (const Refused &r : refused) {
        ioc.run(r.command);
        EXPECT_TRUE(ioc.waitFor(r.said, 30)) << r.command << "\n" << ioc.output();
    }

    ioc.run("remove_data_set t.req");
    EXPECT_NE(ioc.runUntil("dbgf T:SR_recentlyStr", "Removed data set 't.sav'", 30).find("Removed"), std::string::npos);
    // Each status record updates on its own: awaited, as the event string was.
    EXPECT_NE(ioc.runUntil("dbgf T:SR_0_Name", "DBF_STRING: \"\"", 30).find("DBF_STRING: \"\""), std::string::npos)
        << "the slot is free";
    ioc.run("dbpf T:lo 31");
    sleep(6);  // more than the removed set's period
    EXPECT_EQ(readText(sav()).find("\nT:lo 31\n"), std::string::npos) << readText(sav());

    // The manual set, made again from its changed request file, saves what that file names now.
    filetest::writeText(dir.file("m.req"), "T:ao\nT:lo\n");
    ioc.run("reload_manual_set m.req");
    EXPECT_NE(ioc.runUntil("dbgf T:SR_recentlyStr", "Reload 'm.sav' Succeeded", 30).find("Succeeded"),
              std::string::npos);
    ioc.run("manual_save m.req");
    EXPECT_TRUE(fileHolds(saves() + "/m.sav", "\nT:lo 31\n")) << readText(saves() + "/m.sav");
    ioc.run("set_savefile_name m.req renamed.sav");
    ioc.run("manual_save m.req");
    EXPECT_TRUE(fileHolds(saves() + "/renamed.sav", "\nT:lo 31\n")) << ioc.output();
    // Slots go to the lowest free: the reloaded set took the removed one's, and a removed set
    // made again takes the next.
    EXPECT_NE(ioc.runUntil("dbgf T:SR_0_Name", "\"m\"", 30).find("\"m\""), std::string::npos);
    ioc.run("create_monitor_set t.req 4");
    EXPECT_NE(ioc.runUntil("dbgf T:SR_1_Name", "\"t\"", 30).find("\"t\""), std::string::npos);
    EXPECT_TRUE(fileHolds(sav(), "\nT:lo 31\n")) << readText(sav());
}

// Sets whose folder and file name come from PVs: written where the PVs say at each save, with
// no .savB or sequence files; a PV reading empty skips the write.
TEST_F(AutosaveIoc, SavePathAndNamePvs)
{
    filetest::writeText(dir.file("t.db"), std::string(database) +
        "record(stringout, \"T:dir\") { field(VAL, \"sub\") }\n"
        "record(stringout, \"T:name\") { field(VAL, \"first.sav\") }\n");
    filetest::writeText(dir.file("pn.req"), "T:ao\n");
    mkdir((saves() + "/sub").c_str(), 0755);
    mkdir(dir.file("abs").c_str(), 0755);
    IocOptions o = options(saves());
    filetest::writeText(o.script, readText(o.script) +
                                      "create_manual_set(\"pn.req\", \"SAVEPATHPV=T:dir,SAVENAMEPV=T:name\")\n");
    IocProcess ioc(o);
    ASSERT_TRUE(ioc.waitFor("iocRun: All initialization complete", 60)) << ioc.output();
    struct Case { std::string dirValue, name, written; };
    const Case cases[] = {
        {"sub", "first.sav", saves() + "/sub/first.sav"},
        {"sub", "second.sav", saves() + "/sub/second.sav"},
        {"", "third.sav", ""},                   // no folder: nothing written
        {"sub", "", ""},                         // no name: nothing written
        {dir.file("abs"), "fourth.sav", dir.file("abs") + "/fourth.sav"},  // absolute
    };
    std::string value = "2.5";
    for (const Case &c : cases) {
        ioc.run("dbpf T:dir \"" + c.dirValue + "\"");
        ioc.run("dbpf T:name \"" + c.name + "\"");
        value += "5";
        ioc.run("dbpf T:ao " + value);
        ioc.run("manual_save pn.req");
        if (!c.written.empty()) {
            EXPECT_TRUE(fileHolds(c.written, "\nT:ao " + value + "\n")) << c.written << "\n" << ioc.output();
            EXPECT_FALSE(std::filesystem::exists(c.written + "B")) << "no backup file";
        } else {
            EXPECT_NE(ioc.runUntil("dbgf T:SR_1_StatusStr", "Ok", 30).find("Ok"), std::string::npos);
        }
    }
    // The skipped writes made no file anywhere.
    EXPECT_FALSE(std::filesystem::exists(saves() + "/third.sav"));
    EXPECT_FALSE(std::filesystem::exists(saves() + "/pn.sav"));
    EXPECT_EQ(readText(saves() + "/sub/second.sav").find("T:ao 2.5555"), std::string::npos);
}

// fdbrestoreX puts back any file of values (no end marker, macros on each line) and verifies
// them; asVerify counts the differences with the live values and writes the live ones.
TEST_F(AutosaveIoc, FdbrestoreXAndAsVerify)
{
    IocProcess ioc(options(saves()));
    ASSERT_TRUE(ioc.waitFor("iocRun: All initialization complete", 60)) << ioc.output();
    filetest::writeText(saves() + "/by_hand.txt", "T:$(R) 23\nT:so $(WORD)\nT:mb Two\n");
    ioc.run("fdbrestoreX by_hand.txt \"R=lo,WORD=handmade\"");
    ASSERT_TRUE(ioc.waitFor("save_restore:defaultCallback:status=0", 30)) << ioc.output();
    EXPECT_EQ(field(ioc, "T:lo"), "23");
    EXPECT_EQ(field(ioc, "T:so"), "\"handmade\"");
    EXPECT_EQ(field(ioc, "T:mb"), "\"Two\"");
    EXPECT_NE(ioc.output().find("by_hand.txt': 0 difference(s), 0 PV(s) not in this IOC"), std::string::npos)
        << ioc.output();
    EXPECT_FALSE(std::filesystem::exists(saves() + "/by_hand.txt.bu"));

    ioc.run("fdbrestoreX missing.txt");
    EXPECT_TRUE(ioc.waitFor("save_restore:defaultCallback:status=-1", 30)) << ioc.output();

    struct Case { const char *name, *text; int differences, notFound; };
    const Case cases[] = {
        {"same.sav", "T:lo 23\nT:ao 1.5\nT:so handmade\nT:mb 2\n<END>\n", 0, 0},
        {"differ.sav", "T:lo 24\nT:ao 1.5000001\nT:so other\n<END>\n", 2, 0},  // 1.5000001 is 1.5 to %.7g
        {"unknown.sav", "T:nothere 1\nT:wf @array@ { \"1\" \"2\" }\n<END>\n", 1, 1},
    };
    for (const Case &c : cases) {
        filetest::writeText(saves() + "/" + c.name, std::string(header) + c.text);
        ioc.run(std::string("asVerify ") + c.name + " 0 live_" + c.name);
        std::string said = std::string(c.name) + "': " + std::to_string(c.differences) + " difference(s), " +
                           std::to_string(c.notFound) + " PV(s) not in this IOC";
        EXPECT_TRUE(ioc.waitFor(said, 30)) << said << "\n" << ioc.output();
        EXPECT_TRUE(fileHolds(saves() + "/live_" + c.name, "<END>\n")) << c.name;
    }
    EXPECT_EQ(countOf(ioc.output(), "asVerify: DIFFERENT 'T:lo': saved '24', now '23'"), 1) << ioc.output();
    std::string live = readText(saves() + "/live_differ.sav");
    EXPECT_NE(live.find("\nT:lo 23\n"), std::string::npos) << live;
    EXPECT_NE(live.find("\nT:so handmade\n"), std::string::npos) << live;
    EXPECT_EQ(live.compare(0, 16, "# autosave R5.3\t"), 0) << live;
}

} // namespace

namespace {

// autosaveBuild: each database loaded adds "file NAME<suffix> macros" to the build file when
// NAME<suffix> is on the request path; a disabled pair adds nothing. The built file then makes
// a set like any other.
TEST_F(AutosaveIoc, AutosaveBuildMakesARequestFileAsDatabasesLoad)
{
    filetest::writeText(dir.file("t_settings.req"), "$(P)lo\n");
    filetest::writeText(dir.file("t_positions.req"), "$(P)ao\n");
    filetest::writeText(dir.file("t2_settings.req"), "T:so\n");
    filetest::writeText(dir.file("t2.template"), "record(ao, \"T:$(N)\") { }\n");
    filetest::writeText(dir.file("plain.db"), "record(ao, \"T:plain\") { }\n");
    filetest::writeText(dir.file("late.db"), "record(ao, \"T:late\") { }\n");
    filetest::writeText(dir.file("t2.substitutions"), "file t2.template { pattern { N } { a } { b } }\n");
    filetest::writeText(dir.file("erased.txt"), "something\n");
    filetest::writeText(dir.file("built.req"), "left from before\n");
    filetest::writeText(dir.file("st.cmd"),
        "set_requestfile_path(\"./\")\n"
        "set_savefile_path(\"" + saves() + "\")\n"
        "autosaveBuild(\"built.req\", \"_settings.req\", 1)\n"
        "autosaveBuild(\"built.req\", \"_positions.req\", 1)\n"
        "dbLoadRecords(\"t.db\", \"P=T:,R=cam1:\")\n"
        "dbLoadRecords(\"plain.db\", \"P=T:\")\n"          // no plain_settings.req: nothing
        "dbLoadTemplate(\"t2.substitutions\")\n"             // one line per set of the template
        "autosaveBuild(\"built.req\", \"*\", 0)\n"
        "dbLoadRecords(\"late.db\")\n"                        // all pairs off: nothing
        "appendToFile(\"built.req\", \"T:bo\")\n"
        "eraseFile(\"erased.txt\")\n"
        "iocInit\n"
        "create_monitor_set(\"built.req\", 4)\n");
    IocOptions o;
    o.script = dir.file("st.cmd");
    o.cwd = dir.path();
    IocProcess ioc(o);
    ASSERT_TRUE(ioc.waitFor("iocRun: All initialization complete", 60)) << ioc.output();
    EXPECT_EQ(readText(dir.file("built.req")),
              "file t_settings.req P=T:,R=cam1:\n"
              "file t_positions.req P=T:,R=cam1:\n"
              "file t2_settings.req N=a\n"
              "file t2_settings.req N=b\n"
              "T:bo\n");
    EXPECT_EQ(readText(dir.file("erased.txt")), "");
    const std::string built = saves() + "/built.sav";
    ioc.run("dbpf T:lo 77");
    for (int i = 0; i < 600 && readText(built).find("\nT:lo 77\n") == std::string::npos; i++) usleep(100000);
    std::string text = readText(built);
    for (const char *line : {"\nT:lo 77\n", "\nT:ao 1.5\n", "\nT:so start\n", "\nT:bo 0\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
}

} // namespace

namespace {

// Each kind of set, reloaded after its request file changed, saves the PVs the file names now,
// by its own method.
TEST_F(AutosaveIoc, EveryKindOfSetReloadsItsRequestFile)
{
    filetest::writeText(dir.file("p.req"), "T:ao\n");
    filetest::writeText(dir.file("g.req"), "T:ao\n");
    IocOptions o = options(saves());
    filetest::writeText(o.script, readText(o.script) + "create_periodic_set(\"p.req\", 4)\n"
                                                      "create_triggered_set(\"g.req\", \"T:bo\")\n");
    IocProcess ioc(o);
    ASSERT_TRUE(ioc.waitFor("iocRun: All initialization complete", 60)) << ioc.output();
    struct Case { const char *req, *reload, *sav; };
    const Case cases[] = {
        {"t.req", "reload_monitor_set t.req 4", "t.sav"},
        {"p.req", "reload_periodic_set p.req 4", "p.sav"},
        {"g.req", "reload_triggered_set g.req T:bo", "g.sav"},
    };
    for (const Case &c : cases) {
        filetest::writeText(dir.file(c.req), "T:ao\nT:target\n");
        ioc.run(c.reload);
    }
    // Only the sets made again know T:target; the first files did not name it.
    ioc.run("dbpf T:target 5");
    ioc.run("dbpf T:bo 1");  // the triggered set's event
    for (const Case &c : cases)
        EXPECT_TRUE(fileHolds(saves() + "/" + c.sav, "\nT:target 5\n")) << c.reload << "\n"
                                                                          << readText(saves() + "/" + c.sav);
}

} // namespace
