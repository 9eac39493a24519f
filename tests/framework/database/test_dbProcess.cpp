// The process database on soft records: processing, links and their modifiers, alarms, disable,
// scans, put with completion, the record types' process(), and the database file grammar. Each
// test is a process of its own (iocInit runs once per process), on real threads.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dbAccess.h"
#include "dbBase.h"
#include "dbCaClient.h"
#include "dbChannel.h"
#include "epicsExport.h"
#include "epicsStdio.h"
#include "initHooks.h"
#include "iocsh.h"

namespace {

// Collects what is printed on the console while the object lives. The hook holds the object's
// address, so it must stay where it was built. Keep one alive at a time: the destructor sets the
// hook to null and does not put back an earlier one.
class Capture {
public:
    Capture() { epicsStdoutSetHook(&Capture::hook, this); }
    ~Capture() { epicsStdoutSetHook(nullptr, nullptr); }
    // Returns a copy made under the lock, since IOC threads may still be printing while the test
    // looks at the text.
    std::string text()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return text_;
    }
    // Called between commands so that the next comparison or search sees only what was printed
    // after it.
    void clear()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        text_.clear();
    }

private:
    // The hook is a plain function pointer, so this is static and gets its object back through
    // arg. Output arrives in pieces and is appended, which lets a test compare a whole message
    // however it was split.
    static void hook(void *arg, const char *text)
    {
        Capture *self = static_cast<Capture *>(arg);
        std::lock_guard<std::mutex> guard(self->mutex_);
        self->text_ += text;
    }
    std::mutex mutex_;
    std::string text_;
};

// The process id keeps parallel test processes apart. Within one process the same name overwrites
// the earlier file, so load a file before writing another under its name.
std::string writeDb(const std::string &name, const std::string &text)
{
    std::string path = testing::TempDir() + "proc-" + std::to_string(getpid()) + "-" + name;
    std::ofstream(path) << text;
    return path;
}

// Gives the field as the shell would print it: arrays come as numbers separated by spaces and
// choices as their text. A failed read gives a marker instead of an empty string, so it cannot
// pass for an empty value.
std::string valueOf(const std::string &name)
{
    char buf[512];
    return dbGetValueString(name.c_str(), buf, sizeof buf) == 0 ? buf : "<none>";
}

// A client's put of text, as a server makes it.
dbPutStatus put(const std::string &name, const std::string &value)
{
    // The channel lives for this one put. A name that cannot be opened comes back as dbPutBadArgs
    // and does not fail the test by itself, so a caller that cares must check the result.
    dbChannel *c = dbChannelCreate(name.c_str());
    if (!c)
        return dbPutBadArgs;
    // One string element holds at most MAX_STRING_SIZE - 1 characters and longer text is cut here
    // without notice. Cases that need long text or several array elements go through the shell's
    // dbpf instead.
    char buf[MAX_STRING_SIZE] = "";
    snprintf(buf, sizeof buf, "%s", value.c_str());
    char msg[256];
    dbPutStatus s = dbChannelPut(c, DBR_STRING, buf, 1, msg, sizeof msg);
    dbChannelDelete(c);
    return s;
}

