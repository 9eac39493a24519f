// The ao record: an analog output with drive limits, rate of change, conversion to raw and
// the invalid-output action.
#include "dbRecSupport.h"

// Takes a requested value from VAL or DOL, limits it, converts it to a raw count and hands it to
// the device. The request passes through convert(), which keeps the target in VAL and PVAL, the
// rate-limited output in OVAL and the count in RVAL. Alarms are checked next, since the
// invalid-output action depends on the pending severity, and only then is the device called. An
// asynchronous device ends the first pass early, and a second call posts the monitors and runs the
// forward link.
struct aoRecord {
    dbCommon common;
    double val;
    DBLINK out, dol;
    epicsEnum16 omsl, ivoa;
    double ivov;
    DISPLAY_MEMBERS;
    epicsEnum16 oif, linr;
    double oval, pval, oroc, drvh, drvl, eguf, egul, aoff, aslo, eslo, eoff;
    LIMIT_MEMBERS(double);
    DEADBAND_MEMBERS(double);
    epicsInt32 rval, oraw, rbv, orbv, roff;
    // Nonzero when the latest convert() changed OVAL; process() uses it to decide whether to post
    // OVAL.
    double omod;
    SIM_MEMBERS;
};

#define R aoRecord
static const dbFldDes aoFields[] = {
    FLD(R, "VAL", DBF_DOUBLE, val, true, 0, 0, nullptr, nullptr),
    OUTPUT_FIELDS(R),
    FLD(R, "IVOV", DBF_DOUBLE, ivov, false, 0, 2, nullptr, nullptr),
    DISPLAY_FIELDS(R),
    FLD(R, "OIF", DBF_MENU, oif, false, 0, 1, &menuOmslOif, nullptr),
    FLD(R, "LINR", DBF_MENU, linr, true, SPC_LINCONV, 1, &menuConvert, nullptr),
    FLD(R, "OVAL", DBF_DOUBLE, oval, false, 0, 3, nullptr, nullptr),
    FLD(R, "PVAL", DBF_DOUBLE, pval, false, SPC_NOMOD, 3, nullptr, nullptr),
    FLD(R, "OROC", DBF_DOUBLE, oroc, false, 0, 1, nullptr, nullptr),
    FLD(R, "DRVH", DBF_DOUBLE, drvh, true, 0, 1, nullptr, nullptr),
    FLD(R, "DRVL", DBF_DOUBLE, drvl, true, 0, 1, nullptr, nullptr),
    FLD(R, "EGUF", DBF_DOUBLE, eguf, true, SPC_LINCONV, 1, nullptr, nullptr),
    FLD(R, "EGUL", DBF_DOUBLE, egul, true, SPC_LINCONV, 1, nullptr, nullptr),
    FLD(R, "AOFF", DBF_DOUBLE, aoff, true, 0, 1, nullptr, nullptr),
    FLD(R, "ASLO", DBF_DOUBLE, aslo, true, 0, 1, nullptr, "1"),
    FLD(R, "ESLO", DBF_DOUBLE, eslo, true, 0, 1, nullptr, "1"),
    FLD(R, "EOFF", DBF_DOUBLE, eoff, true, 0, 1, nullptr, nullptr),
    LIMIT_FIELDS(R, DBF_DOUBLE),
    DEADBAND_FIELDS(R, DBF_DOUBLE),
    FLD(R, "RVAL", DBF_LONG, rval, true, 0, 0, nullptr, nullptr),
    FLD(R, "ORAW", DBF_LONG, oraw, false, SPC_NOMOD, 3, nullptr, nullptr),
    FLD(R, "RBV", DBF_LONG, rbv, false, SPC_NOMOD, 0, nullptr, nullptr),
    FLD(R, "ORBV", DBF_LONG, orbv, false, SPC_NOMOD, 3, nullptr, nullptr),
    FLD(R, "ROFF", DBF_LONG, roff, true, 0, 1, nullptr, nullptr),
    SIM_FIELDS(R, DBF_OUTLINK),
};

static long initRecord(dbCommon *prec, int pass)
{
    R *r = reinterpret_cast<R *>(prec);
    if (pass == 0)
        return 0;
    // A nonzero result means a constant DOL has supplied VAL, so the record starts out defined.
    if (recGblInitConstantLink(&r->dol, DBR_DOUBLE, &r->val))
        prec->udf = 0;
    if (r->linr == 2 && r->eslo == 1 && r->eoff == 0)
        r->eoff = r->egul;
    if (prec->dset && prec->dset->init_record)
        prec->dset->init_record(prec);
    // Comes after the device's init_record, which may have set VAL. OVAL is the base for the first
    // OROC step and PVAL the base for the first increment from DOL.
    r->oval = r->pval = r->val;
    r->mlst = r->alst = r->lalm = r->val;
    r->oraw = r->rval;
    r->orbv = r->rbv;
    return 0;
}

// Inverse of the ai record's conversion, undoing its steps in reverse order. With ESLO 0.5, EOFF
// 10, ASLO 1, AOFF 0 and ROFF 0, a value of 60 gives RVAL 100. A zero ESLO yields 0 before the
// remaining steps, and a zero ASLO is skipped, so neither is divided by.
static void toRaw(R *r, double v)
{
    if (r->linr == 1 || r->linr == 2)
        v = r->eslo != 0 ? (v - r->eoff) / r->eslo : 0;
    v -= r->aoff;
    if (r->aslo != 0)
        v /= r->aslo;
    v -= r->roff;
    // Rounds halves away from zero: 2.5 becomes 3 and -2.5 becomes -3.
    v = v >= 0 ? std::floor(v + 0.5) : std::ceil(v - 0.5);
    // Clamped before the cast, because converting an out-of-range double to an integer is
    // undefined in C++.
    r->rval = v > 2147483647.0 ? 2147483647 : v < -2147483648.0 ? INT32_MIN : static_cast<epicsInt32>(v);
}

