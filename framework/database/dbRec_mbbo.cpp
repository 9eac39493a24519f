// The mbbo record: one of sixteen states written as its raw value.
#include "dbMbb.h"

struct mbboRecord {
    dbCommon common;
    epicsEnum16 val;
    DBLINK out, dol;
    epicsEnum16 omsl, ivoa;
    epicsUInt16 ivov;
    epicsUInt16 nobt;
    epicsUInt32 mask;
    epicsInt16 shft;
    MBB_MEMBERS;
    epicsEnum16 unsv, cosv;
    epicsUInt32 rval, oraw, rbv, orbv;
    epicsUInt16 mlst, lalm;
    // Set from mbbSdef; it decides whether toRaw translates val through vl or uses it as the raw
    // value.
    epicsUInt8 sdef;
    SIM_MEMBERS;
};

#define R mbboRecord
static const dbFldDes mbboFields[] = {
    FLD(R, "VAL", DBF_ENUM, val, true, 0, 0, nullptr, nullptr),
    OUTPUT_FIELDS(R),
    FLD(R, "IVOV", DBF_USHORT, ivov, false, 0, 2, nullptr, nullptr),
    FLD(R, "NOBT", DBF_USHORT, nobt, false, 0, 1, nullptr, nullptr),
    FLD(R, "MASK", DBF_ULONG, mask, false, 0, 1, nullptr, nullptr),
    FLD(R, "SHFT", DBF_SHORT, shft, false, 0, 1, nullptr, nullptr),
    MBB_STATES(R),
    FLD(R, "UNSV", DBF_MENU, unsv, true, 0, 1, &menuAlarmSevr, nullptr),
    FLD(R, "COSV", DBF_MENU, cosv, true, 0, 1, &menuAlarmSevr, nullptr),
    FLD(R, "RVAL", DBF_ULONG, rval, true, 0, 0, nullptr, nullptr),
    FLD(R, "ORAW", DBF_ULONG, oraw, false, SPC_NOMOD, 3, nullptr, nullptr),
    FLD(R, "RBV", DBF_ULONG, rbv, false, SPC_NOMOD, 0, nullptr, nullptr),
    FLD(R, "ORBV", DBF_ULONG, orbv, false, SPC_NOMOD, 3, nullptr, nullptr),
    FLD(R, "MLST", DBF_USHORT, mlst, false, SPC_NOMOD, 3, nullptr, nullptr),
    FLD(R, "LALM", DBF_USHORT, lalm, false, SPC_NOMOD, 3, nullptr, nullptr),
    FLD(R, "SDEF", DBF_UCHAR, sdef, false, SPC_NOMOD, 3, nullptr, nullptr),
    SIM_FIELDS(R, DBF_OUTLINK),
};

// Derives rval from val, so it must run again whenever val is replaced before a write. With vl[2]
// = 5 and shft 4, state 2 gives 5 << 4 = 80.
static void toRaw(R *r)
{
    if (r->sdef) {
        // vl has no entry for such a state, so an alarm is raised and rval keeps its previous
        // value, unshifted.
        if (r->val > 15) {
            recGblSetSevr(&r->common, SOFT_ALARM, INVALID_ALARM);
            return;
        }
        r->rval = r->vl[r->val];
    } else {
        r->rval = r->val;
    }
    if (r->shft > 0)
        r->rval <<= r->shft;
}

static long initRecord(dbCommon *prec, int pass)
{
    R *r = reinterpret_cast<R *>(prec);
    if (pass == 0)
        return 0;
    if (recGblInitConstantLink(&r->dol, DBR_ENUM, &r->val))
        prec->udf = 0;
    // The mask is built in its shifted position to match what toRaw produces: nobt 3 and shft 4
    // give 0x70.
    if (r->mask == 0 && r->nobt > 0 && r->nobt <= 32)
        r->mask = r->nobt == 32 ? 0xffffffffu : ((1u << r->nobt) - 1) << r->shft;
    r->sdef = mbbSdef(r);
    if (prec->dset && prec->dset->init_record)
        prec->dset->init_record(prec);
    // Needs sdef from above, and runs after device init so that rval agrees with any val set
    // there; the old values are copied afterwards.
    toRaw(r);
    r->mlst = r->lalm = r->val;
    r->oraw = r->rval;
    r->orbv = r->rbv;
    return 0;
}