// Polls until the field shows value; the last value seen otherwise. Generous for a loaded machine.
std::string waitFor(const std::string &name, const std::string &value, double seconds = 20)
{
    // The steady clock keeps the limit right even if the system time is changed during the wait.
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::string v;
    // The field is read before the clock is looked at, so there is at least one read and also one
    // after the last sleep. The caller gets the value that was compared last, which makes a
    // timeout show what the field held.
    while ((v = valueOf(name)) != value && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return v;
}

// ---------------------------------------------------------------------------------------------
// Processing, links, alarms: each case loads a database, starts the IOC, then runs its steps:
// 'p' put text as a client, 'e' expect a field's text now, 'w' wait for it (async work).

struct Step {
    // Besides the letters listed above there is 'x', which runs name as a shell command and
    // ignores value. An unlisted letter would be skipped silently by the switch that runs the
    // steps.
    char op;
    // A record name, alone for its VAL or with a field after a dot; for 'x' the complete command
    // line.
    const char *name;
    // Always text, compared character by character. The waveform given "some/path" as CHAR
    // therefore reads as ten numbers: nine character codes and the closing 0. With NELM 5,
    // "toolong" keeps four characters and its 0.
    const char *value;
};
struct ProcessCase {
    // Becomes the test's name, so it must be unique in the table and use only letters, digits and
    // underscores.
    const char *title;
    const char *db;
    // The steps share one running database, so each starts from what the previous ones left. In
    // the rate case COUNT 10 gives (10-0)/0.5 = 20 and stores 10 as the last count; COUNT 25 then
    // gives (25-10)/0.5 = 30, and a further run with no new counts gives 0. Reordering steps
    // changes the expected values.
    std::vector<Step> steps;
};
// GoogleTest prints a parameter with this operator when a case fails; without it the output would
// be the raw bytes of the struct.
std::ostream &operator<<(std::ostream &o, const ProcessCase &c) { return o << c.title; }

// A counter: each processing of CNT adds 1 (ao, closed loop, incremental from ONE).
#define COUNTER                                                                                    \
    "record(ao, ONE) { field(VAL, 1) }\n"                                                         \
    "record(ao, CNT) { field(OMSL, closed_loop) field(DOL, \"ONE NPP\") field(OIF, Incremental) }\n"
// Tn: takes the counter's next value when processed.
#define TAKER(n) "record(longout, " n ") { field(OMSL, closed_loop) field(DOL, \"CNT PP\") }\n"

// Cases that check order let each target take the next count. When the fanout F fires T0, T1 and
// T2 they end at 1, 2 and 3, so any other order shows in the values. In the selection case T2 has
// already taken 1 when M runs with mask 3, whose bits 0 and 1 pick T0 and T1: they get 2 and 3
// while T2 stays at 1. A count that has not moved equally proves that a record was not processed.
const ProcessCase processCases[] = {
    {"AForwardLinkChainProcessesEachPassiveRecordOnce",
     "record(ao, A) { field(FLNK, B) }\n"
     "record(longout, B) { field(OMSL, closed_loop) field(DOL, \"A NPP\") field(FLNK, C) }\n"
     "record(longin, C) { field(INP, \"B NPP\") }\n",
     {{'p', "A", "7.6"}, {'e', "B", "7"}, {'e', "C", "7"}, {'e', "C.UDF", "0"}}},
    {"PPInputProcessesTheSourceNPPReadsItAsItIs",
     COUNTER "record(ai, PP) { field(INP, \"CNT PP\") }\nrecord(ai, NPP) { field(INP, \"CNT NPP\") }\n",
     {{'p', "PP.PROC", "1"}, {'e', "PP", "1"}, {'p', "PP.PROC", "1"}, {'e', "PP", "2"},
      {'p', "NPP.PROC", "1"}, {'e', "NPP", "2"}, {'e', "CNT", "2"}}},
    {"OnlyPpFieldsOfPassiveRecordsProcessOnAPut",
     COUNTER "record(ai, S) { field(SCAN, \"10 second\") field(FLNK, CNT) }\n"
     "record(ai, P) { field(FLNK, CNT) }\n",
     {{'p', "P.DESC", "not pp"}, {'e', "CNT", "0"}, {'p', "P", "1"}, {'e', "CNT", "1"},
      {'p', "S", "1"}, {'e', "CNT", "1"}, {'p', "S.PROC", "0"}, {'e', "CNT", "2"}}},
    {"FanoutFiresItsLinksInOrder",
     COUNTER TAKER("T0") TAKER("T1") TAKER("T2")
     "record(fanout, F) { field(LNK0, T0) field(LNK1, T1) field(LNK2, T2) }\n",
     {{'p', "F.PROC", "1"}, {'e', "T0", "1"}, {'e', "T1", "2"}, {'e', "T2", "3"}}},
    {"FanoutSpecifiedAndMaskSelectTheirLinks",
     COUNTER TAKER("T0") TAKER("T1") TAKER("T2")
     "record(fanout, F) { field(SELM, Specified) field(LNK0, T0) field(LNK1, T1) field(LNK2, T2) }\n"
     "record(fanout, M) { field(SELM, Mask) field(SHFT, 0) field(LNK0, T0) field(LNK1, T1) field(LNK2, T2) }\n",
     {{'p', "F.SELN", "2"}, {'p', "F.PROC", "1"}, {'e', "T2", "1"}, {'e', "T0", "0"},
      {'p', "M.SELN", "3"}, {'p', "M.PROC", "1"}, {'e', "T0", "2"}, {'e', "T1", "3"}, {'e', "T2", "1"}}},
    {"SeqRunsItsGroupsInOrderAfterTheirDelays",
     COUNTER TAKER("T0") TAKER("T1") TAKER("T2")
     "record(seq, S) { field(DLY0, 0.05) field(DOL0, 1) field(LNK0, \"T2.PROC\")\n"
     "                 field(DLY1, 0.05) field(DOL1, 1) field(LNK1, \"T0.PROC\")\n"
     "                 field(DOL2, 1) field(LNK2, \"T1.PROC\") }\n",
     {{'p', "S.PROC", "1"}, {'w', "S.PACT", "0"}, {'w', "T1", "3"}, {'e', "T2", "1"}, {'e', "T0", "2"}}},
    {"SseqWritesTextToStringAndChoiceFieldsAndNumbersElsewhere",
     "record(stringout, PORT) { field(VAL, CAM) }\nrecord(stringout, BACKUP) {}\nrecord(stringout, S4) {}\n"
     "record(bo, EN) { field(ZNAM, Disable) field(ONAM, Enable) }\nrecord(ao, N) {}\nrecord(ao, M) {}\n"
     "record(sseq, S) { field(DOL1, \"PORT NPP\") field(LNK1, \"BACKUP PP\")\n"
     "  field(STR2, Enable) field(LNK2, \"EN PP\") field(DLY3, 0.05) field(DO3, 2.5) field(LNK3, \"N PP\")\n"
     "  field(DO4, 7) field(LNK4, \"S4 PP\") field(STR5, \"1.5\") field(LNK5, \"M PP\") }\n",
     {{'p', "S.PROC", "1"}, {'w', "S.BUSY", "0"}, {'e', "BACKUP", "CAM"}, {'e', "S.STR1", "CAM"},
      {'e', "EN", "Enable"}, {'e', "N", "2.5"}, {'e', "S4", "7"}, {'e', "M", "1.5"}, {'e', "S.PACT", "0"}}},
    {"SseqWaitHoldsTheNextStepUntilThePutCompletes",
     "record(busy, B) {}\nrecord(longout, AFTER) {}\n"
     "record(sseq, W) { field(DO1, 1) field(LNK1, \"B PP\") field(WAIT1, Wait) field(DO2, 5) field(LNK2, \"AFTER PP\") }\n",
     {{'p', "W.PROC", "1"}, {'w', "B", "Busy"}, {'e', "W.BUSY", "1"}, {'e', "AFTER", "0"}, {'p', "B", "Done"},
      {'w', "AFTER", "5"}, {'w', "W.BUSY", "0"}}},
    {"SseqAfterHoldsTheNamedStepOnly",
     "record(busy, B) {}\nrecord(longout, T2) {}\nrecord(longout, T3) {}\n"
     "record(sseq, X) { field(DO1, 1) field(LNK1, \"B PP\") field(WAIT1, After3) field(DO2, 5) field(LNK2, \"T2 PP\")\n"
     "  field(DO3, 6) field(LNK3, \"T3 PP\") }\n",
     {{'p', "X.PROC", "1"}, {'w', "T2", "5"}, {'w', "B", "Busy"}, {'e', "T3", "0"}, {'e', "X.BUSY", "1"},
      {'p', "B", "Done"}, {'w', "T3", "6"}, {'w', "X.BUSY", "0"}}},
    {"SseqAbortEndsTheSequenceWhereItIs",
     "record(busy, B) {}\nrecord(longout, AFTER) { field(FLNK, DONE) }\nrecord(longout, DONE) {}\n"
     "record(sseq, A) { field(DO1, 1) field(LNK1, \"B PP\") field(WAIT1, Wait) field(DO2, 5) field(LNK2, \"AFTER PP\")\n"
     "  field(FLNK, DONE) }\n",
     {{'p', "A.PROC", "1"}, {'w', "B", "Busy"}, {'p', "A.ABORT", "1"}, {'w', "A.BUSY", "0"}, {'w', "A.PACT", "0"},
      {'e', "AFTER", "0"}, {'e', "A.ABORT", "0"}, {'p', "B", "Done"}, {'e', "AFTER", "0"}}},
    {"AsyncSoftChannelThroughADbLinkIsSoftChannel",
     // Through Channel Access it waits for the put's completion: the CA links' tests show it.
     "record(busy, B) {}\nrecord(longout, W) { field(VAL, 4) }\n"
     "record(longout, D) { field(DTYP, \"Async Soft Channel\") field(OUT, \"B PP\") }\n"
     "record(ai, I) { field(DTYP, \"Async Soft Channel\") field(INP, \"W NPP\") }\n",
     {{'p', "D", "1"}, {'e', "D.PACT", "0"}, {'e', "B", "Busy"}, {'p', "I.PROC", "1"}, {'e', "I", "4"}}},
    {"SimulationModeTakesTheValueThroughSiol",
     "record(ao, SRC) { field(VAL, 2.5) }\nrecord(bo, MODE) {}\nrecord(ao, REAL) { field(VAL, 7) }\n"
     "record(ai, A) { field(SIML, \"MODE NPP\") field(SIOL, \"SRC NPP\") field(SIMS, MINOR) field(INP, \"REAL NPP\") }\n"
     "record(longout, O) { field(SIMM, YES) field(SIMS, MAJOR) field(SIOL, \"SINK PP\") field(OUT, \"DEV PP\") }\n"
     "record(longin, SINK) {}\nrecord(longin, DEV) {}\nrecord(longout, RAWSRC) { field(VAL, 1) }\n"
     "record(bi, R) { field(SIMM, RAW) field(SIOL, \"RAWSRC NPP\") field(ZNAM, Off) field(ONAM, On) }\n"
     "record(stringin, S) { field(SIMM, YES) field(SIOL, \"R NPP\") }\n",
     {{'p', "A.PROC", "1"}, {'e', "A", "7"}, {'e', "A.SEVR", "NO_ALARM"}, {'p', "MODE", "1"},
      {'p', "A.PROC", "1"}, {'e', "A", "2.5"}, {'e', "A.STAT", "SIMM"}, {'e', "A.SEVR", "MINOR"},
      {'e', "A.SIMM", "YES"}, {'p', "MODE", "0"}, {'p', "A.PROC", "1"}, {'e', "A", "7"}, {'e', "A.SEVR", "NO_ALARM"},
      {'p', "O", "5"}, {'e', "SINK", "5"}, {'e', "DEV", "0"}, {'e', "O.STAT", "SIMM"},
      {'p', "R.PROC", "1"}, {'e', "R", "On"}, {'e', "R.RVAL", "1"}, {'p', "S.PROC", "1"}, {'e', "S", "On"}}},
    {"SeverityThroughInputLinksByModifier",
     "record(bi, SRC) { field(VAL, 1) field(OSV, MAJOR) field(ONAM, On) }\n"
     "record(ai, MS) { field(INP, \"SRC PP MS\") }\nrecord(ai, MSS) { field(INP, \"SRC PP MSS\") }\n"
     "record(ai, MSI) { field(INP, \"SRC PP MSI\") }\nrecord(ai, NMS) { field(INP, \"SRC PP NMS\") }\n",
     {{'p', "MS.PROC", "1"}, {'e', "MS.SEVR", "MAJOR"}, {'e', "MS.STAT", "LINK"},
      {'p', "MSS.PROC", "1"}, {'e', "MSS.SEVR", "MAJOR"}, {'e', "MSS.STAT", "STATE"},
      {'p', "MSI.PROC", "1"}, {'e', "MSI.SEVR", "NO_ALARM"}, {'p', "NMS.PROC", "1"}, {'e', "NMS.SEVR", "NO_ALARM"}}},
    {"AnOutputLinkPushesTheWritersSeverityIntoTheTarget",
     "record(ao, W) { field(HIHI, 5) field(HHSV, MINOR) field(OUT, \"T PP MS\") }\n"
     "record(longout, T) {}\nrecord(ao, N) { field(HIHI, 5) field(HHSV, MINOR) field(OUT, \"U PP\") }\n"
     "record(longout, U) {}\n",
     {{'p', "W", "9"}, {'e', "W.SEVR", "MINOR"}, {'e', "W.STAT", "HIHI"}, {'e', "T", "9"},
      {'e', "T.SEVR", "MINOR"}, {'e', "T.STAT", "LINK"}, {'p', "N", "9"}, {'e', "U.SEVR", "NO_ALARM"}}},
    {"LimitAlarmsAndHysteresis",
     "record(ai, A) { field(HIHI, 10) field(HIGH, 5) field(LOW, -5) field(LOLO, -10) field(HHSV, MAJOR)\n"
     "                field(HSV, MINOR) field(LSV, MINOR) field(LLSV, MAJOR) field(HYST, 1) }\n",
     {{'p', "A", "0"}, {'e', "A.SEVR", "NO_ALARM"}, {'p', "A", "5"}, {'e', "A.STAT", "HIGH"},
      {'p', "A", "10"}, {'e', "A.STAT", "HIHI"}, {'e', "A.SEVR", "MAJOR"},
      {'p', "A", "9.5"}, {'e', "A.STAT", "HIHI"}, {'p', "A", "8.9"}, {'e', "A.STAT", "HIGH"},
      {'p', "A", "-12"}, {'e', "A.STAT", "LOLO"}, {'p', "A", "0"}, {'e', "A.STAT", "NO_ALARM"}}},
    {"DisabledRecordsSetDisableOnceAndDoNotForwardLink",
     COUNTER "record(ai, D) { field(DISV, 1) field(DISS, MINOR) field(SDIS, \"G NPP\") field(FLNK, CNT) }\n"
     "record(longout, G) {}\n",
     {{'p', "D.PROC", "1"}, {'e', "CNT", "1"}, {'e', "D.STAT", "NO_ALARM"}, {'p', "G", "1"},
      {'p', "D.PROC", "1"}, {'e', "CNT", "1"}, {'e', "D.STAT", "DISABLE"}, {'e', "D.SEVR", "MINOR"},
      {'p', "G", "0"}, {'p', "D.PROC", "1"}, {'e', "CNT", "2"}, {'e', "D.STAT", "NO_ALARM"}}},
    {"DispRefusesClientPutsButNotLinks",
     "record(longout, R) { field(DISP, 1) }\nrecord(longout, W) { field(OUT, \"R PP\") }\n",
     {{'p', "R", "5"}, {'e', "R", "0"}, {'p', "W", "4"}, {'e', "R", "4"}, {'p', "R.DISP", "0"},
      {'p', "R", "5"}, {'e', "R", "5"}}},
    {"RecordsStartUndefinedUnlessAValueIsGiven",
     "record(ai, U) {}\nrecord(ai, V) { field(VAL, 2) }\nrecord(longin, C) { field(INP, 3) }\n",
     {{'e', "U.UDF", "1"}, {'e', "U.SEVR", "INVALID"}, {'e', "U.STAT", "UDF"}, {'e', "V.UDF", "0"},
      {'e', "C", "3"}, {'e', "C.UDF", "0"}}},
    {"UdfGivenInTheFileIsHonoured",
     "record(ai, Z) { field(UDF, \"0\") }\nrecord(longin, Q) { field(UDF, 0) field(INP, \"Z NPP\") }\n"
     "record(waveform, W) { field(UDF, 0) }\n",
     {{'e', "Z.UDF", "0"}, {'e', "Z.SEVR", "NO_ALARM"}, {'e', "Q.SEVR", "NO_ALARM"}, {'e', "W.SEVR", "NO_ALARM"}}},
    {"ArrayValuesFromTheFileAsCharactersOrJsonArrays",
     // VAL before NELM: the array is sized first, whatever the order in the file.
     "record(waveform, P) { field(VAL, \"some/path\") field(FTVL, CHAR) field(NELM, 256) }\n"
     "record(aai, U) { field(FTVL, UCHAR) field(NELM, 5) field(VAL, \"toolong\") }\n"
     "record(aao, E) { field(FTVL, CHAR) field(NELM, 8) field(VAL, \"\") }\n"
     "record(waveform, D) { field(FTVL, DOUBLE) field(NELM, 4) field(VAL, [1, 2.5,\n -3]) }\n"
     "record(aao, L) { field(FTVL, LONG) field(NELM, 8) field(VAL, [0x10,2]) }\n"
     "record(aai, S) { field(FTVL, STRING) field(NELM, 3) field(VAL, [\"a b\", 'c']) }\n"
     "record(waveform, C) { field(FTVL, UCHAR) field(NELM, 4) field(VAL, [72, 105]) }\n"
     "record(waveform, T) { field(FTVL, SHORT) field(NELM, 6) field(VAL, [1, 2, 3, 4, 5, 6, 7]) }\n"
     "record(waveform, I) { field(FTVL, SHORT) field(NELM, 3) field(INP, [4, 5]) }\n",
     {{'e', "P", "115 111 109 101 47 112 97 116 104 0"}, {'e', "P.NORD", "10"}, {'e', "P.UDF", "0"}, {'e', "P.SEVR", "NO_ALARM"},
      {'e', "U", "116 111 111 108 0"}, {'e', "U.NORD", "5"}, {'e', "E.NORD", "1"}, {'e', "E.UDF", "0"},
      {'e', "D", "1 2.5 -3"}, {'e', "D.NORD", "3"}, {'e', "L", "16 2"}, {'e', "S.NORD", "2"},
      {'e', "C", "72 105"}, {'e', "C.NORD", "2"}, {'e', "T.NORD", "6"}, {'e', "I", "4 5"}}},
    {"AConstantInputIsLoadedOnceAndPutsStay",
     "record(longin, C) { field(INP, 3) }\n",
     {{'e', "C", "3"}, {'p', "C", "8"}, {'e', "C", "8"}, {'p', "C.PROC", "1"}, {'e', "C", "8"}}},
    {"CpLinksFollowTheSource",
     "record(longout, SRC) {}\nrecord(longin, F) { field(INP, \"SRC CP\") }\n",
     {{'p', "SRC", "4"}, {'w', "F", "4"}, {'p', "SRC", "9"}, {'w', "F", "9"}}},
    {"PiniYesProcessesAtInit",
     "record(longout, P) { field(PINI, YES) field(VAL, 6) field(OUT, \"T PP\") }\nrecord(longout, T) {}\n",
     {{'e', "T", "6"}}},
    {"PeriodicScanProcesses",
     "record(longin, S) { field(SCAN, \".1 second\") field(INP, \"SRC NPP\") }\nrecord(longout, SRC) {}\n",
     {{'p', "SRC", "3"}, {'w', "S", "3"}}},
    {"EventScanProcessesOnPostEvent",
     "record(longin, E) { field(SCAN, Event) field(EVNT, 5) field(INP, \"SRC NPP\") }\nrecord(longout, SRC) {}\n",
     {{'p', "SRC", "3"}, {'e', "E", "0"}, {'x', "postEvent 5", ""}, {'w', "E", "3"}}},
    {"MbbStatesSeveritiesAndUnknownValues",
     "record(mbbi, M) { field(DTYP, \"Raw Soft Channel\") field(INP, \"R NPP\") field(ZRVL, 1) field(ZRST, One)\n"
     "                  field(ONVL, 5) field(ONST, Five) field(ONSV, MINOR) field(FFVL, 9) field(FFST, Nine)\n"
     "                  field(FFSV, MAJOR) field(UNSV, INVALID) }\nrecord(longout, R) {}\n",
     {{'p', "R", "5"}, {'p', "M.PROC", "1"}, {'e', "M", "Five"}, {'e', "M.SEVR", "MINOR"},
      {'p', "R", "9"}, {'p', "M.PROC", "1"}, {'e', "M", "Nine"}, {'e', "M.SEVR", "MAJOR"},
      {'p', "R", "7"}, {'p', "M.PROC", "1"}, {'e', "M", "65535"}, {'e', "M.SEVR", "INVALID"}}},
    {"MbboDirectBitsAndMbbiDirect",
     "record(mbboDirect, O) { field(OUT, \"I.VAL PP\") }\nrecord(mbbiDirect, I) {}\n",
     {{'p', "O.B3", "1"}, {'e', "O", "8"}, {'e', "I", "8"}, {'e', "I.B3", "1"}, {'p', "O", "5"}, {'e', "O.B3", "0"},
      {'e', "O.B2", "1"}, {'e', "I.B0", "1"}}},
    {"BoHighReturnsToZero",
     "record(bo, B) { field(HIGH, 0.05) field(ZNAM, Off) field(ONAM, On) }\n",
     {{'p', "B", "On"}, {'e', "B", "On"}, {'w', "B", "Off"}}},
    {"AoDriveLimitsRateOfChangeAndInvalidOutput",
     "record(ao, A) { field(DRVH, 10) field(DRVL, -10) field(OROC, 3) field(OUT, \"T PP\") }\n"
     "record(ao, T) {}\n"
     "record(ao, I) { field(IVOA, \"Set output to IVOV\") field(IVOV, 42) field(SDIS, 0) field(DOL, \"Z NPP MS\")\n"
     "                field(OMSL, closed_loop) field(OUT, \"U PP\") }\nrecord(ai, Z) {}\nrecord(ao, U) {}\n",
     {{'p', "A", "50"}, {'e', "A", "10"}, {'e', "A.OVAL", "3"}, {'e', "T", "3"}, {'p', "A.PROC", "1"},
      {'e', "A.OVAL", "6"}, {'p', "I.PROC", "1"}, {'e', "U", "42"}}},
    {"LongStringsPassThroughLsoAndLsi",
     "record(lso, O) { field(SIZV, 300) field(OUT, \"I.VAL PP\") }\nrecord(lsi, I) { field(SIZV, 300) }\n",
     {{'p', "O", "short"}, {'e', "I", "short"}, {'e', "I.LEN", "6"}}},
    {"LongStringsWriteStringAndChoiceFieldsAsText",
     "record(lso, O) { field(OUT, \"S PP\") field(SIZV, 100) }\nrecord(stringout, S) {}\n"
     "record(lso, M) { field(OUT, \"B PP\") }\nrecord(bo, B) { field(ZNAM, Off) field(ONAM, On) }\n"
     "record(lso, D) { field(OUT, \"C.CALC\") }\nrecord(calc, C) {}\n"
     "record(printf, P) { field(FMT, \"%s!\") field(INP0, \"S NPP\") field(OUT, \"T PP\") }\n"
     "record(stringout, T) {}\nrecord(lso, E) { field(OUT, \"T PP\") }\n",
     {{'p', "O", "hello"}, {'e', "S", "hello"}, {'p', "M", "On"}, {'e', "B", "On"}, {'p', "D", "A+1"},
      {'e', "C.CALC", "A+1"}, {'p', "P.PROC", "1"}, {'e', "T", "hello!"}, {'p', "E", ""}, {'e', "T", ""},
      {'x', "dbpf O 0123456789012345678901234567890123456789012345", ""},
      {'e', "S", "012345678901234567890123456789012345678"}}},
    {"StringinFollowsAStringout",
     "record(stringout, O) { field(OUT, \"I PP\") }\nrecord(stringin, I) {}\n",
     {{'p', "O", "hello world"}, {'e', "I", "hello world"}}},
    {"CalcReadsItsInputsAndKeepsItsStores",
     "record(ao, X) { field(VAL, 3) }\n"
     "record(calc, C) { field(INPA, \"X NPP\") field(B, 2) field(CALC, \"A*B+C\") }\n"
     "record(calc, N) { field(CALC, \"A:=A+1;A*2\") field(A, 5) }\n",
     {{'p', "C.PROC", "1"}, {'e', "C", "6"}, {'p', "C.C", "1"}, {'e', "C", "7"}, {'p', "C.B", "0"}, {'e', "C", "1"},
      {'p', "N.PROC", "1"}, {'e', "N", "12"}, {'p', "N.PROC", "1"}, {'e', "N", "14"}, {'e', "N.A", "7"}}},
    {"ACalcInputRewrittenAtRunTimeIsReadAsItNowIs",
     "record(ao, X) { field(VAL, 3) }\nrecord(calc, C) { field(INPA, \"X NPP\") field(CALC, \"A\") }\n",
     {{'p', "C.PROC", "1"}, {'e', "C", "3"}, {'p', "C.INPA", ""}, {'p', "X", "9"}, {'p', "C.PROC", "1"},
      {'e', "C", "3"}, {'p', "C.INPA", "X NPP"}, {'p', "C.PROC", "1"}, {'e', "C", "9"}}},
    {"ACalcChainComputesARateFromACounter",
     // The rate of a counter over a period: (count - last count) / period, the last kept by :=.
     "record(longout, COUNT) {}\n"
     "record(calc, RATE) { field(INPA, \"COUNT NPP\") field(C, 0.5) field(CALC, \"D:=(A-B)/C;B:=A;D\") }\n",
     {{'p', "COUNT", "10"}, {'p', "RATE.PROC", "1"}, {'e', "RATE", "20"}, {'p', "COUNT", "25"},
      {'p', "RATE.PROC", "1"}, {'e', "RATE", "30"}, {'p', "RATE.PROC", "1"}, {'e', "RATE", "0"}}},
    {"ABadExpressionPutAtRunTimeLeavesCalcInvalid",
     "record(calc, C) { field(CALC, \"1+1\") }\n",
     {{'p', "C.PROC", "1"}, {'e', "C", "2"}, {'p', "C.CALC", "1+"}, {'e', "C.CALC", "1+"}, {'p', "C.PROC", "1"},
      {'e', "C.STAT", "CALC"}, {'e', "C.SEVR", "INVALID"}, {'e', "C", "2"}}},
    {"CalcoutWritesByItsOptionAndAfterItsDelay",
     "record(calcout, O) { field(INPA, \"S NPP\") field(CALC, \"A\") field(OOPT, \"Transition To Non-zero\")\n"
     "                     field(DOPT, \"Use OCAL\") field(OCAL, \"A*10\") field(OUT, \"T PP\") }\n"
     "record(calcout, D) { field(CALC, \"7\") field(ODLY, 0.1) field(OUT, \"U PP\") }\n"
     "record(longout, S) {}\nrecord(ao, T) {}\nrecord(ao, U) {}\n",
     {{'p', "S", "2"}, {'p', "O.PROC", "1"}, {'e', "T", "20"}, {'p', "S", "3"}, {'p', "O.PROC", "1"}, {'e', "T", "20"},
      {'p', "S", "0"}, {'p', "O.PROC", "1"}, {'p', "S", "4"}, {'p', "O.PROC", "1"}, {'e', "T", "40"},
      {'p', "D.PROC", "1"}, {'e', "D.DLYA", "1"}, {'e', "U", "0"}, {'w', "U", "7"}, {'w', "D.PACT", "0"}}},
    {"DfanoutWritesAllOneOrByMask",
     "record(dfanout, D) { field(OUTA, \"T1 PP\") field(OUTB, \"T2 PP\") field(OUTC, \"T3 PP\") }\n"
     "record(ao, T1) {}\nrecord(ao, T2) {}\nrecord(ao, T3) {}\n",
     {{'p', "D", "4"}, {'e', "T1", "4"}, {'e', "T2", "4"}, {'e', "T3", "4"}, {'p', "D.SELM", "Specified"},
      {'p', "D.SELN", "2"}, {'p', "D", "5"}, {'e', "T2", "5"}, {'e', "T1", "4"}, {'p', "D.SELM", "Mask"},
      {'p', "D.SELN", "5"}, {'p', "D", "6"}, {'e', "T1", "6"}, {'e', "T2", "5"}, {'e', "T3", "6"},
      {'p', "D.SELM", "Specified"}, {'p', "D.SELN", "9"}, {'p', "D", "7"}, {'e', "D.STAT", "SOFT"}}},
    {"SelPicksHighLowMedianAndSpecified",
     "record(sel, S) { field(SELM, \"High Signal\") field(A, 3) field(B, 9) field(C, 1) }\n",
     {{'p', "S.PROC", "1"}, {'e', "S", "9"}, {'e', "S.SELN", "1"}, {'p', "S.SELM", "Low Signal"},
      {'p', "S.PROC", "1"}, {'e', "S", "1"}, {'e', "S.SELN", "2"}, {'p', "S.SELM", "Median Signal"},
      {'p', "S.PROC", "1"}, {'e', "S", "3"}, {'e', "S.SELN", "3"}, {'p', "S.SELM", "Specified"},
      {'p', "S.SELN", "1"}, {'p', "S.PROC", "1"}, {'e', "S", "9"}, {'p', "S", "0"}, {'e', "S", "9"}}},
    {"SubArrayKeepsItsWindowOfTheSource",
     "record(waveform, W) { field(FTVL, LONG) field(NELM, 8) }\n"
     "record(subArray, S) { field(FTVL, LONG) field(MALM, 8) field(NELM, 3) field(INDX, 2) field(INP, \"W NPP\") }\n",
     {{'x', "dbpf W \"1 2 3 4 5 6\"", ""}, {'p', "S.PROC", "1"}, {'e', "S", "3 4 5"}, {'e', "S.NORD", "3"},
      {'p', "S.INDX", "4"}, {'e', "S", "5 6"}, {'p', "S.INDX", "7"}, {'e', "S.NORD", "0"},
      {'p', "S.INDX", "0"}, {'p', "S.NELM", "20"}, {'e', "S.NELM", "8"}, {'e', "S", "1 2 3 4 5 6"}}},
    {"CompressReducesScalarsNToOneAndForwardLinksOnlyWhenAValueComes",
     COUNTER "record(ao, X) {}\n"
     "record(compress, C) { field(INP, \"X NPP\") field(ALG, \"N to 1 Average\") field(N, 3) field(NSAM, 4)\n"
     "                      field(FLNK, CNT) }\n",
     {{'p', "X", "1"}, {'p', "C.PROC", "1"}, {'p', "X", "2"}, {'p', "C.PROC", "1"}, {'e', "CNT", "0"},
      {'e', "C.NUSE", "0"}, {'p', "X", "6"}, {'p', "C.PROC", "1"}, {'e', "CNT", "1"}, {'e', "C", "3"},
      {'p', "C.ALG", "N to 1 Low Value"}, {'e', "C.NUSE", "0"}, {'p', "C.N", "2"}, {'p', "X", "5"},
      {'p', "C.PROC", "1"}, {'p', "X", "-4"}, {'p', "C.PROC", "1"}, {'e', "C", "-4"},
      {'p', "C.ALG", "N to 1 High Value"}, {'p', "C.PROC", "1"}, {'p', "X", "8"}, {'p', "C.PROC", "1"},
      {'e', "C", "8"}, {'p', "C.ALG", "N to 1 Median"}, {'p', "C.PROC", "1"}, {'p', "X", "2"},
      {'p', "C.PROC", "1"}, {'e', "C", "5"}, {'e', "CNT", "4"}}},
    {"CompressCircularBuffersInFifoAndLifoOrder",
     "record(ao, X) {}\n"
     "record(compress, F) { field(INP, \"X NPP\") field(ALG, \"Circular Buffer\") field(NSAM, 3) }\n"
     "record(compress, L) { field(INP, \"X NPP\") field(ALG, \"Circular Buffer\") field(NSAM, 3)\n"
     "                      field(BALG, \"LIFO Buffer\") }\n"
     "record(fanout, G) { field(LNK0, F) field(LNK1, L) }\n",
     {{'p', "X", "1"}, {'p', "G.PROC", "1"}, {'p', "X", "2"}, {'p', "G.PROC", "1"}, {'e', "F", "1 2"},
      {'e', "L", "2 1"}, {'p', "X", "3"}, {'p', "G.PROC", "1"}, {'p', "X", "4"}, {'p', "G.PROC", "1"},
      {'e', "F", "2 3 4"}, {'e', "L", "4 3 2"}, {'e', "F.NUSE", "3"}, {'p', "F.RES", "1"}, {'e', "F.NUSE", "0"},
      {'p', "G.PROC", "1"}, {'e', "F", "4"}}},
    {"CompressArraysByGroupsWithLimitsPartialGroupsAndAveragesOverPasses",
     "record(waveform, W) { field(FTVL, DOUBLE) field(NELM, 8) }\n"
     "record(compress, H) { field(INP, \"W NPP\") field(ALG, \"N to 1 High Value\") field(N, 2) field(NSAM, 4) }\n"
     "record(compress, P) { field(INP, \"W NPP\") field(ALG, \"N to 1 Average\") field(N, 2) field(NSAM, 4)\n"
     "                      field(PBUF, YES) field(ILIL, 3) field(IHIL, 100) }\n"
     "record(compress, A) { field(INP, \"W NPP\") field(ALG, Average) field(N, 2) field(NSAM, 4) }\n"
     "record(fanout, G) { field(LNK0, H) field(LNK1, P) field(LNK2, A) }\n",
     {{'x', "dbpf W \"1 2 3 4 5 6 7\"", ""}, {'p', "G.PROC", "1"}, {'e', "H", "2 4 6"},
      {'e', "P", "3.5 5.5 7"}, {'e', "A.NUSE", "0"}, {'x', "dbpf W \"3 6 9 12 15 18 21\"", ""},
      {'p', "G.PROC", "1"}, {'e', "A", "2 4 6 8"}, {'e', "H", "6 6 12 18"}, {'e', "H.NUSE", "4"}}},
    {"CompressWithoutAnInputRaisesTheLinkAlarm",
     "record(compress, C) { field(INP, 5) }\n",
     {{'p', "C.PROC", "1"}, {'e', "C.STAT", "LINK"}, {'e', "C.SEVR", "INVALID"}}},
    {"PrintfFormatsItsInputsInOrder",
     "record(longin, N) { field(VAL, 5) }\nrecord(ai, V) { field(VAL, 3.14159) }\n"
     "record(stringin, S) { field(VAL, ok) }\nrecord(stringin, T) {}\n"
     "record(printf, P) { field(FMT, \"%d items at %.2f V, %s%%\") field(INP0, \"N NPP\") field(INP1, \"V NPP\")\n"
     "                    field(INP2, \"S NPP\") field(OUT, \"T PP\") }\n"
     "record(printf, F) { field(FMT, \"[%*d] %#x %05d %-3c| %hhd %+.1e\") field(INP0, 5) field(INP1, 42)\n"
     "                    field(INP2, 255) field(INP3, 42) field(INP4, 65) field(INP5, 300) field(INP6, 1500) }\n"
     "record(printf, M) { field(FMT, \"%d and %d, %q!\") field(INP0, 1) field(INP1, \"GONE\") field(IVLS, \"?\") }\n",
     {{'p', "P.PROC", "1"}, {'e', "P", "5 items at 3.14 V, ok%"}, {'e', "P.LEN", "23"},
      {'e', "T", "5 items at 3.14 V, ok%"}, {'p', "F.PROC", "1"}, {'e', "F", "[   42] 0xff 00042 A  | 44 +1.5e+03"},
      {'p', "M.PROC", "1"}, {'e', "M", "1 and ?, %q!"}}},
    {"PrintfLongStringsAndTruncationAtSizv",
     "record(lsi, L) { field(SIZV, 100) }\n"
     "record(stringin, A) { field(VAL, abcdefghij) }\nrecord(stringin, B) { field(VAL, klmnopqrst) }\n"
     "record(printf, P) { field(SIZV, 100) field(FMT, \"<%ls>\") field(INP0, \"L NPP\") }\n"
     "record(printf, T) { field(SIZV, 16) field(FMT, \"%s%s\") field(INP0, \"A NPP\") field(INP1, \"B NPP\") }\n",
     {{'x', "dbpf L abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz0123456789", ""}, {'p', "P.PROC", "1"},
      {'e', "P", "<abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz0123456789>"},
      {'p', "T.PROC", "1"}, {'e', "T", "abcdefghijklmno"}, {'e', "T.LEN", "16"}}},
    {"SingleQuotedValuesHoldDoubleQuotesAndEscapedSingleOnes",
     "record(stringout, S) { field(VAL, 'say \"hi\"') field(DESC, 'it\\'s # not a comment') }\n"
     "record(ai, 'Q') { field(INP, 'S.DESC') }\n",
     {{'e', "S", "say \"hi\""}, {'e', "S.DESC", "it's # not a comment"}, {'e', "Q.INP", "S.DESC NPP NMS"}}},
    {"Int64RecordsKeepLargeValues",
     "record(int64out, O) { field(OUT, \"I PP\") }\nrecord(int64in, I) {}\n",
     {{'p', "O", "4000000000"}, {'e', "O", "4000000000"}, {'e', "I", "4000000000"}}},
};

// Needs no set-up of its own; the test body builds the IOC from the case, because the database
// differs each time.
class Processing : public testing::TestWithParam<ProcessCase> {};

TEST_P(Processing, FollowsThePlatformsRules)
{
    const ProcessCase &c = GetParam();
    // The order matters: commands and records have to be in place before iocInit, and the steps
    // rely on a running IOC. A failed load or start ends the test at once, since the steps would
    // then only report follow-on errors.
    registrarCallAll();
    // Built before the load so that messages from loading and from iocInit are there to be shown
    // with any failure.
    Capture out;
    ASSERT_EQ(dbLoadRecords(writeDb("case.db", c.db).c_str(), nullptr), 0) << out.text();
    ASSERT_EQ(iocshCmd("iocInit"), 0);
    int i = 0;
    for (const Step &s : c.steps) {
        // Steps are numbered from 0. The trace is printed only with a failure, and it is what
        // tells apart two steps that name the same field.
        SCOPED_TRACE("step " + std::to_string(i++) + ": " + s.name);
        switch (s.op) {
        case 'p':
            // The put's result is not checked, because some cases make puts that are refused. With
            // DISP at 1 the put of 5 to R fails, and the following step, which expects R to be
            // still 0, is the actual check.
            put(s.name, s.value);
            break;
        case 'x':
            // Serves what a one-element put cannot do: posting an event, or writing arrays. In the
            // compress case dbpf writes 1 to 7 into W; pairs give H the maxima 2 4 6 and the odd 7
            // is dropped. P first discards 1 and 2 as below its limit of 3, averages 3 4 and 5 6,
            // and keeps the lone 7 because PBUF is YES.
            iocshCmd(s.name);
            break;
        case 'e':
            // Reads once with no wait, so it suits effects that are complete when the put returns.
            // The hysteresis case shows how exact the values are: after 10 raised HIHI, 9.5 is
            // still within HYST 1 of the limit and stays HIHI, while 8.9 is below 9 and falls back
            // to HIGH.
            EXPECT_EQ(valueOf(s.name), s.value) << out.text();
            break;
        case 'w':
            // For work done later by another thread, such as scans, CP links and delayed groups.
            // An 'e' that follows a 'w' relies on it: in the After3 case T2 reaching 5 and B
            // reaching Busy show that the sequence has started, and only then does T3 still being
            // 0 prove that step 3 is held.
            EXPECT_EQ(waitFor(s.name, s.value), s.value) << out.text();
            break;
        }
    }
}

// The name generator uses each case's title, so a failing case can be picked by name with a test
// filter instead of by its position in the table.
INSTANTIATE_TEST_SUITE_P(Cases, Processing, testing::ValuesIn(processCases),
                         [](const testing::TestParamInfo<ProcessCase> &i) { return std::string(i.param.title); });

// ---------------------------------------------------------------------------------------------
// Put with completion

struct Done {
    // Guards calls and status, which the callback may write on a different thread from the one
    // that waits and reads.
    std::mutex mutex;
    std::condition_variable cv;
    // A count and not a flag, so that a request answered twice is noticed.
    int calls = 0;
    dbPutStatus status = dbPutOk;
    // A plain function pointer is needed, hence static; user is the Done given to putNotify. That
    // object must outlive the request, because a late answer would otherwise write into memory
    // that is gone.
    static void callback(void *user, dbPutStatus s, const char *)
    {
        Done *d = static_cast<Done *>(user);
        std::lock_guard<std::mutex> guard(d->mutex);
        d->calls++;
        d->status = s;
        // Notifying with the mutex held means a waiter cannot return, and let the Done be
        // destroyed, before this call has finished with the condition variable.
        d->cv.notify_all();
    }
    // Returns true as soon as n answers have arrived and false once the time is up. The condition
    // is tested before sleeping, so an answer that came earlier is not missed. Tests also use it
    // to show that nothing happens; such a check costs its full time, which is why those limits
    // are short and the others are 20 s.
    bool waitCalls(int n, double seconds)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return calls >= n; });
    }
    // Reads the count without waiting, for the check that no further answer has arrived.
    int count()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return calls;
    }
};

