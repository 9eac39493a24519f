// The mbbiDirect record: a 32-bit input whose bits B0..B1F mirror VAL.
#include "dbMbb.h"

struct mbbiDirectRecord {
    dbCommon common;
    epicsInt32 val;
    DBLINK inp;
    epicsUInt16 nobt;
    epicsUInt32 mask;
    epicsInt16 shft;
    // Copy of the bits of val, with b[0] the lowest. process refreshes it and uses the old content
    // to find which bits changed.
    epicsUInt8 b[32];
    epicsUInt32 rval, oraw;
    epicsInt32 mlst;
};

#define R mbbiDirectRecord
static const dbFldDes fields[] = {
    FLD(R, "VAL", DBF_LONG, val, true, 0, 0, nullptr, nullptr),
    FLD(R, "INP", DBF_INLINK, inp, false, 0, 1, nullptr, nullptr),
    FLD(R, "NOBT", DBF_USHORT, nobt, false, 0, 1, nullptr, nullptr),
    FLD(R, "MASK", DBF_ULONG, mask, false, 0, 1, nullptr, nullptr),
    FLD(R, "SHFT", DBF_SHORT, shft, false, 0, 1, nullptr, nullptr),
    MBB_BITS(R),
    FLD(R, "RVAL", DBF_ULONG, rval, true, 0, 0, nullptr, nullptr),
    FLD(R, "ORAW", DBF_ULONG, oraw, false, SPC_NOMOD, 3, nullptr, nullptr),
    FLD(R, "MLST", DBF_LONG, mlst, false, SPC_NOMOD, 3, nullptr, nullptr),
};

static long initRecord(dbCommon *prec, int pass)
{
    R *r = reinterpret_cast<R *>(prec);
    if (pass == 0)
        return 0;
    // Unlike mbbi, a nobt of 0 selects all 32 bits, so the mask is never left at zero by default.
    // With nobt 4 and shft 4 it is 0xF0.
    if (r->mask == 0)
        r->mask = r->nobt == 0 || r->nobt >= 32 ? 0xffffffffu : ((1u << r->nobt) - 1) << r->shft;
    if (recGblInitConstantLink(&r->inp, DBR_LONG, &r->val))
        prec->udf = 0;
    if (prec->dset && prec->dset->init_record)
        prec->dset->init_record(prec);
    // Follows the constant link and device init, so their value is not posted as a change later.
    r->mlst = r->val;
    return 0;
}

static long process(dbCommon *prec)
{
    R *r = reinterpret_cast<R *>(prec);
    bool pact = prec->pact;
    long status = recDeviceIo(prec);
    // I/O is still pending, so the rest waits for the call that enters with pact set.
    if (!pact && prec->pact)
        return 0;
    prec->pact = 1;
    recGblGetTimeStamp(prec);
    if (status == 0) {
        // With mask 0xF0 and shft 4, 0xA5 becomes 0xA0 and then 10, which sets b[1] and b[3]. raw
        // is unsigned, so the shift brings in zeros.
        epicsUInt32 raw = r->rval & r->mask;
        if (r->shft > 0)
            raw >>= r->shft;
        r->val = static_cast<epicsInt32>(raw);
        // Both a converted raw value and a status of 2, where val was written directly, make the
        // record defined.
        prec->udf = 0;
    } else if (status == 2) {
        prec->udf = 0;
    }
    if (prec->udf)
        recGblSetSevr(prec, UDF_ALARM, prec->udfs);
    unsigned short mask = recGblResetAlarms(prec);
    if (r->mlst != r->val) {
        mask |= DBE_VALUE | DBE_LOG;
        r->mlst = r->val;
    }
    if (mask)
        db_post_events(prec, &r->val, mask);
    for (int i = 0; i < 32; i++) {
        // The cast keeps the shift on an unsigned value, so bit 31 of a negative val is extracted
        // like the others. An event goes out just for bits that differ, which limits traffic to
        // real changes.
        epicsUInt8 bit = (static_cast<epicsUInt32>(r->val) >> i) & 1;
        if (r->b[i] != bit) {
            r->b[i] = bit;
            db_post_events(prec, &r->b[i], DBE_VALUE | DBE_LOG);
        }
    }
    recGblFwdLink(prec);
    prec->pact = 0;
    return 0;
}

static const rset mbbiDirectRset = {initRecord, process, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
static const dbRecordType mbbiDirectType = {"mbbiDirect", fields, NFIELDS(fields), sizeof(R), &mbbiDirectRset, nullptr, 0, "VAL"};
static dbTypeRegistrar reg(&mbbiDirectType);

static long softRead(dbCommon *prec)
{
    R *r = reinterpret_cast<R *>(prec);
    long st = devSoftRead(prec, &r->inp, DBR_LONG, &r->val);
    // Reports 2 on success because val is already final; 0 would make process replace it from
    // rval.
    return st ? st : 2;
}
static long rawRead(dbCommon *prec)
{
    R *r = reinterpret_cast<R *>(prec);
    // Leaves val to process, which derives it from rval with mask and shift.
    return devSoftRead(prec, &r->inp, DBR_LONG, &r->rval);
}
static const dset softDev = {"Soft Channel", nullptr, nullptr, nullptr, nullptr, softRead, nullptr, false};
static const dset rawDev = {"Raw Soft Channel", nullptr, nullptr, nullptr, nullptr, rawRead, nullptr, false};
static dbDeviceRegistrar d1("mbbiDirect", &softDev), d2("mbbiDirect", &rawDev);
