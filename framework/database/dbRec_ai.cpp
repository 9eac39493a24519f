// The ai record: an analog input with conversion, smoothing, limits and deadbands.
#include "dbRecSupport.h"

// Turns a raw count or a ready-made value into an engineering value, then checks alarm limits and
// posts monitors. The device routine's status steers processing: 0 means RVAL is fresh and
// convert() must derive VAL, 2 means VAL is already final, and other codes keep the old VAL. Raw
// Soft Channel takes the first path and Soft Channel the second, so smoothing exists in both
// convert() and softRead(). They share the init flag, which marks that a first sample has arrived.
struct aiRecord {
    dbCommon common;
    double val;
    DBLINK inp;
    DISPLAY_MEMBERS;
    epicsEnum16 linr;
    double eguf, egul, aoff, aslo, eslo, eoff, smoo;
    LIMIT_MEMBERS(double);
    DEADBAND_MEMBERS(double);
    epicsInt32 rval, oraw, roff;
    double sval;
    // Zero until a first sample is stored, so that sample is not averaged with a VAL that was
    // never measured.
    epicsUInt8 init;
    SIM_MEMBERS;
};

#define R aiRecord
static const dbFldDes aiFields[] = {
    FLD(R, "VAL", DBF_DOUBLE, val, true, 0, 0, nullptr, nullptr),
    FLD(R, "INP", DBF_INLINK, inp, false, 0, 1, nullptr, nullptr),
    DISPLAY_FIELDS(R),
    FLD(R, "LINR", DBF_MENU, linr, true, SPC_LINCONV, 1, &menuConvert, nullptr),
    FLD(R, "EGUF", DBF_DOUBLE, eguf, true, SPC_LINCONV, 1, nullptr, nullptr),
    FLD(R, "EGUL", DBF_DOUBLE, egul, true, SPC_LINCONV, 1, nullptr, nullptr),
    FLD(R, "AOFF", DBF_DOUBLE, aoff, true, 0, 1, nullptr, nullptr),
    FLD(R, "ASLO", DBF_DOUBLE, aslo, true, 0, 1, nullptr, "1"),
    FLD(R, "ESLO", DBF_DOUBLE, eslo, true, 0, 1, nullptr, "1"),
    FLD(R, "EOFF", DBF_DOUBLE, eoff, true, 0, 1, nullptr, nullptr),
    FLD(R, "SMOO", DBF_DOUBLE, smoo, false, 0, 1, nullptr, nullptr),
    LIMIT_FIELDS(R, DBF_DOUBLE),
    DEADBAND_FIELDS(R, DBF_DOUBLE),
    FLD(R, "RVAL", DBF_LONG, rval, true, 0, 0, nullptr, nullptr),
    FLD(R, "ORAW", DBF_LONG, oraw, false, SPC_NOMOD, 3, nullptr, nullptr),
    FLD(R, "ROFF", DBF_LONG, roff, true, 0, 1, nullptr, nullptr),
    FLD(R, "SVAL", DBF_DOUBLE, sval, false, 0, 1, nullptr, nullptr),
    SIM_FIELDS(R, DBF_INLINK),
};

static long initRecord(dbCommon *prec, int pass)
{
    R *r = reinterpret_cast<R *>(prec);
    if (pass == 0)
        return 0;
    // ESLO 1 and EOFF 0 are taken as "not configured", and the offset then starts at EGUL. This
    // runs before the device's init_record, which can still replace it.
    if (r->linr == 2 && r->eslo == 1 && r->eoff == 0)
        r->eoff = r->egul;
    if (prec->dset && prec->dset->init_record)
        prec->dset->init_record(prec);
    // Must follow the device's init_record, which may load VAL or RVAL from a constant INP; the
    // deadbands then start from the loaded value.
    r->mlst = r->alst = r->val;
    r->lalm = r->val;
    r->oraw = r->rval;
    return 0;
}