// Starts the put and returns without waiting for the work it sets off; the answer goes to done.
// The caller owns the returned request and must hand it to dbChannelPutNotifyEnd, before deleting
// the channel in the way these tests do.
dbPutNotify *putNotify(dbChannel *c, const char *value, Done &done)
{
    char buf[MAX_STRING_SIZE] = "";
    snprintf(buf, sizeof buf, "%s", value);
    return dbChannelPutNotify(c, DBR_STRING, buf, 1, &Done::callback, &done);
}

TEST(PutNotify, ABusyRecordHoldsItUntilAPlainPutEndsTheWork)
{
    Capture out;
    // AFTER copies the state number of B when B's forward link runs, so its value tells which
    // state the link saw: 0 for Done, 1 for Busy.
    const char *db = "record(busy, B) { field(FLNK, AFTER) }\nrecord(longout, AFTER) { field(OMSL, closed_loop) field(DOL, \"B NPP\") }\n";
    ASSERT_EQ(dbLoadRecords(writeDb("busy.db", db).c_str(), nullptr), 0) << out.text();
    ASSERT_EQ(iocshCmd("iocInit"), 0);
    dbChannel *c = dbChannelCreate("B");
    Done done;
    dbPutNotify *n = putNotify(c, "Busy", done);
    ASSERT_NE(n, nullptr);
    // A wait that is expected to run out: 0.3 s without an answer while B stays Busy.
    EXPECT_FALSE(done.waitCalls(1, 0.3)) << "completes only when the busy record is back to Done";
    EXPECT_EQ(valueOf("B"), "Busy");
    // A second put with completion queues behind the first.
    Done second;
    // Made while the first request is still open on the same record. It must neither fail nor be
    // answered together with the first.
    dbPutNotify *n2 = putNotify(c, "Busy", second);
    // An ordinary put is not queued behind the two requests. If it were, nothing could ever bring
    // B back to Done and the first request would hang.
    EXPECT_EQ(put("B", "Done"), dbPutOk);
    ASSERT_TRUE(done.waitCalls(1, 20));
    EXPECT_EQ(done.status, dbPutOk);
    EXPECT_EQ(valueOf("AFTER"), "0") << "the forward link ran before completion";
    // The queued one is replayed after: the record is busy again and it waits.
    EXPECT_EQ(waitFor("B", "Busy"), "Busy");
    // The replayed request has made B Busy again, so it needs its own Done before it is answered.
    EXPECT_FALSE(second.waitCalls(1, 0.2));
    EXPECT_EQ(put("B", "Done"), dbPutOk);
    EXPECT_TRUE(second.waitCalls(1, 20));
    // Checked after the second request has finished too, so an extra answer to the first one
    // caused by the replay would be counted.
    EXPECT_EQ(done.count(), 1) << "each request is answered once";
    // Both requests have been answered by now, so ending them only releases them; the channel they
    // were made on goes last.
    dbChannelPutNotifyEnd(n);
    dbChannelPutNotifyEnd(n2);
    dbChannelDelete(c);
}

