// The binary outputs: bo, and busy, which is a bo whose processing with completion lasts while
// its value is 1. Not part of the layer's public interface.
#ifndef INC_dbBo_H
#define INC_dbBo_H

#include "dbRecSupport.h"

// dbCommon comes first so that a dbCommon pointer can be cast to a boRecord pointer and back, as
// the functions below do. ZNAM and ONAM hold up to 25 characters and the terminator.
struct boRecord {
    dbCommon common;
    epicsEnum16 val;
    DBLINK out, dol;
    epicsEnum16 omsl, ivoa;
    epicsUInt16 ivov;
    double high;
    char znam[26], onam[26];
    // ORAW and ORBV remember the RVAL and RBV last posted, as MLST does for VAL; LALM is the VAL
    // that the last state alarm check saw.
    epicsUInt32 rval, oraw, mask, rbv, orbv;
    epicsUInt16 mlst, lalm;
    epicsEnum16 zsv, osv, cosv;
    epicsEnum16 oval; /* busy: VAL at the start of the pass */
    unsigned timerGeneration;
    SIM_MEMBERS;
};

// A member without a line here, such as oval or timerGeneration, is working state and no field
// that a name can reach. The SPC_NOMOD ones are kept by processing and refuse puts.
#define BO_FIELDS(R)                                                                              \
    FLD(R, "VAL", DBF_ENUM, val, true, 0, 0, nullptr, nullptr), OUTPUT_FIELDS(R),                  \
    FLD(R, "IVOV", DBF_USHORT, ivov, false, 0, 2, nullptr, nullptr),                               \
    FLD(R, "HIGH", DBF_DOUBLE, high, false, 0, 1, nullptr, nullptr),                               \
    FLD(R, "ZNAM", DBF_STRING, znam, true, 0, 1, nullptr, nullptr),                                \
    FLD(R, "ONAM", DBF_STRING, onam, true, 0, 1, nullptr, nullptr),                                \
    FLD(R, "RVAL", DBF_ULONG, rval, true, 0, 0, nullptr, nullptr),                                 \
    FLD(R, "ORAW", DBF_ULONG, oraw, false, SPC_NOMOD, 3, nullptr, nullptr),                        \
    FLD(R, "MASK", DBF_ULONG, mask, false, 0, 1, nullptr, nullptr),                                \
    FLD(R, "RBV", DBF_ULONG, rbv, false, SPC_NOMOD, 0, nullptr, nullptr),                          \
    FLD(R, "ORBV", DBF_ULONG, orbv, false, SPC_NOMOD, 3, nullptr, nullptr),                        \
    FLD(R, "MLST", DBF_USHORT, mlst, false, SPC_NOMOD, 3, nullptr, nullptr),                       \
    FLD(R, "LALM", DBF_USHORT, lalm, false, SPC_NOMOD, 3, nullptr, nullptr),                       \
    FLD(R, "ZSV", DBF_MENU, zsv, true, 0, 1, &menuAlarmSevr, nullptr),                            \
    FLD(R, "OSV", DBF_MENU, osv, true, 0, 1, &menuAlarmSevr, nullptr),                            \
    FLD(R, "COSV", DBF_MENU, cosv, true, 0, 1, &menuAlarmSevr, nullptr), SIM_FIELDS(R, DBF_OUTLINK)

// VAL is brought to 0 or 1 during processing; a larger number found before that reads as "Illegal
// Value".
inline long boEnumStr(const dbAddr *a, char *buf)
{
    const boRecord *r = reinterpret_cast<const boRecord *>(a->precord);
    epicsUInt16 v = *static_cast<const epicsUInt16 *>(a->pfield);
    dbStrCopy(buf, 26, v == 0 ? r->znam : v == 1 ? r->onam : "Illegal Value");
    return 0;
}

inline long boInit(dbCommon *prec, int pass)
{
    boRecord *r = reinterpret_cast<boRecord *>(prec);
    if (pass == 0)
        return 0;
    if (recGblInitConstantLink(&r->dol, DBR_ENUM, &r->val))
        prec->udf = 0;
    // Runs before RVAL is worked out, so a MASK or VAL that the device support sets here counts.
    if (prec->dset && prec->dset->init_record)
        prec->dset->init_record(prec);
    // With MASK 0x10 a VAL of 1 gives RVAL 0x10; with MASK 0 it gives 1.
    r->rval = r->val ? (r->mask ? r->mask : 1) : 0;
    // Equal copies keep the first processing from taking the initial value for a change.
    r->mlst = r->lalm = r->oval = r->val;
    r->oraw = r->rval;
    r->orbv = r->rbv;
    return 0;
}

