// The mbboDirect record: a 32-bit output set as VAL or bit by bit (B0..B1F).
#include "dbMbb.h"

// Keeps one 32-bit value in three forms: VAL as an integer, b[] as single bits and RVAL as VAL
// shifted left by SHFT. VAL is the master: a put to a bit edits VAL in special(), while process()
// derives RVAL from VAL, hands the output to the device support and then brings b[] back in line.
// MLST and ORAW remember the last posted values, so an unchanged VAL or RVAL posts no value event.
// The two device supports write either VAL or the masked RVAL.
struct mbboDirectRecord {
    dbCommon common;
    epicsInt32 val;
    DBLINK out, dol;
    epicsEnum16 omsl, ivoa;
    epicsInt32 ivov;
    epicsUInt16 nobt;
    epicsUInt32 mask;
    epicsInt16 shft;
    epicsUInt8 b[32];
    epicsUInt32 rval, oraw, rbv, orbv;
    epicsInt32 mlst;
};

#define R mbboDirectRecord
static const dbFldDes fields[] = {
    FLD(R, "VAL", DBF_LONG, val, true, 0, 0, nullptr, nullptr),
    OUTPUT_FIELDS(R),
    FLD(R, "IVOV", DBF_LONG, ivov, false, 0, 2, nullptr, nullptr),
    FLD(R, "NOBT", DBF_USHORT, nobt, false, 0, 1, nullptr, nullptr),
    FLD(R, "MASK", DBF_ULONG, mask, false, 0, 1, nullptr, nullptr),
    FLD(R, "SHFT", DBF_SHORT, shft, false, 0, 1, nullptr, nullptr),
    MBB_BITS(R),
    FLD(R, "RVAL", DBF_ULONG, rval, true, 0, 0, nullptr, nullptr),
    FLD(R, "ORAW", DBF_ULONG, oraw, false, SPC_NOMOD, 3, nullptr, nullptr),
    FLD(R, "RBV", DBF_ULONG, rbv, false, SPC_NOMOD, 0, nullptr, nullptr),
    FLD(R, "ORBV", DBF_ULONG, orbv, false, SPC_NOMOD, 3, nullptr, nullptr),
    FLD(R, "MLST", DBF_LONG, mlst, false, SPC_NOMOD, 3, nullptr, nullptr),
};

// Touches a bit only where it differs from VAL. A bit put as 1 already agrees with VAL after
// special() and is not posted again here; one put as 2 counts as set and is brought back to 1.
static void bitsFromVal(R *r, bool post)
{
    for (int i = 0; i < 32; i++) {
        epicsUInt8 bit = (static_cast<epicsUInt32>(r->val) >> i) & 1;
        if (r->b[i] != bit) {
            r->b[i] = bit;
            if (post)
                db_post_events(&r->common, &r->b[i], DBE_VALUE | DBE_LOG);
        }
    }
}

static long initRecord(dbCommon *prec, int pass)
{
    R *r = reinterpret_cast<R *>(prec);
    if (pass == 0)
        return 0;
    // A MASK that is already set wins. Otherwise NOBT 4 with SHFT 2 gives (16 - 1) << 2 = 0x3c,
    // and a NOBT of 0 or of 32 and more gives all ones, as shifting a 32-bit value by 32 is
    // undefined. A later change of NOBT or SHFT does not recompute it.
    if (r->mask == 0)
        r->mask = r->nobt == 0 || r->nobt >= 32 ? 0xffffffffu : ((1u << r->nobt) - 1) << r->shft;
    if (recGblInitConstantLink(&r->dol, DBR_LONG, &r->val))
        prec->udf = 0;
    if (prec->dset && prec->dset->init_record)
        prec->dset->init_record(prec);
    bitsFromVal(r, false);
    r->mlst = r->val;
    return 0;
}