TEST(PutNotify, WaitsThroughDelayedSeqGroupsAndTheirTargets)
{
    Capture out;
    // The put reaches T only through a group delayed by 0.2 s, and T's forward link then processes
    // the busy record. The completion has to follow that whole path, including the part that
    // starts after the put call has returned.
    const char *db = "record(seq, S) { field(DLY0, 0.2) field(DOL0, 5) field(LNK0, \"T PP\") }\n"
                     "record(longout, T) { field(FLNK, B) }\nrecord(busy, B) {}\n";
    ASSERT_EQ(dbLoadRecords(writeDb("seq.db", db).c_str(), nullptr), 0) << out.text();
    ASSERT_EQ(iocshCmd("iocInit"), 0);
    // The channel is on PROC because writing that field processes the record whatever the value
    // is.
    dbChannel *c = dbChannelCreate("S.PROC");
    Done done;
    dbPutNotify *n = putNotify(c, "1", done);
    // Once the answer is in, T is read directly with no polling: had the answer come before the
    // delay was over, T would still hold 0.
    ASSERT_TRUE(done.waitCalls(1, 20));
    EXPECT_EQ(valueOf("T"), "5") << "completion came after the delayed group wrote its target";
    dbChannelPutNotifyEnd(n);
    dbChannelDelete(c);
}