static void convert(R *r)
{
    // Summed as doubles, so RVAL plus ROFF cannot overflow 32 bits. With RVAL 100, ROFF 0, ASLO 1,
    // AOFF 0, ESLO 0.5 and EOFF 10, VAL becomes 60 when LINR is 1 or 2.
    double v = static_cast<double>(r->rval) + static_cast<double>(r->roff);
    if (r->aslo != 0)
        v *= r->aslo;
    v += r->aoff;
    if (r->linr == 1 || r->linr == 2)
        v = v * r->eslo + r->eoff;
    // SMOO is the weight of the old value: VAL 10, new 20 and SMOO 0.75 give 12.5. A non-finite
    // old VAL is left out, as it would otherwise stick in the average for good.
    if (r->smoo != 0 && r->init && std::isfinite(r->val))
        r->val = v * (1.0 - r->smoo) + r->val * r->smoo;
    else
        r->val = v;
    r->init = 1;
    r->common.udf = std::isnan(r->val);
}

static long process(dbCommon *prec)
{
    R *r = reinterpret_cast<R *>(prec);
    bool pact = prec->pact;
    long status = recDeviceIo(prec);
    if (!pact && prec->pact)
        return 0;
    prec->pact = 1;
    recGblGetTimeStamp(prec);
    if (status == 0)
        convert(r);
    else if (status == 2)
        prec->udf = std::isnan(r->val);
    // Limits come before the monitor step, because that step resets the alarms and puts the
    // outcome in its event mask.
    recCheckLimits(r, r->val);
    recMonitorDeadband(r, r->val);
    if (r->oraw != r->rval) {
        db_post_events(prec, &r->rval, DBE_VALUE | DBE_LOG);
        r->oraw = r->rval;
    }
    recGblFwdLink(prec);
    prec->pact = 0;
    return 0;
}

static long special(dbAddr *a, int after)
{
    R *r = reinterpret_cast<R *>(a->precord);
    if (after && a->pfldDes->special == SPC_LINCONV && a->precord->dset && a->precord->dset->special_linconv)
        return a->precord->dset->special_linconv(a->precord, after);
    (void)r;
    return 0;
}

static const rset aiRset = {initRecord, process, special, nullptr, nullptr, nullptr,
                            recUnits<R>, recPrecision<R>, nullptr, nullptr, nullptr,
                            recGraphic<R>, recGraphic<R>, recAlarm<R>};
static const dbRecordType aiType = {"ai", aiFields, NFIELDS(aiFields), sizeof(R), &aiRset, nullptr, 0, "VAL"};
// Must stay below the field table and aiType: objects in one source file are initialised in order
// of definition, and registration passes their address on.
static dbTypeRegistrar reg(&aiType);

// Soft Channel reads VAL (and smooths it itself); Raw Soft Channel reads RVAL for conversion.
static long softInit(dbCommon *prec)
{
    return devSoftInitInput(prec, &reinterpret_cast<R *>(prec)->inp, DBR_DOUBLE, &reinterpret_cast<R *>(prec)->val);
}
static long softRead(dbCommon *prec)
{
    R *r = reinterpret_cast<R *>(prec);
    // Reads into a local copy, so a failed read leaves VAL untouched.
    double v = r->val;
    long st = devSoftRead(prec, &r->inp, DBR_DOUBLE, &v);
    if (st)
        return st;
    // With a constant INP, VAL keeps what was loaded at init or written since; process() then only
    // re-derives UDF from it.
    if (!dbLinkIsConstant(&r->inp)) {
        if (r->smoo != 0 && r->init && std::isfinite(r->val) && std::isfinite(v))
            v = v * (1.0 - r->smoo) + r->val * r->smoo;
        r->val = v;
        r->init = 1;
    }
    return 2;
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
static dbDeviceRegistrar d1("ai", &softDev), d2("ai", &rawDev);