static void convert(R *r, double value)
{
    // Drive limits apply only when DRVH is above DRVL; equal limits, such as both 0, switch the
    // clamp off.
    if (r->drvh > r->drvl)
        value = std::min(std::max(value, r->drvl), r->drvh);
    // Stored before the rate limit, so VAL shows the target while OVAL may still be on its way.
    // With OVAL 0, target 10 and OROC 3, successive passes give OVAL 3, 6, 9 and 10.
    r->val = r->pval = value;
    if (r->oroc != 0 && std::isfinite(r->oval)) {
        double d = value - r->oval;
        if (std::fabs(d) > r->oroc)
            value = r->oval + (d > 0 ? r->oroc : -r->oroc);
    }
    r->omod = r->oval != value;
    r->oval = value;
    toRaw(r, value);
}

static long process(dbCommon *prec)
{
    R *r = reinterpret_cast<R *>(prec);
    bool pact = prec->pact;
    long status = 0;
    if (!pact) {
        double value = r->val;
        if (r->omsl == menuOmslclosed_loop && !dbLinkIsConstant(&r->dol)) {
            // In closed loop a value written to VAL is dropped in favour of the last target. That
            // target is the base for OIF 1 and is what VAL keeps if the DOL read fails. With PVAL
            // 5 and DOL 2, OIF 1 gives 7, otherwise 2.
            r->val = r->pval;
            double dolv;
            status = recFetchDol(r, DBR_DOUBLE, &dolv);
            if (status == 0) {
                value = r->oif == 1 ? r->val + dolv : dolv;
                prec->udf = 0;
            }
        }
        // After a failed DOL read the conversion is skipped, so OVAL and RVAL stay as they were;
        // the link alarm is already raised for the IVOA decision below.
        if (status == 0 || status == 1)
            convert(r, value);
        status = 0;
        prec->udf = std::isnan(r->val);
    }
    recGblGetTimeStamp(prec);
    // Has to precede recIvoaAction(), which reads the severity that this check may raise.
    recCheckLimits(r, r->val);
    if (!pact) {
        switch (recIvoaAction(prec, r->ivoa)) {
        case 0:
            status = recDeviceIo(prec);
            break;
        case 1:
            break;
        case 2:
            r->val = r->ivov;
            // IVOV goes through the same conversion, so drive limits and OROC apply to it too, and
            // PVAL takes it over as the new target.
            convert(r, r->ivov);
            status = recDeviceIo(prec);
            break;
        }
        // The write is still pending. The completion call skips fetch, conversion and write, and
        // does the posting below.
        if (prec->pact)
            return 0;
    }
    prec->pact = 1;
    if (pact)
        recGblGetTimeStamp(prec);
    recMonitorDeadband(r, r->val);
    if (r->omod)
        db_post_events(prec, &r->oval, DBE_VALUE | DBE_LOG);
    if (r->oraw != r->rval) {
        db_post_events(prec, &r->rval, DBE_VALUE | DBE_LOG);
        r->oraw = r->rval;
    }
    // Neither soft device below sets RBV; a change would come from a device that reads its output
    // back.
    if (r->orbv != r->rbv) {
        db_post_events(prec, &r->rbv, DBE_VALUE | DBE_LOG);
        r->orbv = r->rbv;
    }
    recGblFwdLink(prec);
    prec->pact = 0;
    (void)status;
    return 0;
}

static long getControl(dbAddr *a, double *upper, double *lower)
{
    // Control limits are the drive limits used by convert(), while the display range comes from
    // HOPR and LOPR.
    R *r = reinterpret_cast<R *>(a->precord);
    *upper = r->drvh;
    *lower = r->drvl;
    return 0;
}

static const rset aoRset = {initRecord, process, nullptr, nullptr, nullptr, nullptr,
                            recUnits<R>, recPrecision<R>, nullptr, nullptr, nullptr,
                            recGraphic<R>, getControl, recAlarm<R>};
static const dbRecordType aoType = {"ao", aoFields, NFIELDS(aoFields), sizeof(R), &aoRset, nullptr, 0, "VAL"};
static dbTypeRegistrar reg(&aoType);

static long softWrite(dbCommon *prec)
{
    R *r = reinterpret_cast<R *>(prec);
    // Sends OVAL rather than VAL, so the target of the link sees the rate-limited output.
    return devSoftWrite(prec, &r->out, DBR_DOUBLE, &r->oval);
}
static long rawWrite(dbCommon *prec)
{
    R *r = reinterpret_cast<R *>(prec);
    return devSoftWrite(prec, &r->out, DBR_LONG, &r->rval);
}
static const dset softDev = {"Soft Channel", nullptr, nullptr, nullptr, nullptr, softWrite, nullptr, false};
static const dset rawDev = {"Raw Soft Channel", nullptr, nullptr, nullptr, nullptr, rawWrite, nullptr, false};
static dbDeviceRegistrar d1("ao", &softDev), d2("ao", &rawDev);