TEST(PutNotify, AnSseqCompletesAfterItsWaitedPutAndItsLastStep)
{
    Capture out;
    // Step 1 makes B Busy and waits for it to finish; step 2 adds its own delay of 0.05 s before
    // it writes 5. An answer given when B is done, without waiting for step 2, would find AFTER at
    // 0.
    const char *db = "record(busy, B) {}\nrecord(longout, AFTER) {}\n"
                     "record(sseq, W) { field(DO1, 1) field(LNK1, \"B PP\") field(WAIT1, Wait)\n"
                     "  field(DLY2, 0.05) field(DO2, 5) field(LNK2, \"AFTER PP\") }\n";
    ASSERT_EQ(dbLoadRecords(writeDb("sseq.db", db).c_str(), nullptr), 0) << out.text();
    ASSERT_EQ(iocshCmd("iocInit"), 0);
    dbChannel *c = dbChannelCreate("W.PROC");
    Done done;
    dbPutNotify *n = putNotify(c, "1", done);
    // Waiting for Busy first is needed for the put of Done below. If Done were written before step
    // 1 reached B, the later Busy would have nothing to end it and the sequence would hang.
    EXPECT_EQ(waitFor("B", "Busy"), "Busy");
    EXPECT_FALSE(done.waitCalls(1, 0.2)) << "the busy record holds the sequence";
    // Ends the put that step 1 waits for, which lets the sequence go on to its delayed second
    // step.
    EXPECT_EQ(put("B", "Done"), dbPutOk);
    ASSERT_TRUE(done.waitCalls(1, 20));
    EXPECT_EQ(valueOf("AFTER"), "5") << "completion came after the last step";
    dbChannelPutNotifyEnd(n);
    dbChannelDelete(c);
}

