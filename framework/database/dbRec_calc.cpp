// The calc record: VAL computed from A..L (read from INPA..INPL) by the CALC expression.
#include "dbCalc.h"

struct calcRecord {
    dbCommon common;
    double val;
    char calc[CALC_SIZE];
    unsigned char rpcl[CALC_CODE];
    CALC_MEMBERS;
    DISPLAY_MEMBERS;
    LIMIT_MEMBERS(double);
    DEADBAND_MEMBERS(double);
};

#define R calcRecord
static const dbFldDes fields[] = {
    FLD(R, "VAL", DBF_DOUBLE, val, false, 0, 0, nullptr, nullptr),
    FLD(R, "CALC", DBF_STRING, calc, true, SPC_CALC, 1, nullptr, nullptr),
    CALC_INPUTS(R),
    DISPLAY_FIELDS(R),
    LIMIT_FIELDS(R, DBF_DOUBLE),
    DEADBAND_FIELDS(R, DBF_DOUBLE),
};

static long initRecord(dbCommon *prec, int pass)
{
    R *r = reinterpret_cast<R *>(prec);
    if (pass == 0)
        return 0;
    calcInitInputs(r);
    std::string why;
    if (!calcCompile(r->calc, r->rpcl, why)) {
        epicsStdoutPrintf("%s.CALC: %s\n", prec->name, why.c_str());
        r->rpcl[0] = 0;
    }
    r->mlst = r->alst = r->lalm = r->val;
    for (int i = 0; i < 12; i++)
        r->la[i] = r->a[i];
    return 0;
}

static long process(dbCommon *prec)
{
    R *r = reinterpret_cast<R *>(prec);
    prec->pact = 1;
    if (calcFetch(r)) {
        if (calcEval(r, r->rpcl, &r->val) != 0)
            recGblSetSevrMsg(prec, CALC_ALARM, INVALID_ALARM, "calcPerform");
        else
            prec->udf = std::isnan(r->val);
    }
    recGblGetTimeStamp(prec);
    recCheckLimits(r, r->val);
    epicsEnum16 sevr = prec->sevr;
    recMonitorDeadband(r, r->val);
    calcMonitorInputs(r, sevr != prec->sevr);
    recGblFwdLink(prec);
    prec->pact = 0;
    return 0;
}

// A new CALC is compiled; a bad one is refused (at load, the field set fails; at run time the
// text stays but the code is cleared, as on the platform).
static long special(dbAddr *a, int after)
{
    R *r = reinterpret_cast<R *>(a->precord);
    if (!after || strcmp(a->pfldDes->name, "CALC") != 0)
        return 0;
    std::string why;
    if (!calcCompile(r->calc, r->rpcl, why)) {
        dbSetPutError(why);
        r->rpcl[0] = 0;
        return S_db_badField;
    }
    return 0;
}

static const rset calcRset = {initRecord, process, special, nullptr, nullptr, nullptr,
                              recUnits<R>, recPrecision<R>, nullptr, nullptr, nullptr,
                              recGraphic<R>, recGraphic<R>, recAlarm<R>};
static const dbRecordType calcType = {"calc", fields, NFIELDS(fields), sizeof(R), &calcRset, nullptr, 0, "VAL"};
static dbTypeRegistrar reg(&calcType);
