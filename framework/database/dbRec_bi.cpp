// The bi record: a binary input with state names, state and change-of-state alarms.
#include "dbRecSupport.h"

// Turns a raw word or a ready-made state into VAL, raises alarms from that state and posts what
// changed. The device read status drives process: 0 means rval holds raw data still to be
// converted, 2 means the device has filled val itself, and rawRead and softRead rely on this
// difference. lalm, mlst and oraw remember what was last alarmed on or posted, so each pass
// compares against them. The three enum routines translate between the two states and znam/onam.
struct biRecord {
    dbCommon common;
    epicsEnum16 val;
    DBLINK inp;
    epicsEnum16 zsv, osv, cosv;
    char znam[26], onam[26];
    epicsUInt32 rval, oraw, mask;
    epicsUInt16 lalm, mlst;
    epicsEnum16 sval;
    SIM_MEMBERS;
};

#define R biRecord
static const dbFldDes biFields[] = {
    FLD(R, "VAL", DBF_ENUM, val, true, 0, 0, nullptr, nullptr),
    FLD(R, "INP", DBF_INLINK, inp, false, 0, 1, nullptr, nullptr),
    FLD(R, "ZSV", DBF_MENU, zsv, true, 0, 1, &menuAlarmSevr, nullptr),
    FLD(R, "OSV", DBF_MENU, osv, true, 0, 1, &menuAlarmSevr, nullptr),
    FLD(R, "COSV", DBF_MENU, cosv, true, 0, 1, &menuAlarmSevr, nullptr),
    FLD(R, "ZNAM", DBF_STRING, znam, true, 0, 1, nullptr, nullptr),
    FLD(R, "ONAM", DBF_STRING, onam, true, 0, 1, nullptr, nullptr),
    FLD(R, "RVAL", DBF_ULONG, rval, true, 0, 0, nullptr, nullptr),
    FLD(R, "ORAW", DBF_ULONG, oraw, false, SPC_NOMOD, 3, nullptr, nullptr),
    FLD(R, "MASK", DBF_ULONG, mask, false, 0, 1, nullptr, nullptr),
    FLD(R, "LALM", DBF_USHORT, lalm, false, SPC_NOMOD, 3, nullptr, nullptr),
    FLD(R, "MLST", DBF_USHORT, mlst, false, SPC_NOMOD, 3, nullptr, nullptr),
    FLD(R, "SVAL", DBF_ENUM, sval, false, 0, 1, nullptr, nullptr),
    SIM_FIELDS(R, DBF_INLINK),
};

static long initRecord(dbCommon *prec, int pass)
{
    R *r = reinterpret_cast<R *>(prec);
    if (pass == 0)
        return 0;
    if (prec->dset && prec->dset->init_record)
        prec->dset->init_record(prec);
    // Seeded after the device's init_record, which is handed val or rval and may load it. Seeded
    // earlier, the first pass could report the start value as a change.
    r->mlst = r->lalm = r->val;
    r->oraw = r->rval;
    return 0;
}

static long process(dbCommon *prec)
{
    R *r = reinterpret_cast<R *>(prec);
    bool pact = prec->pact;
    long status = recDeviceIo(prec);
    // pact was clear before the read and is set now, so the device has started an asynchronous
    // read. The record stays active, and the pass that completes the read arrives with pact set
    // and runs on from here.
    if (!pact && prec->pact)
        return 0;
    prec->pact = 1;
    recGblGetTimeStamp(prec);
    if (status == 0) {
        // A mask of 0 means no masking. With rval 6, mask 4 leaves 4 and val becomes 1, while mask
        // 1 leaves 0 and val becomes 0.
        epicsUInt32 raw = r->mask ? r->rval & r->mask : r->rval;
        r->val = raw != 0;
        prec->udf = 0;
    } else if (status == 2) {
        // val came straight from the device, so the conversion is skipped and rval cannot
        // overwrite it.
        prec->udf = 0;
    }
    if (prec->udf) {
        recGblSetSevr(prec, UDF_ALARM, prec->udfs);
    } else if (r->val <= 1) {
        recGblSetSevr(prec, STATE_ALARM, r->val ? r->osv : r->zsv);
        // The change alarm lasts for one pass: going from 0 to 1 raises cosv, and the next pass
        // with 1 finds lalm equal. A val above 1 skips this whole branch and leaves lalm alone.
        if (r->val != r->lalm)
            recGblSetSevr(prec, COS_ALARM, r->cosv);
        r->lalm = r->val;
    }
    // Has to follow the recGblSetSevr calls above, since it settles the severity they raised. Its
    // event bits make VAL post on an alarm change even when the state is the same.
    unsigned short mask = recGblResetAlarms(prec);
    if (r->mlst != r->val) {
        mask |= DBE_VALUE | DBE_LOG;
        r->mlst = r->val;
    }
    if (mask)
        db_post_events(prec, &r->val, mask);
    // rval is compared separately because it can move without val: 2 to 3 with no mask keeps val
    // at 1.
    if (r->oraw != r->rval) {
        db_post_events(prec, &r->rval, DBE_VALUE | DBE_LOG);
        r->oraw = r->rval;
    }
    recGblFwdLink(prec);
    prec->pact = 0;
    return 0;
}