TEST(PutNotify, ANonProcessingPutAndACancelledOne)
{
    Capture out;
    ASSERT_EQ(dbLoadRecords(writeDb("np.db", "record(busy, B) {}\nrecord(ai, S) { field(SCAN, \"10 second\") }\n").c_str(), nullptr), 0);
    ASSERT_EQ(iocshCmd("iocInit"), 0);
    dbChannel *s = dbChannelCreate("S");
    Done d1;
    // S is scanned every 10 seconds, so a put to its value stores it without processing. There is
    // no work to wait for, and the answer must not be held until the next scan.
    dbPutNotify *n1 = putNotify(s, "3", d1);
    EXPECT_TRUE(d1.waitCalls(1, 20)) << "a record that is not Passive is not processed: done at once";
    dbChannel *b = dbChannelCreate("B");
    Done d2;
    dbPutNotify *n2 = putNotify(b, "1", d2);
    // Called here on a request that is still open, since B has just become Busy; in this state the
    // call cancels it.
    dbChannelPutNotifyEnd(n2);
    // Finishes the work that would have answered the second request. Without this step the missing
    // answer would prove nothing, as B would simply still be Busy.
    EXPECT_EQ(put("B", "0"), dbPutOk);
    EXPECT_FALSE(d2.waitCalls(1, 0.2)) << "a cancelled request is not answered";
    // This request was answered long ago, so the same call merely releases it.
    dbChannelPutNotifyEnd(n1);
    dbChannelDelete(s);
    dbChannelDelete(b);
}

// ---------------------------------------------------------------------------------------------
// The monitor deadband: |new - last| > MDEL posts; MDEL < 0 always; a change to or from NaN or
// an infinity always, the same NaN or infinity never.

TEST(Deadband, PostsByMdelAndOnEveryNanOrInfinityTransition)
{
    // The compiler's built-ins give quiet NaN and infinity directly as double constants.
    const double nan = __builtin_nan(""), inf = __builtin_inf();
    const struct {
        // In order: the new value, the last one posted, and the deadband.
        double a, b, mdel;
        // At a deadband of 0.5, going from 1 to 1.5 is a change of exactly 0.5 and is not posted,
        // while 1.6 is. The step from 2 to -2 counts as 4, so it passes a deadband of 3 but not
        // one of 4. With -1 even an unchanged 1 is posted, because 0 is greater than -1.
        bool posts;
    } cases[] = {
        {1, 1, 0, false},     {1.5, 1, 0, true},    {1.5, 1, 0.5, false}, {1.6, 1, 0.5, true},
        {1, 1, -1, true},     {nan, 1, 10, true},   {1, nan, 10, true},   {nan, nan, 0, false},
        {inf, 1, 1e308, true}, {1, inf, 1e308, true}, {inf, inf, 0, false}, {-inf, inf, 0, true},
        {nan, inf, 0, true},  {-2, 2, 3, true},     {-2, 2, 4, false},
    };
    // The message prints both values and the deadband, which identifies the row, as the rows have
    // no names.
    for (const auto &c : cases)
        EXPECT_EQ(dbDeadband(c.a, c.b, c.mdel), c.posts) << c.a << " after " << c.b << ", MDEL " << c.mdel;
}

// ---------------------------------------------------------------------------------------------
// iocInit's order: what is set when device support has started (autosave's pass 0) is what
// record initialisation takes; by the next state the records are initialised (pass 1 follows).

std::string atDevSup, atDatabase;

// Sets a field by the static route used while records are not yet initialised, where a normal
// channel put would be too early. It runs inside an init hook, so a problem is added as a failure
// and iocInit carries on.
void setStatic(const char *record, const char *field, const char *text)
{
    dbAddr a;
    std::string why;
    // The address is looked up first and the write is skipped when that fails, so the write never
    // sees an unset address. In that case why is still empty and the message names only the record
    // and field.
    if (!dbFieldAddr(dbFindRecord(record), field, &a) || dbPutStringStatic(&a, text, &why) != 0)
        ADD_FAILURE() << record << "." << field << ": " << why;
}