/* busy: completion (FLNK, put with completion) waits while VAL stays 1. */
inline long boProcessCommon(dbCommon *prec, bool busy)
{
    boRecord *r = reinterpret_cast<boRecord *>(prec);
    // Kept in a local because recDeviceIo may set PACT. True means the pass that ends an
    // asynchronous write: it skips the fetch and the output and goes on to alarms, monitors and
    // the forward link.
    bool pact = prec->pact;
    long status = 0;
    if (!pact) {
        if (r->omsl == menuOmslclosed_loop && !dbLinkIsConstant(&r->dol)) {
            epicsUInt16 v;
            if (recFetchDol(r, DBR_ENUM, &v) == 0) {
                r->val = v ? 1 : 0;
                prec->udf = 0;
            }
        } else {
            prec->udf = 0;
        }
        r->val = r->val ? 1 : 0; // any other number is 1
        r->rval = r->val ? (r->mask ? r->mask : 1) : 0;
        // Taken before the write, so a VAL that becomes 1 while an asynchronous write of 0 is
        // running does not hold back that pass's forward link.
        r->oval = r->val;
    }
    if (prec->udf) {
        recGblSetSevr(prec, UDF_ALARM, prec->udfs);
    } else {
        recGblSetSevr(prec, STATE_ALARM, r->val ? r->osv : r->zsv);
        // VAL going from 0 to 1 finds LALM at 0 and raises COSV; the next pass with 1 finds LALM
        // at 1 and does not.
        if (r->val != r->lalm)
            recGblSetSevr(prec, COS_ALARM, r->cosv);
        r->lalm = r->val;
    }
    if (!pact) {
        // Chosen after the alarm checks, as IVOA depends on the severity they raised: 0 writes as
        // usual, 1 writes nothing, 2 writes IVOV in place of VAL.
        switch (recIvoaAction(prec, r->ivoa)) {
        case 0: status = recDeviceIo(prec); break;
        case 1: break;
        case 2:
            r->val = r->ivov ? 1 : 0;
            r->rval = r->val ? (r->mask ? r->mask : 1) : 0;
            status = recDeviceIo(prec);
            break;
        }
        // The write has only been started; the rest waits until the record is processed again.
        if (prec->pact)
            return 0;
    }
    prec->pact = 1;
    recGblGetTimeStamp(prec);
    if (r->val == 1 && r->high > 0) {
        // Each pass with VAL at 1 starts the HIGH time afresh. With HIGH 2, passes at 0 s and 1 s
        // leave two callbacks: the one at 2 s finds a newer generation and returns, the one at 3 s
        // clears VAL.
        unsigned gen = ++r->timerGeneration;
        callbackRequestDelayed(prec->prio, r->high, [prec, gen] {
            boRecord *b = reinterpret_cast<boRecord *>(prec);
            dbLocker lock(prec);
            if (b->timerGeneration != gen || b->val == 0)
                return;
            b->val = 0;
            dbProcess(prec);
        });
    }
    unsigned short mask = recGblResetAlarms(prec);
    if (r->mlst != r->val) {
        mask |= DBE_VALUE | DBE_LOG;
        r->mlst = r->val;
    }
    if (mask)
        db_post_events(prec, &r->val, mask);
    if (r->oraw != r->rval) {
        db_post_events(prec, &r->rval, DBE_VALUE | DBE_LOG);
        r->oraw = r->rval;
    }
    if (r->orbv != r->rbv) {
        db_post_events(prec, &r->rbv, DBE_VALUE | DBE_LOG);
        r->orbv = r->rbv;
    }
    // A busy record that began and ended the pass at 1 skips its forward link; the later pass that
    // finds VAL at 0 runs it.
    if (!busy || r->val == 0 || r->oval == 0)
        recGblFwdLink(prec);
    else
        prec->putf = 0;
    prec->pact = 0;
    (void)status;
    return 0;
}

inline long boEnumStrs(const dbAddr *a, dbChannelMeta *m)
{
    const boRecord *r = reinterpret_cast<const boRecord *>(a->precord);
    dbStrCopy(m->states[0], MAX_ENUM_STRING_SIZE, r->znam);
    dbStrCopy(m->states[1], MAX_ENUM_STRING_SIZE, r->onam);
    m->numStates = 2;
    return 0;
}

// Only an exact match counts, and ZNAM wins if both names are equal. A state without a name cannot
// be chosen by string, and on -1 the field is left as it was.
inline long boPutEnumStr(const dbAddr *a, const char *s)
{
    const boRecord *r = reinterpret_cast<const boRecord *>(a->precord);
    if (!s)
        return -1;
    if (r->znam[0] && strcmp(s, r->znam) == 0)
        *static_cast<epicsUInt16 *>(a->pfield) = 0;
    else if (r->onam[0] && strcmp(s, r->onam) == 0)
        *static_cast<epicsUInt16 *>(a->pfield) = 1;
    else
        return -1;
    return 0;
}

inline long boSoftWrite(dbCommon *prec)
{
    boRecord *r = reinterpret_cast<boRecord *>(prec);
    return devSoftWrite(prec, &r->out, DBR_ENUM, &r->val);
}
// Sends RVAL instead of VAL, so MASK decides the number written: MASK 0x10 sends 16 for a VAL of
// 1.
inline long boRawWrite(dbCommon *prec)
{
    boRecord *r = reinterpret_cast<boRecord *>(prec);
    return devSoftWrite(prec, &r->out, DBR_LONG, &r->rval);
}

#endif
