// The menus of the database and the fields every record has: one row per field.
#include <cstring>

#include "dbBase.h"

// Holds the tables that the rest of the database looks things up in: the choice strings of each
// menu, and one descriptor row for each field common to all records. A menu field stores the index
// of its choice, so the order of the strings is part of their meaning, and dbMenuIndex turns a
// string back into that index. The field rows point at the menus, which is why the menus are
// defined first. The tables are constant, and the counts beside them are computed from the arrays,
// so adding an entry needs no second edit.
#define MENU(var, name, ...)                                                                      \
    static const char *const var##Choices[] = {__VA_ARGS__};                                      \
    const dbMenu var = {name, sizeof var##Choices / sizeof var##Choices[0], var##Choices};

// Code elsewhere compares these indices with constants and plain numbers, so a choice may not be
// moved or inserted without changing that code too. dbProcess.cpp, for example, tests SCAN against
// menuScanPassive, and its runPini takes 1, 2 and 3 for the PINI choices YES, RUN and RUNNING.
MENU(menuScan, "menuScan", "Passive", "Event", "I/O Intr", "10 second", "5 second", "2 second",
     "1 second", ".5 second", ".2 second", ".1 second")
MENU(menuPini, "menuPini", "NO", "YES", "RUN", "RUNNING", "PAUSE", "PAUSED")
MENU(menuPriority, "menuPriority", "LOW", "MEDIUM", "HIGH")
MENU(menuAlarmSevr, "menuAlarmSevr", "NO_ALARM", "MINOR", "MAJOR", "INVALID")
MENU(menuAlarmStat, "menuAlarmStat", "NO_ALARM", "READ", "WRITE", "HIHI", "HIGH", "LOLO", "LOW",
     "STATE", "COS", "COMM", "TIMEOUT", "HWLIMIT", "CALC", "SCAN", "LINK", "SOFT", "BAD_SUB", "UDF",
     "DISABLE", "SIMM", "READ_ACCESS", "WRITE_ACCESS")
MENU(menuYesNo, "menuYesNo", "NO", "YES")
MENU(menuOmsl, "menuOmsl", "supervisory", "closed_loop")
MENU(menuIvoa, "menuIvoa", "Continue normally", "Don't drive outputs", "Set output to IVOV")
MENU(menuFtype, "menuFtype", "STRING", "CHAR", "UCHAR", "SHORT", "USHORT", "LONG", "ULONG", "INT64",
     "UINT64", "FLOAT", "DOUBLE", "ENUM")
MENU(menuConvert, "menuConvert", "NO CONVERSION", "SLOPE", "LINEAR")
MENU(menuSimm, "menuSimm", "NO", "YES", "RAW")
MENU(menuPost, "menuPost", "On Change", "Always")
MENU(menuOoptLongout, "longoutOOPT", "Every Time", "On Change", "When Zero", "When Non-zero",
     "Transition To Zero", "Transition To Non-zero")
MENU(menuFanout, "fanoutSELM", "All", "Specified", "Mask")
MENU(menuOmslOif, "aoOIF", "Full", "Incremental")
MENU(menuSelm, "dfanoutSELM", "All", "Specified", "Mask")
MENU(menuSeqSelm, "seqSELM", "All", "Specified", "Mask")
MENU(menuCalcoutOopt, "calcoutOOPT", "Every Time", "On Change", "When Zero", "When Non-zero",
     "Transition To Zero", "Transition To Non-zero")
MENU(menuCalcoutDopt, "calcoutDOPT", "Use CALC", "Use OCAL")
MENU(menuSelSelm, "selSELM", "Specified", "High Signal", "Low Signal", "Median Signal")
MENU(menuCompressAlg, "compressALG", "N to 1 Low Value", "N to 1 High Value", "N to 1 Average",
     "Average", "Circular Buffer", "N to 1 Median")
MENU(menuBufferAlg, "bufferingALG", "FIFO Buffer", "LIFO Buffer")

int dbMenuIndex(const dbMenu *menu, const char *choice)
{
    // A null menu or string gives -1, the same answer as an unknown choice, so a caller must test
    // for a negative result before storing it in an unsigned menu field.
    if (!menu || !choice)
        return -1;
    // The match is exact, including case and blanks: in menuAlarmSevr "MAJOR" gives 2, but "major"
    // gives -1.
    for (int i = 0; i < menu->nChoice; i++)
        if (strcmp(menu->choices[i], choice) == 0)
            return i;
    return -1;
}

// Ties a row to its dbCommon member. Some initial values below matter to dbProcess.cpp: DISV
// starts at 1, so a DISA of 0 does not disable the record; STAT, UDF and UDFS together start a
// record as undefined with severity INVALID; ACKT starts as YES, so ACKS keeps the highest
// severity. The pp column is true for PROC and UDF alone.
#define C(member) DBF_ROW(dbCommon, member)
// name, type, member, pp, special, interest, menu, asl, initial
const dbFldDes dbCommonFields[] = {
    {"NAME", DBF_STRING, C(name), false, SPC_NOMOD, 0, nullptr, 1, nullptr},
    {"DESC", DBF_STRING, C(desc), false, 0, 0, nullptr, 1, nullptr},
    {"ASG", DBF_STRING, C(asg), false, SPC_AS, 0, nullptr, 1, nullptr},
    {"SCAN", DBF_MENU, C(scan), false, SPC_SCAN, 1, &menuScan, 1, nullptr},
    {"PINI", DBF_MENU, C(pini), false, 0, 1, &menuPini, 1, nullptr},
    {"PHAS", DBF_SHORT, C(phas), false, SPC_SCAN, 1, nullptr, 1, nullptr},
    {"EVNT", DBF_STRING, C(evnt), false, SPC_SCAN, 1, nullptr, 1, nullptr},
    {"TSE", DBF_SHORT, C(tse), false, 0, 1, nullptr, 1, nullptr},
    {"TSEL", DBF_INLINK, C(tsel), false, 0, 1, nullptr, 1, nullptr},
    {"DTYP", DBF_DEVICE, C(dtyp), false, 0, 1, nullptr, 1, nullptr},
    {"DISV", DBF_SHORT, C(disv), false, 0, 1, nullptr, 1, "1"},
    {"DISA", DBF_SHORT, C(disa), false, 0, 1, nullptr, 1, nullptr},
    {"SDIS", DBF_INLINK, C(sdis), false, 0, 1, nullptr, 1, nullptr},
    {"DISS", DBF_MENU, C(diss), false, 0, 1, &menuAlarmSevr, 1, nullptr},
    {"PRIO", DBF_MENU, C(prio), false, SPC_SCAN, 1, &menuPriority, 1, nullptr},
    {"DISP", DBF_UCHAR, C(disp), false, 0, 1, nullptr, 1, nullptr},
    {"PROC", DBF_UCHAR, C(proc), true, 0, 3, nullptr, 1, nullptr},
    {"STAT", DBF_MENU, C(stat), false, SPC_NOMOD, 0, &menuAlarmStat, 1, "UDF"},
    {"SEVR", DBF_MENU, C(sevr), false, SPC_NOMOD, 0, &menuAlarmSevr, 1, nullptr},
    {"AMSG", DBF_STRING, C(amsg), false, SPC_NOMOD, 0, nullptr, 1, nullptr},
    {"NSTA", DBF_MENU, C(nsta), false, SPC_NOMOD, 2, &menuAlarmStat, 1, nullptr},
    {"NSEV", DBF_MENU, C(nsev), false, SPC_NOMOD, 2, &menuAlarmSevr, 1, nullptr},
    {"NAMSG", DBF_STRING, C(namsg), false, SPC_NOMOD, 0, nullptr, 1, nullptr},
    {"ACKT", DBF_MENU, C(ackt), false, SPC_NOMOD, 2, &menuYesNo, 1, "YES"},
    {"ACKS", DBF_MENU, C(acks), false, SPC_NOMOD, 2, &menuAlarmSevr, 1, nullptr},
    {"UDF", DBF_UCHAR, C(udf), true, 0, 2, nullptr, 1, "1"},
    {"UDFS", DBF_MENU, C(udfs), false, 0, 1, &menuAlarmSevr, 1, "INVALID"},
    {"PACT", DBF_UCHAR, C(pact), false, SPC_NOMOD, 1, nullptr, 1, nullptr},
    {"PUTF", DBF_UCHAR, C(putf), false, SPC_NOMOD, 1, nullptr, 1, nullptr},
    {"RPRO", DBF_UCHAR, C(rpro), false, SPC_NOMOD, 1, nullptr, 1, nullptr},
    {"LCNT", DBF_UCHAR, C(lcnt), false, SPC_NOMOD, 2, nullptr, 1, nullptr},
    {"TPRO", DBF_UCHAR, C(tpro), false, 0, 0, nullptr, 1, nullptr},
    {"TIME", DBF_NOACCESS, C(time), false, SPC_NOMOD, 2, nullptr, 1, nullptr},
    {"UTAG", DBF_UINT64, C(utag), false, SPC_NOMOD, 3, nullptr, 1, nullptr},
    {"FLNK", DBF_FWDLINK, C(flnk), false, 0, 1, nullptr, 1, nullptr},
    {"RTYP", DBF_STRING, C(rtyp), false, SPC_ATTRIBUTE, 4, nullptr, 1, nullptr},
};
// Computed here because the size of the array is known only where its rows are listed.
const int dbNCommonFields = sizeof dbCommonFields / sizeof dbCommonFields[0];