TEST(IocInit, RecordsInitialiseAfterDeviceSupportStartsAndBeforeTheDatabaseIsAnnounced)
{
    Capture out;
    // C and L are loaded without an input, so whatever they show later can only come from the
    // fields the hook sets.
    const char *db = "record(longout, SRC) { field(VAL, 9) }\nrecord(longin, C) {}\nrecord(longin, L) {}\n";
    ASSERT_EQ(dbLoadRecords(writeDb("order.db", db).c_str(), nullptr), 0) << out.text();
    // The hook has to be a plain function, so the lambda captures nothing and leaves its findings
    // in the two strings at namespace level. It has to be registered before iocInit and it ignores
    // the states it does not name.
    initHookRegister([](initHookState state) {
        if (state == initHookAfterInitDevSup) {
            // UDF still being 1 here shows that record initialisation has not yet touched C. The
            // two fields are set straight after this reading.
            atDevSup = valueOf("C.UDF");
            setStatic("C", "INP", "5");
            setStatic("L", "INP", "SRC NPP");
        } else if (state == initHookAfterInitDatabase) {
            // Value and UDF are joined in one string: "5 0" means the constant 5 was loaded and
            // the record is defined.
            atDatabase = valueOf("C") + " " + valueOf("C.UDF");
        }
    });
    // The hooks run during this command, so both strings are ready to compare as soon as it
    // returns.
    ASSERT_EQ(iocshCmd("iocInit"), 0);
    EXPECT_EQ(atDevSup, "1");
    EXPECT_EQ(atDatabase, "5 0") << "the constant set before init was loaded by it";
    // Reading a link back gives its modifiers in full: NMS was not written but is shown as the
    // default.
    EXPECT_EQ(valueOf("L.INP"), "SRC NPP NMS");
    // L only reads its link when processed, so it needs this put before it can show the 9 held by
    // SRC.
    ASSERT_EQ(put("L.PROC", "1"), dbPutOk);
    EXPECT_EQ(valueOf("L"), "9") << "a link set before init is resolved by it";
}

// ---------------------------------------------------------------------------------------------
// Channels read what processing left

TEST(Channels, AReadGivesTheLastProcessingsValueAndTime)
{
    Capture out;
    ASSERT_EQ(dbLoadRecords(writeDb("rd.db", "record(ai, A) { field(VAL, 1) }\n").c_str(), nullptr), 0);
    ASSERT_EQ(iocshCmd("iocInit"), 0);
    // This put processes A once and so sets the only time stamp that the two reads below may
    // return.
    ASSERT_EQ(put("A", "2"), dbPutOk);
    dbChannel *c = dbChannelCreate("A");
    double v1 = 0, v2 = 0;
    dbChannelState s1{}, s2{};
    dbChannelGet(c, &v1, 1, &s1);
    // Lets the clock move on between the reads. A stamp taken when reading, and not when
    // processing, would then differ in its nanoseconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    dbChannelGet(c, &v2, 1, &s2);
    EXPECT_EQ(v1, 2);
    EXPECT_EQ(s1.time.secPastEpoch, s2.time.secPastEpoch);
    EXPECT_EQ(s1.time.nsec, s2.time.nsec) << "two reads, one processing: one time stamp";
    dbChannelDelete(c);
}

TEST(Channels, RecordsOfOneChainShareTheirTimeStampAndTheNextChainTakesANewOne)
{
    Capture out;
    // A forward links to B, so one put to A processes both records in a single chain.
    ASSERT_EQ(dbLoadRecords(writeDb("chain.db", "record(ao, A) { field(FLNK, B) }\nrecord(calc, B) { field(CALC, \"1\") }\n").c_str(),
                            nullptr), 0);
    ASSERT_EQ(iocshCmd("iocInit"), 0);
    dbChannel *a = dbChannelCreate("A"), *b = dbChannelCreate("B");
    // Joins seconds and nanoseconds into one 64-bit number, so stamps can be compared with a
    // single equality or greater-than. The largest 32-bit second count times 1000000000 is about
    // 4.3e18, which fits.
    auto stamp = [](dbChannel *c) {
        double v = 0;
        dbChannelState s{};
        dbChannelGet(c, &v, 1, &s);
        return static_cast<epicsUInt64>(s.time.secPastEpoch) * 1000000000ull + s.time.nsec;
    };
    ASSERT_EQ(put("A", "1"), dbPutOk);
    epicsUInt64 first = stamp(a);
    EXPECT_NE(first, 0u);
    EXPECT_EQ(stamp(b), first) << "one reading of the clock for the chain";
    // Gives the clock time to advance, so that the next chain's stamp is strictly later and not
    // merely equal.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(put("A", "2"), dbPutOk);
    EXPECT_GT(stamp(a), first);
    // Equal again at the second stamp: B follows A's new reading and does not keep the one from
    // the first chain.
    EXPECT_EQ(stamp(b), stamp(a));
    dbChannelDelete(a);
    dbChannelDelete(b);
}

TEST(Channels, LongStringsOfTwoHundredCharactersAsCharactersAndAsStringFields)
{
    Capture out;
    // O has room for 256 characters and writes to W, an array of 256 characters, so the text of
    // 200 passes through a link as well as through two channels.
    ASSERT_EQ(dbLoadRecords(writeDb("ls.db", "record(lso, O) { field(SIZV, 256) field(OUT, \"W PP\") }\n"
                                              "record(waveform, W) { field(FTVL, CHAR) field(NELM, 256) }\n"
                                              "record(stringout, S) { field(DESC, \"desc\") }\n").c_str(), nullptr), 0);
    ASSERT_EQ(iocshCmd("iocInit"), 0);
    // The repeating alphabet makes neighbouring characters differ, so a dropped or shifted part
    // shows in the comparison, which a run of one letter would hide.
    std::string text;
    for (int i = 0; i < 200; i++)
        text += static_cast<char>('a' + i % 26);
    // The $ after the field name asks for the field as an array of characters, which is how text
    // beyond the 40-byte string limit can be passed.
    dbChannel *o = dbChannelCreate("O.VAL$");
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(dbChannelType(o), DBR_CHAR);
    char msg[128];
    // The count includes the closing 0, giving 201 elements, and the waveform must report the same
    // 201 when it is read back.
    ASSERT_EQ(dbChannelPut(o, DBR_CHAR, text.c_str(), static_cast<long>(text.size() + 1), msg, sizeof msg), dbPutOk) << msg;
    dbChannel *w = dbChannelCreate("W");
    std::vector<char> buf(256);
    dbChannelState st{};
    long n = dbChannelGet(w, buf.data(), 256, &st);
    EXPECT_EQ(n, 201);
    // Building the string stops at the first 0, so this comparison depends on the terminator
    // having travelled with the text.
    EXPECT_EQ(std::string(buf.data()), text);
    dbChannel *d = dbChannelCreate("S.DESC$");
    ASSERT_NE(d, nullptr);
    // An ordinary string field can be opened with $ as well; for DESC it offers 41 characters.
    EXPECT_EQ(dbChannelElements(d), 41);
    // The buffer still holds the long text from before. The comparison works because the read also
    // stores the 0 after "desc", which is why the count is 5 and not 4.
    n = dbChannelGet(d, buf.data(), 41, &st);
    EXPECT_EQ(std::string(buf.data()), "desc");
    EXPECT_EQ(n, 5);
    for (dbChannel *c : {o, w, d})
        dbChannelDelete(c);
}

// ---------------------------------------------------------------------------------------------
// Links: the modifiers, and names not in this IOC

TEST(Links, ModifiersAreFoundBySubstringAndFilteredByLinkKind)
{
    Capture out;
    // QQCPPXMSI has no blanks and contains CP, PP, CPP, MS and MSI. The expected result CPP MSI
    // means that the longer names have to win over the shorter ones inside them. What is allowed
    // then depends on the link: the same PP MS that suits an input disappears from a forward link.
    const char *db = "record(ai, T) {}\n"
                     "record(ai, A) { field(INP, \"T QQCPPXMSI\") field(FLNK, \"T PP MS\") }\n"
                     "record(ao, B) { field(OUT, \"T CPP NMS\") field(DOL, \"T.VAL NPP MSS\") }\n";
    ASSERT_EQ(dbLoadRecords(writeDb("mod.db", db).c_str(), nullptr), 0) << out.text();
    ASSERT_EQ(iocshCmd("iocInit"), 0);
    EXPECT_EQ(valueOf("A.INP"), "T CPP MSI");
    EXPECT_EQ(valueOf("A.FLNK"), "T") << "a forward link keeps no modifier but CA";
    EXPECT_EQ(valueOf("B.OUT"), "T NPP NMS") << "an output link drops CPP";
    // The field is kept as written: T.VAL here stays T.VAL, while the links above that name only T
    // are not given a field.
    EXPECT_EQ(valueOf("B.DOL"), "T.VAL NPP MSS");
}

TEST(Links, ANameNotInThisIocIsAChannelAccessLinkInvalidUntilItConnects)
{
    Capture out;
    // No record called ELSEWHERE:X is loaded, so the link cannot be resolved within this database.
    ASSERT_EQ(dbLoadRecords(writeDb("ca.db", "record(ai, A) { field(INP, \"ELSEWHERE:X PP\") }\n").c_str(), nullptr), 0);
    ASSERT_EQ(iocshCmd("iocInit"), 0);
    std::string why;
    // Whether a client library can be used depends on the machine, so both outcomes are accepted.
    // When there is none, the call gives its reason in why, and that text must turn up in the
    // message for the link.
    if (caClientAvailable(why)) {
        EXPECT_EQ(out.text().find("A.INP"), std::string::npos) << out.text();
        // Drops the start-up output, so the searches below can only match what dbcar prints.
        out.clear();
        dbcar("*", 1);
        EXPECT_NE(out.text().find("A.INP  --> ELSEWHERE:X"), std::string::npos) << out.text();
        EXPECT_NE(out.text().find("Total 1 CA link; 0 connected, 1 not connected."), std::string::npos) << out.text();
    } else {
        // Without a client the link is refused at iocInit, with the client's reason.
        EXPECT_NE(out.text().find("A.INP: link to \"ELSEWHERE:X\" needs Channel Access: " + why), std::string::npos)
            << out.text();
    }
    // Runs in both branches: refused or merely unconnected, the link must leave the record invalid
    // when it is processed.
    put("A.PROC", "1");
    EXPECT_EQ(valueOf("A.STAT"), "LINK");
    EXPECT_EQ(valueOf("A.SEVR"), "INVALID");
}