static long enumStr(const dbAddr *a, char *buf)
{
    const R *r = reinterpret_cast<const R *>(a->precord);
    // Read from the addressed field, not from val, so another enum field such as SVAL is named by
    // its own content.
    epicsUInt16 v = *static_cast<const epicsUInt16 *>(a->pfield);
    dbStrCopy(buf, 26, v == 0 ? r->znam : v == 1 ? r->onam : "Illegal Value");
    return 0;
}

static long enumStrs(const dbAddr *a, dbChannelMeta *m)
{
    const R *r = reinterpret_cast<const R *>(a->precord);
    dbStrCopy(m->states[0], MAX_ENUM_STRING_SIZE, r->znam);
    dbStrCopy(m->states[1], MAX_ENUM_STRING_SIZE, r->onam);
    m->numStates = 2;
    return 0;
}

static long putEnumStr(const dbAddr *a, const char *s)
{
    const R *r = reinterpret_cast<const R *>(a->precord);
    if (!s)
        return -1;
    // An unnamed state never matches, so an empty string cannot select it. The match is exact, and
    // state 0 wins when both names are equal.
    if (r->znam[0] && strcmp(s, r->znam) == 0)
        *static_cast<epicsUInt16 *>(a->pfield) = 0;
    else if (r->onam[0] && strcmp(s, r->onam) == 0)
        *static_cast<epicsUInt16 *>(a->pfield) = 1;
    else
        return -1;
    return 0;
}

static const rset biRset = {initRecord, process, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                            enumStr, enumStrs, putEnumStr, nullptr, nullptr, nullptr};
static const dbRecordType biType = {"bi", biFields, NFIELDS(biFields), sizeof(R), &biRset, nullptr, 0, "VAL"};
static dbTypeRegistrar reg(&biType);

static long softInit(dbCommon *prec)
{
    return devSoftInitInput(prec, &reinterpret_cast<R *>(prec)->inp, DBR_ENUM, &reinterpret_cast<R *>(prec)->val);
}
static long softRead(dbCommon *prec)
{
    R *r = reinterpret_cast<R *>(prec);
    long st = devSoftRead(prec, &r->inp, DBR_ENUM, &r->val);
    // Success becomes 2 because val is already final; a plain 0 would make process rebuild it from
    // rval.
    return st ? st : 2;
}
static long rawInit(dbCommon *prec)
{
    return devSoftInitInput(prec, &reinterpret_cast<R *>(prec)->inp, DBR_LONG, &reinterpret_cast<R *>(prec)->rval);
}
static long rawRead(dbCommon *prec)
{
    R *r = reinterpret_cast<R *>(prec);
    return devSoftRead(prec, &r->inp, DBR_LONG, &r->rval);
}
static const dset softDev = {"Soft Channel", nullptr, nullptr, softInit, nullptr, softRead, nullptr, false};
static const dset rawDev = {"Raw Soft Channel", nullptr, nullptr, rawInit, nullptr, rawRead, nullptr, false};
static dbDeviceRegistrar d1("bi", &softDev), d2("bi", &rawDev);