static long process(dbCommon *prec)
{
    R *r = reinterpret_cast<R *>(prec);
    bool pact = prec->pact;
    long status = 0;
    if (!pact) {
        if (r->omsl == menuOmslclosed_loop && !dbLinkIsConstant(&r->dol)) {
            // A local receives the link value, so a failed fetch leaves val and the undefined flag
            // unchanged.
            epicsUInt16 v;
            if (recFetchDol(r, DBR_ENUM, &v) == 0) {
                r->val = v;
                prec->udf = 0;
            }
        }
        // An undefined record in supervisory mode has no value worth converting, so the alarm is
        // raised and rval is left alone.
        if (prec->udf && r->omsl == menuOmslsupervisory) {
            recGblSetSevr(prec, UDF_ALARM, prec->udfs);
        } else {
            toRaw(r);
        }
    }
    // State and change alarms are raised before recIvoaAction is asked, so they can influence
    // whether and what is written.
    if (!prec->udf) {
        recGblSetSevr(prec, STATE_ALARM, r->val < 16 ? r->sv[r->val] : r->unsv);
        if (r->val != r->lalm)
            recGblSetSevr(prec, COS_ALARM, r->cosv);
        r->lalm = r->val;
    }
    if (!pact) {
        switch (recIvoaAction(prec, r->ivoa)) {
        case 0: status = recDeviceIo(prec); break;
        case 1: break;
        case 2:
            r->val = r->ivov;
            // rval still belongs to the old state here, and the raw device writes rval, so it has
            // to be derived again from ivov.
            toRaw(r);
            status = recDeviceIo(prec);
            break;
        }
        // An asynchronous write is under way. The completion call skips the write block and does
        // the posting below.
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
    if (r->oraw != r->rval) {
        db_post_events(prec, &r->rval, DBE_VALUE | DBE_LOG);
        r->oraw = r->rval;
    }
    // Nothing in process assigns rbv; a difference means that it was changed elsewhere, such as by
    // device support.
    if (r->orbv != r->rbv) {
        db_post_events(prec, &r->rbv, DBE_VALUE | DBE_LOG);
        r->orbv = r->rbv;
    }
    recGblFwdLink(prec);
    prec->pact = 0;
    (void)status;
    return 0;
}

static const rset mbboRset = {initRecord, process, mbbSpecial<R>, nullptr, nullptr, nullptr, nullptr, nullptr,
                              mbbEnumStr<R>, mbbEnumStrs<R>, mbbPutEnumStr<R>, nullptr, nullptr, nullptr};
static const dbRecordType mbboType = {"mbbo", mbboFields, NFIELDS(mbboFields), sizeof(R), &mbboRset, nullptr, 0, "VAL"};
static dbTypeRegistrar reg(&mbboType);

static long softWrite(dbCommon *prec)
{
    R *r = reinterpret_cast<R *>(prec);
    // Sends the state number itself; rval, mask and shift play no part.
    return devSoftWrite(prec, &r->out, DBR_ENUM, &r->val);
}
static long rawWrite(dbCommon *prec)
{
    R *r = reinterpret_cast<R *>(prec);
    // The mask is applied to a copy, so rval keeps its full value for monitors. A mask of zero
    // means unmasked, not that all bits are cleared.
    epicsUInt32 v = r->mask ? r->rval & r->mask : r->rval;
    return devSoftWrite(prec, &r->out, DBR_LONG, &v);
}
static const dset softDev = {"Soft Channel", nullptr, nullptr, nullptr, nullptr, softWrite, nullptr, false};
static const dset rawDev = {"Raw Soft Channel", nullptr, nullptr, nullptr, nullptr, rawWrite, nullptr, false};
static dbDeviceRegistrar d1("mbbo", &softDev), d2("mbbo", &rawDev);