// ---------------------------------------------------------------------------------------------
// The file grammar

TEST(Grammar, IncludeAliasMergeAppendInfoAndPath)
{
    Capture out;
    // The include below gives only a file name, so it has to be found through the path statement,
    // whose first directory does not exist and must be passed over.
    std::string dir = testing::TempDir();
    std::string inc = "proc-" + std::to_string(getpid()) + "-inc.db";
    // N is not defined in either file. It comes from the macros given to dbLoadRecords, so the
    // record being named I:1 shows that they also reach included files.
    std::ofstream(dir + inc) << "record(ai, \"I:$(N)\") { alias(\"I:alias\") }\n";
    // M is declared three times, and each declaration adds fields to the same record: the repeated
    // type ai and the "*" form both mean an addition. The alias comes last because it can only
    // refer to a record that already exists.
    std::string main = "path \"/nonexistent:" + dir + "\"\n"
                       "include \"" + inc + "\"\n"
                       "record(ai, M) { field(DESC, first) info(tag, \"v1\") }\n"
                       "grecord(ai, M) { field(EGU, mm) info(tag, \"v2\") }\n"
                       "record(\"*\", M) { field(PREC, 3) }\n"
                       "alias(M, \"M:other\")\n"
                       "record(ai, E) { field(DESC, \"tab\\there \\x41\") }  # comment\n";
    ASSERT_EQ(dbLoadRecords(writeDb("main.db", main).c_str(), "N=1"), 0) << out.text();
    // The three are I:1, M and E. Neither the repeated declarations nor the two aliases add to the
    // count.
    EXPECT_EQ(dbRecordCount(), 3);
    // NAME read through an alias gives the real record's name, which proves that the alias leads
    // to the record and is not a copy.
    EXPECT_EQ(valueOf("I:alias.NAME"), "I:1");
    EXPECT_EQ(valueOf("M.DESC"), "first");
    EXPECT_EQ(valueOf("M.EGU"), "mm");
    EXPECT_EQ(valueOf("M:other.PREC"), "3");
    // The file holds backslash sequences; the tab and the \x41, which is the letter A, are decoded
    // when the value is read.
    EXPECT_EQ(valueOf("E.DESC"), "tab\there A");
    out.clear();
    dbla("*");
    EXPECT_NE(out.text().find("M:other -> M"), std::string::npos) << out.text();
}

// A small file with one mistake and what must be said about it. Titles become test names, as in
// the table of processing cases.
struct GrammarError {
    const char *title;
    const char *db;
    // Only a part of the message, searched for in the output; the file, the line and the final
    // error line are checked separately for all cases.
    const char *message;
    // Counted from 1, and it is the line with the faulty item and not the start of its record.
    int line;
};
std::ostream &operator<<(std::ostream &o, const GrammarError &c) { return o << c.title; }

const GrammarError grammarErrors[] = {
    {"UnknownType", "\nrecord(nosuch, X) {}\n", "Record \"X\" is of unknown type \"nosuch\"", 2},
    {"UnknownField", "record(ai, X) {\n field(NOPE, 1) }\n", "ai Record \"X\" does not have a field \"NOPE\"", 2},
    {"BadMenuChoice", "record(ai, X) { field(SCAN, fast) }\n", "Can't set \"X.SCAN\" to \"fast\"", 1},
    {"StringTooLong", "record(ai, X) { field(DESC, \"0123456789012345678901234567890123456789x\") }\n", "String is too long", 1},
    {"UndefinedMacro", "record(ai, X) { field(DESC, \"$(M)\") }\n", "macro M is undefined in", 1},
    {"TypeChanged", "record(ai, X) {}\n\nrecord(ao, X) {}\n", "redefined with new type \"ao\"", 3},
    {"AppendToNothing", "record(\"*\", X) { field(DESC, a) }\n", "Record \"X\" not found", 1},
    {"AliasOfNothing", "alias(X, Y)\n", "Alias \"Y\" refers to unknown record \"X\"", 1},
    {"MissingInclude", "include \"nonexistent.db\"\n", "Can't open include file \"nonexistent.db\"", 1},
    {"BadName", "record(ai, \"a.b\") {}\n", "Bad character '.'", 1},
    {"UnterminatedSingleQuote", "record(ai, X) {\n field(DESC, 'open) }\n", "unterminated string", 2},
    {"BadExpression", "record(calc, X) {\n field(CALC, \"A+*B\") }\n", "in expression 'A+*B' at position", 2},
};

class Grammars : public testing::TestWithParam<GrammarError> {};

TEST_P(Grammars, ErrorsNameTheFileTheLineAndTheReason)
{
    const GrammarError &c = GetParam();
    Capture out;
    std::string path = writeDb("bad.db", c.db);
    // There is no iocInit here: each of these mistakes has to be found while the file is loaded,
    // and the load as a whole returns -1.
    EXPECT_EQ(dbLoadRecords(path.c_str(), nullptr), -1);
    std::string t = out.text();
    EXPECT_NE(t.find(c.message), std::string::npos) << t;
    // The path is quoted in full, so the message must name the very file that was passed in.
    EXPECT_NE(t.find("file \"" + path + "\" line " + std::to_string(c.line)), std::string::npos) << t;
    EXPECT_NE(t.find("ERROR failed to load '" + path + "'"), std::string::npos) << t;
}

INSTANTIATE_TEST_SUITE_P(Cases, Grammars, testing::ValuesIn(grammarErrors),
                         [](const testing::TestParamInfo<GrammarError> &i) { return std::string(i.param.title); });

// ---------------------------------------------------------------------------------------------
// The shell

TEST(Shell, CommandsGiveThePlatformsShapes)
{
    registrarCallAll();
    Capture out;
    // t:temp has an alias and t:fast has a scan rate, which give the listing commands below
    // something to tell apart.
    const char *db = "record(ai, \"t:temp\") { field(DESC, \"Tank temperature\") field(VAL, 21.5) }\n"
                     "record(bo, valve) { field(ZNAM, Closed) field(ONAM, Open) }\n"
                     "record(ai, \"t:fast\") { field(SCAN, \"1 second\") }\nalias(\"t:temp\", \"t:alias\")\n";
    ASSERT_EQ(dbLoadRecords(writeDb("sh.db", db).c_str(), nullptr), 0);
    ASSERT_EQ(iocshCmd("iocInit"), 0);
    // The commands run in this order and share one database. The valve is opened, then set to 0,
    // so the refused "Maybe" must still report Closed. dbgrep lists t:temp and t:fast but not
    // t:alias, which appears under dbla only, and dbnr counts the alias separately from the three
    // records.
    struct {
        const char *cmd;
        const char *expect;
    } cases[] = {
        {"dbgf t:temp", "DBF_DOUBLE: 21.5\n"},
        {"dbgf t:temp.SCAN", "DBF_MENU: \"Passive\"\n"},
        {"dbpf valve Open", "DBF_ENUM: \"Open\"\n"},
        {"dbpf valve 0", "DBF_ENUM: \"Closed\"\n"},
        {"dbpf valve Maybe", "recGblRecordError: Maybe Illegal choice PV: valve\nDBF_ENUM: \"Closed\"\n"},
        {"dbpf t:temp.STAT 0", "recGblDbaddrError: dbPut Attempt to modify noMod field PV: t:temp.STAT\nDBF_MENU: \"UDF\"\n"},
        {"dbgf nosuch", "PV 'nosuch' not found\n"},
        {"dbgrep t:*", "t:temp\nt:fast\n"},
        {"dbla", "t:alias -> t:temp\n"},
        {"dbnr", "Total 3 records, 1 aliases\n"},
        {"scanppl 1", "Records with SCAN = '1 second' (0 over-runs):\n    t:fast\n"},
    };
    for (const auto &c : cases) {
        // Each command starts with an empty capture, because the comparison below is with the
        // complete output, including line ends, and not with a part of it.
        out.clear();
        iocshCmd(c.cmd);
        EXPECT_EQ(out.text(), c.expect) << c.cmd;
    }
    out.clear();
    iocshCmd("dbpr t:temp 0");
    // The report is long, so it is checked by two of its entries and by its line width, not as a
    // whole.
    EXPECT_NE(out.text().find("DESC: Tank temperature"), std::string::npos) << out.text();
    EXPECT_NE(out.text().find("VAL : 21.5"), std::string::npos) << out.text();
    // The lambda is called on the spot and splits the report into lines. The vector it returns is
    // kept alive for the whole loop, so the references into it stay valid.
    for (const std::string &l : [&] {
             std::vector<std::string> v;
             std::istringstream in(out.text());
             for (std::string s; std::getline(in, s);)
                 v.push_back(s);
             return v;
         }())
        EXPECT_LE(l.size(), 80u) << l;
    out.clear();
    iocshCmd("epicsThreadShowAll");
    // Two of the IOC's own threads must be listed by name: the one for the 1 second scan that
    // t:fast uses, and a callback thread.
    EXPECT_NE(out.text().find("scan-1"), std::string::npos) << out.text();
    EXPECT_NE(out.text().find("cbLow"), std::string::npos) << out.text();
}

} // namespace
