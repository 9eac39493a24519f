// The mbbi record: a multi-bit input mapped to one of sixteen states with their severities.
#include "dbMbb.h"

struct mbbiRecord {
    dbCommon common;
    epicsEnum16 val;
    DBLINK inp;
    epicsUInt16 nobt;
    epicsUInt32 mask;
    epicsInt16 shft;
    MBB_MEMBERS;
    epicsEnum16 unsv, cosv;
    epicsUInt32 rval, oraw;
    epicsUInt16 mlst, lalm;
    // Result of mbbSdef. When set, process looks the raw value up in vl; when clear, the raw value
    // is the state number itself.
    epicsUInt8 sdef;
    SIM_MEMBERS;
};

#define R mbbiRecord
static const dbFldDes mbbiFields[] = {
    FLD(R, "VAL", DBF_ENUM, val, true, 0, 0, nullptr, nullptr),
    FLD(R, "INP", DBF_INLINK, inp, false, 0, 1, nullptr, nullptr),
    FLD(R, "NOBT", DBF_USHORT, nobt, false, 0, 1, nullptr, nullptr),
    FLD(R, "MASK", DBF_ULONG, mask, false, 0, 1, nullptr, nullptr),
    FLD(R, "SHFT", DBF_SHORT, shft, false, 0, 1, nullptr, nullptr),
    MBB_STATES(R),
    FLD(R, "UNSV", DBF_MENU, unsv, true, 0, 1, &menuAlarmSevr, nullptr),
    FLD(R, "COSV", DBF_MENU, cosv, true, 0, 1, &menuAlarmSevr, nullptr),
    FLD(R, "RVAL", DBF_ULONG, rval, true, 0, 0, nullptr, nullptr),
    FLD(R, "ORAW", DBF_ULONG, oraw, false, SPC_NOMOD, 3, nullptr, nullptr),
    FLD(R, "MLST", DBF_USHORT, mlst, false, SPC_NOMOD, 3, nullptr, nullptr),
    FLD(R, "LALM", DBF_USHORT, lalm, false, SPC_NOMOD, 3, nullptr, nullptr),
    FLD(R, "SDEF", DBF_UCHAR, sdef, false, SPC_NOMOD, 3, nullptr, nullptr),
    SIM_FIELDS(R, DBF_INLINK),
};

static long initRecord(dbCommon *prec, int pass)
{
    R *r = reinterpret_cast<R *>(prec);
    if (pass == 0)
        return 0;
    // A mask given in the database is kept. Otherwise nobt 4 and shft 8 give 0xF << 8 = 0xF00. 32
    // bits are handled apart because shifting a 32-bit value by 32 is undefined.
    if (r->mask == 0 && r->nobt > 0 && r->nobt <= 32)
        r->mask = r->nobt == 32 ? 0xffffffffu : ((1u << r->nobt) - 1) << r->shft;
    r->sdef = mbbSdef(r);
    if (prec->dset && prec->dset->init_record)
        prec->dset->init_record(prec);
    // Taken after device init, so a value set there does not count as a change on the first
    // process.
    r->mlst = r->lalm = r->val;
    r->oraw = r->rval;
    return 0;
}

static long process(dbCommon *prec)
{
    R *r = reinterpret_cast<R *>(prec);
    bool pact = prec->pact;
    long status = recDeviceIo(prec);
    // The device has started but not finished; the later call enters with pact set and carries on
    // below.
    if (!pact && prec->pact)
        return 0;
    prec->pact = 1;
    recGblGetTimeStamp(prec);
    if (status == 0) {
        // Masking comes before shifting because the mask is in the raw position: with mask 0xF00
        // and shft 8, 0x5A3 becomes 0x500 and then 5.
        epicsUInt32 raw = r->mask ? r->rval & r->mask : r->rval;
        if (r->shft > 0)
            raw >>= r->shft;
        if (r->sdef) {
            // Stays 65535 when no state matches, which selects unsv below. If two states share a
            // raw value, the lower index wins.
            r->val = 65535;
            for (int i = 0; i < 16; i++)
                if (r->vl[i] == raw) {
                    r->val = static_cast<epicsEnum16>(i);
                    break;
                }
        } else {
            r->val = static_cast<epicsEnum16>(raw);
        }
        // Status 2 means the device filled val itself, so the conversion is skipped and just the
        // undefined flag is cleared; any other status leaves the flag alone.
        prec->udf = 0;
    } else if (status == 2) {
        prec->udf = 0;
    }
    if (prec->udf) {
        recGblSetSevr(prec, UDF_ALARM, prec->udfs);
    } else {
        recGblSetSevr(prec, STATE_ALARM, r->val < 16 ? r->sv[r->val] : r->unsv);
        // Compared before lalm is updated, so the change alarm is raised once per change of state.
        if (r->val != r->lalm)
            recGblSetSevr(prec, COS_ALARM, r->cosv);
        r->lalm = r->val;
    }
    // Must come after all the alarm calls above, since it settles their severity and gives the
    // event bits for it.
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
    recGblFwdLink(prec);
    prec->pact = 0;
    return 0;
}

static const rset mbbiRset = {initRecord, process, mbbSpecial<R>, nullptr, nullptr, nullptr, nullptr, nullptr,
                              mbbEnumStr<R>, mbbEnumStrs<R>, mbbPutEnumStr<R>, nullptr, nullptr, nullptr};
static const dbRecordType mbbiType = {"mbbi", mbbiFields, NFIELDS(mbbiFields), sizeof(R), &mbbiRset, nullptr, 0, "VAL"};
static dbTypeRegistrar reg(&mbbiType);

static long softRead(dbCommon *prec)
{
    R *r = reinterpret_cast<R *>(prec);
    long st = devSoftRead(prec, &r->inp, DBR_ENUM, &r->val);
    // A successful read returns 2 so that process does not overwrite val with a conversion of
    // rval.
    return st ? st : 2;
}
static long rawRead(dbCommon *prec)
{
    R *r = reinterpret_cast<R *>(prec);
    // Fills rval and returns 0 on success, which sends the value through mask, shift and state
    // lookup.
    return devSoftRead(prec, &r->inp, DBR_LONG, &r->rval);
}
static long softInit(dbCommon *prec)
{
    return devSoftInitInput(prec, &reinterpret_cast<R *>(prec)->inp, DBR_ENUM, &reinterpret_cast<R *>(prec)->val);
}
static const dset softDev = {"Soft Channel", nullptr, nullptr, softInit, nullptr, softRead, nullptr, false};
static const dset rawDev = {"Raw Soft Channel", nullptr, nullptr, nullptr, nullptr, rawRead, nullptr, false};
static dbDeviceRegistrar d1("mbbi", &softDev), d2("mbbi", &rawDev);
