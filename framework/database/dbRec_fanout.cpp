// The fanout record: forward links LNK0..LNKF fired in order (All), one (Specified) or by mask.
#include "dbRecSupport.h"

// Processes other records through up to sixteen links, then through its own forward link. The
// selection is refreshed before selm is applied, with offs adjusting seln for a single link and
// shft adjusting it for a mask. process does not compute val; it posts it only to carry an alarm
// change.
struct fanoutRecord {
    dbCommon common;
    epicsInt32 val;
    epicsEnum16 selm;
    epicsUInt16 seln;
    DBLINK sell;
    epicsInt16 offs, shft;
    DBLINK lnk[16];
    epicsUInt16 oseln;
};

#define R fanoutRecord
#define LNK(n, i) FLD(R, n, DBF_FWDLINK, lnk[i], false, 0, 1, nullptr, nullptr)
static const dbFldDes fields[] = {
    FLD(R, "VAL", DBF_LONG, val, true, 0, 0, nullptr, nullptr),
    FLD(R, "SELM", DBF_MENU, selm, false, 0, 1, &menuFanout, nullptr),
    FLD(R, "SELN", DBF_USHORT, seln, false, 0, 1, nullptr, "1"),
    FLD(R, "SELL", DBF_INLINK, sell, false, 0, 1, nullptr, nullptr),
    FLD(R, "OFFS", DBF_SHORT, offs, false, 0, 1, nullptr, nullptr),
    FLD(R, "SHFT", DBF_SHORT, shft, false, 0, 1, nullptr, "-1"),
    LNK("LNK0", 0), LNK("LNK1", 1), LNK("LNK2", 2), LNK("LNK3", 3), LNK("LNK4", 4), LNK("LNK5", 5),
    LNK("LNK6", 6), LNK("LNK7", 7), LNK("LNK8", 8), LNK("LNK9", 9), LNK("LNKA", 10), LNK("LNKB", 11),
    LNK("LNKC", 12), LNK("LNKD", 13), LNK("LNKE", 14), LNK("LNKF", 15),
};

static long initRecord(dbCommon *prec, int pass)
{
    R *r = reinterpret_cast<R *>(prec);
    if (pass == 1) {
        recGblInitConstantLink(&r->sell, DBR_ENUM, &r->seln);
        // Copied after the constant load, so that the loaded selection is the starting point for
        // recPostSelection.
        r->oseln = r->seln;
    }
    return 0;
}

static long process(dbCommon *prec)
{
    R *r = reinterpret_cast<R *>(prec);
    prec->pact = 1;
    recReadSelection(r);
    switch (r->selm) {
    case 0:
        for (int i = 0; i < 16; i++)
            dbScanFwdLink(&r->lnk[i]);
        break;
    case 1: {
        // The index counts from 0: seln 1 with offs 0 fires LNK1, and offs -1 makes it LNK0. The
        // sum is a signed int, so a negative result is caught below.
        int i = r->seln + r->offs;
        if (i < 0 || i > 15)
            recGblSetSevr(prec, SOFT_ALARM, INVALID_ALARM);
        else
            dbScanFwdLink(&r->lnk[i]);
        break;
    }
    case 2: {
        epicsUInt32 bits = r->seln;
        // Keeps the shift count legal, and within 15 a 16-bit seln shifted left still fits in 32
        // bits.
        if (r->shft < -15 || r->shft > 15) {
            recGblSetSevr(prec, SOFT_ALARM, INVALID_ALARM);
            break;
        }
        // A negative shft moves the mask up: seln 1 with shft -1 gives 2 and fires LNK1. With shft
        // 1, seln 6 gives 3 and fires LNK0 and LNK1. Bits pushed above 15 select nothing.
        bits = r->shft >= 0 ? bits >> r->shft : bits << -r->shft;
        for (int i = 0; i < 16; i++)
            if (bits & (1u << i))
                dbScanFwdLink(&r->lnk[i]);
        break;
    }
    }
    prec->udf = 0;
    recGblGetTimeStamp(prec);
    unsigned short mask = recGblResetAlarms(prec);
    if (mask)
        db_post_events(prec, &r->val, mask);
    recPostSelection(r);
    recGblFwdLink(prec);
    // Cleared after the links have fired, so a chain leading back here finds the record still
    // active.
    prec->pact = 0;
    return 0;
}

static const rset fanoutRset = {initRecord, process, nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
static const dbRecordType fanoutType = {"fanout", fields, NFIELDS(fields), sizeof(R), &fanoutRset, nullptr, 0, "VAL"};
static dbTypeRegistrar reg(&fanoutType);
