// The seq record: groups DOLn -> DOn -> LNKn run one after another from a callback thread after
// DLYn seconds; the record stays active until the last group is done.
#include "dbRecSupport.h"

// Runs selected groups as a chain of delayed callbacks. process() turns SELM and SELN into the bit
// set pending and starts scheduleNext(), which queues one group; runGroup() reads, writes and
// calls scheduleNext() again. When no group is left, a process callback enters process() a second
// time with PACT set, and that entry calls finish(). pending and next are the state of the pass
// and stay valid because PACT is held throughout.
struct seqRecord {
    dbCommon common;
    epicsInt32 val;
    epicsEnum16 selm;
    epicsUInt16 seln;
    DBLINK sell;
    epicsInt16 offs, shft;
    epicsInt16 prec;
    double dly[16];
    DBLINK dol[16];
    double dov[16];
    DBLINK lnk[16];
    epicsUInt16 oseln;
    /* The pass: groups selected, the next to run. */
    epicsUInt16 pending;
    int next;
};

#define R seqRecord
#define GROUP(S, i)                                                                                \
    FLD(R, "DLY" S, DBF_DOUBLE, dly[i], false, 0, 1, nullptr, nullptr),                            \
    FLD(R, "DOL" S, DBF_INLINK, dol[i], false, 0, 1, nullptr, nullptr),                            \
    FLD(R, "DO" S, DBF_DOUBLE, dov[i], false, 0, 1, nullptr, nullptr),                             \
    FLD(R, "LNK" S, DBF_OUTLINK, lnk[i], false, 0, 1, nullptr, nullptr)
static const dbFldDes fields[] = {
    FLD(R, "VAL", DBF_LONG, val, true, 0, 0, nullptr, nullptr),
    FLD(R, "SELM", DBF_MENU, selm, false, 0, 1, &menuSeqSelm, nullptr),
    FLD(R, "SELN", DBF_USHORT, seln, false, 0, 1, nullptr, "1"),
    FLD(R, "SELL", DBF_INLINK, sell, false, 0, 1, nullptr, nullptr),
    FLD(R, "OFFS", DBF_SHORT, offs, false, 0, 1, nullptr, nullptr),
    FLD(R, "SHFT", DBF_SHORT, shft, false, 0, 1, nullptr, "-1"),
    FLD(R, "PREC", DBF_SHORT, prec, false, 0, 1, nullptr, nullptr),
    GROUP("0", 0), GROUP("1", 1), GROUP("2", 2), GROUP("3", 3), GROUP("4", 4), GROUP("5", 5),
    GROUP("6", 6), GROUP("7", 7), GROUP("8", 8), GROUP("9", 9), GROUP("A", 10), GROUP("B", 11),
    GROUP("C", 12), GROUP("D", 13), GROUP("E", 14), GROUP("F", 15),
};

static long initRecord(dbCommon *prec, int pass)
{
    R *r = reinterpret_cast<R *>(prec);
    if (pass == 1) {
        recGblInitConstantLink(&r->sell, DBR_ENUM, &r->seln);
        for (int i = 0; i < 16; i++)
            recGblInitConstantLink(&r->dol[i], DBR_DOUBLE, &r->dov[i]);
        r->oseln = r->seln;
    }
    return 0;
}

// Common end for a full pass, an empty selection and a bad one. PACT is cleared last, so the
// record still counts as active while its forward link runs.
static void finish(R *r)
{
    dbCommon *prec = &r->common;
    prec->udf = 0;
    recGblGetTimeStamp(prec);
    unsigned short mask = recGblResetAlarms(prec);
    if (mask)
        db_post_events(prec, &r->val, mask);
    recPostSelection(r);
    recGblFwdLink(prec);
    prec->pact = 0;
}

static void scheduleNext(R *r);