static long process(dbCommon *prec)
{
    R *r = reinterpret_cast<R *>(prec);
    bool pact = prec->pact;
    // With PACT already set this is the completion of an asynchronous write: VAL is not fetched or
    // written again, only the posting half below runs.
    if (!pact) {
        if (r->omsl == menuOmslclosed_loop && !dbLinkIsConstant(&r->dol)) {
            epicsInt32 v;
            if (recFetchDol(r, DBR_LONG, &v) == 0) {
                r->val = v;
                prec->udf = 0;
            }
        }
        r->rval = static_cast<epicsUInt32>(r->val) << (r->shft > 0 ? r->shft : 0);
        if (prec->udf)
            recGblSetSevr(prec, UDF_ALARM, prec->udfs);
        switch (recIvoaAction(prec, r->ivoa)) {
        case 0: recDeviceIo(prec); break;
        case 1: break;
        case 2:
            r->val = r->ivov;
            // RVAL must be derived again because IVOV has just replaced VAL; the raw device would
            // otherwise send the old value.
            r->rval = static_cast<epicsUInt32>(r->val) << (r->shft > 0 ? r->shft : 0);
            recDeviceIo(prec);
            break;
        }
        // The device left PACT set, so the write is still under way and the rest waits for the
        // second entry.
        if (prec->pact)
            return 0;
    }
    prec->pact = 1;
    recGblGetTimeStamp(prec);
    unsigned short mask = recGblResetAlarms(prec);
    if (r->mlst != r->val) {
        mask |= DBE_VALUE | DBE_LOG;
        r->mlst = r->val;
    }
    if (mask)
        db_post_events(prec, &r->val, mask);
    bitsFromVal(r, true);
    if (r->oraw != r->rval) {
        db_post_events(prec, &r->rval, DBE_VALUE | DBE_LOG);
        r->oraw = r->rval;
    }
    recGblFwdLink(prec);
    prec->pact = 0;
    return 0;
}

// A put to a bit changes that bit of VAL at once; refused in closed_loop.
static long special(dbAddr *a, int after)
{
    R *r = reinterpret_cast<R *>(a->precord);
    const char *n = a->pfldDes->name;
    if (n[0] != 'B')
        return 0;
    if (!after) {
        if (r->omsl == menuOmslclosed_loop) {
            dbSetPutError("bits are set by DOL in closed_loop");
            return S_db_noMod;
        }
        return 0;
    }
    // The bit number is the distance of the field from b[0]. With VAL 5, a 1 put to B1 gives i = 1
    // and VAL 7. The work is done unsigned so that bit 31 can be shifted too.
    int i = static_cast<int>(static_cast<epicsUInt8 *>(a->pfield) - r->b);
    epicsUInt32 v = static_cast<epicsUInt32>(r->val);
    if (r->b[i])
        v |= 1u << i;
    else
        v &= ~(1u << i);
    r->val = static_cast<epicsInt32>(v);
    a->precord->udf = 0;
    return 0;
}

static const rset mbboDirectRset = {initRecord, process, special, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
static const dbRecordType mbboDirectType = {"mbboDirect", fields, NFIELDS(fields), sizeof(R), &mbboDirectRset, nullptr, 0, "VAL"};
static dbTypeRegistrar reg(&mbboDirectType);

static long softWrite(dbCommon *prec)
{
    R *r = reinterpret_cast<R *>(prec);
    return devSoftWrite(prec, &r->out, DBR_LONG, &r->val);
}
static long rawWrite(dbCommon *prec)
{
    R *r = reinterpret_cast<R *>(prec);
    // Masks a copy, so RVAL itself keeps bits outside MASK: 0x7c with mask 0x3c writes 0x3c.
    epicsUInt32 v = r->rval & r->mask;
    return devSoftWrite(prec, &r->out, DBR_LONG, &v);
}
static const dset softDev = {"Soft Channel", nullptr, nullptr, nullptr, nullptr, softWrite, nullptr, false};
static const dset rawDev = {"Raw Soft Channel", nullptr, nullptr, nullptr, nullptr, rawWrite, nullptr, false};
static dbDeviceRegistrar d1("mbboDirect", &softDev), d2("mbboDirect", &rawDev);