// One group, on a callback thread with the record locked.
static void runGroup(R *r, int i)
{
    dbCommon *prec = &r->common;
    if (!dbLinkIsConstant(&r->dol[i])) {
        // Starts from the present DOn; a failed or empty read leaves DOn unchanged and raises the
        // alarm, and the put to LNKn still goes ahead with the old value.
        double v = r->dov[i];
        long n = 1;
        if (dbGetLink(&r->dol[i], DBR_DOUBLE, &v, &n) == 0 && n > 0) {
            if (v != r->dov[i]) {
                r->dov[i] = v;
                db_post_events(prec, &r->dov[i], DBE_VALUE | DBE_LOG);
            }
        } else {
            recGblSetSevrMsg(prec, LINK_ALARM, INVALID_ALARM, "field DOL%X", i);
        }
    }
    recGblGetTimeStamp(prec);
    if (dbLinkIsDefined(&r->lnk[i]) && dbPutLink(&r->lnk[i], DBR_DOUBLE, &r->dov[i], 1) != 0)
        recGblSetSevrMsg(prec, LINK_ALARM, INVALID_ALARM, "field LNK%X", i);
    // The next group is queued only now, so its delay counts from the end of this one and two
    // groups never run at once.
    scheduleNext(r);
}

static void scheduleNext(R *r)
{
    dbCommon *prec = &r->common;
    // Skips groups not selected: pending 0x0005 runs group 0, then group 2.
    while (r->next < 16 && !(r->pending & (1u << r->next)))
        r->next++;
    if (r->next >= 16) {
        // After the last group the record's processing is entered again, to finish.
        callbackRequestProcessCallback(prec->prio, prec);
        return;
    }
    // The index is taken into the callback by value, since next has already moved on when the
    // group runs. The callback takes the record lock itself, as it runs later, outside this call.
    int i = r->next++;
    callbackRequestDelayed(prec->prio, r->dly[i], [r, i] {
        dbLocker lock(&r->common);
        runGroup(r, i);
    });
}

static long process(dbCommon *prec)
{
    R *r = reinterpret_cast<R *>(prec);
    // Any entry with PACT set is taken as the end of the sequence, so ordinary processing must be
    // kept out while the record is active.
    if (prec->pact) {
        finish(r);
        return 0;
    }
    prec->pact = 1;
    epicsUInt32 groups = 0;
    if (r->selm == 0) {
        groups = 0xffff;
    } else {
        recReadSelection(r);
        if (r->selm == 1) {
            // Worked out as a signed int so that a negative OFFS is caught: SELN 3 with OFFS -1
            // runs group 2, SELN 0 with OFFS -1 raises the alarm.
            int g = r->seln + r->offs;
            if (g < 0 || g > 15) {
                recGblSetSevr(prec, SOFT_ALARM, INVALID_ALARM);
                finish(r);
                return 0;
            }
            groups = 1u << g;
        } else {
            // Keeps the shift count in a range where the result fits 32 bits.
            if (r->shft < -15 || r->shft > 15) {
                recGblSetSevr(prec, SOFT_ALARM, INVALID_ALARM);
                finish(r);
                return 0;
            }
            // A negative SHFT shifts left: SELN 6 with SHFT -1 gives 12, which is groups 2 and 3.
            // Bits above 15 are ignored by the loop below.
            groups = r->shft >= 0 ? static_cast<epicsUInt32>(r->seln) >> r->shft
                                  : static_cast<epicsUInt32>(r->seln) << -r->shft;
        }
    }
    epicsUInt16 pending = 0;
    for (int i = 0; i < 16; i++)
        if ((groups & (1u << i)) && (dbLinkIsDefined(&r->lnk[i]) || !dbLinkIsConstant(&r->dol[i])))
            pending |= static_cast<epicsUInt16>(1u << i);
    // With nothing to run the record finishes within this call, without any callback.
    if (!pending) {
        finish(r);
        return 0;
    }
    r->pending = pending;
    r->next = 0;
    scheduleNext(r);
    return 0;
}

static long precision(const dbAddr *a, long *p)
{
    *p = reinterpret_cast<const R *>(a->precord)->prec;
    return 0;
}

static const rset seqRset = {initRecord, process, nullptr, nullptr, nullptr, nullptr, nullptr,
                             precision, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
static const dbRecordType seqType = {"seq", fields, NFIELDS(fields), sizeof(R), &seqRset, nullptr, 0, "VAL"};
static dbTypeRegistrar reg(&seqType);
