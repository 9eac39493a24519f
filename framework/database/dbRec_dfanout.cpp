// The dfanout record: VAL (from DOL in closed_loop) written to OUTA..OUTH, all, one or by mask.
#include "dbRecSupport.h"

// Sends one number to up to eight output links in a pass. process first settles val, from DOL in
// closed_loop or as last put, then refreshes the selection and lets selm choose which links put
// writes. Limits and monitors come after the writes, so a link failure raised in put can be
// published in the same pass.
struct dfanoutRecord {
    dbCommon common;
    double val;
    epicsEnum16 selm;
    epicsUInt16 seln;
    DBLINK sell;
    DBLINK dol;
    epicsEnum16 omsl;
    DBLINK out[8];
    DISPLAY_MEMBERS;
    LIMIT_MEMBERS(double);
    DEADBAND_MEMBERS(double);
    epicsUInt16 oseln;
};

#define R dfanoutRecord
#define OUTX(n, i) FLD(R, n, DBF_OUTLINK, out[i], false, 0, 1, nullptr, nullptr)
static const dbFldDes fields[] = {
    FLD(R, "VAL", DBF_DOUBLE, val, true, 0, 0, nullptr, nullptr),
    FLD(R, "SELM", DBF_MENU, selm, false, 0, 1, &menuSelm, nullptr),
    FLD(R, "SELN", DBF_USHORT, seln, false, 0, 1, nullptr, "1"),
    FLD(R, "SELL", DBF_INLINK, sell, false, 0, 1, nullptr, nullptr),
    FLD(R, "DOL", DBF_INLINK, dol, false, 0, 1, nullptr, nullptr),
    FLD(R, "OMSL", DBF_MENU, omsl, false, 0, 1, &menuOmsl, nullptr),
    OUTX("OUTA", 0), OUTX("OUTB", 1), OUTX("OUTC", 2), OUTX("OUTD", 3),
    OUTX("OUTE", 4), OUTX("OUTF", 5), OUTX("OUTG", 6), OUTX("OUTH", 7),
    DISPLAY_FIELDS(R),
    LIMIT_FIELDS(R, DBF_DOUBLE),
    DEADBAND_FIELDS(R, DBF_DOUBLE),
};

static long initRecord(dbCommon *prec, int pass)
{
    R *r = reinterpret_cast<R *>(prec);
    if (pass == 0)
        return 0;
    if (recGblInitConstantLink(&r->dol, DBR_DOUBLE, &r->val))
        prec->udf = 0;
    recGblInitConstantLink(&r->sell, DBR_ENUM, &r->seln);
    // Follows the constant link load, so the first pass compares against the loaded value.
    r->mlst = r->alst = r->lalm = r->val;
    r->oseln = r->seln;
    return 0;
}

static void put(R *r, int i)
{
    static const char *const names[8] = {"OUTA", "OUTB", "OUTC", "OUTD", "OUTE", "OUTF", "OUTG", "OUTH"};
    // An undefined link is skipped without an alarm. A failed write raises one but does not stop
    // the caller's loop, so the remaining links are still written.
    if (dbLinkIsDefined(&r->out[i]) && dbPutLink(&r->out[i], DBR_DOUBLE, &r->val, 1) != 0)
        recGblSetSevrMsg(&r->common, LINK_ALARM, INVALID_ALARM, "field %s", names[i]);
}

static long process(dbCommon *prec)
{
    R *r = reinterpret_cast<R *>(prec);
    prec->pact = 1;
    // A constant DOL was loaded at init and is not fetched again, which would overwrite a value
    // put to VAL since.
    if (r->omsl == menuOmslclosed_loop && !dbLinkIsConstant(&r->dol)) {
        double v;
        // Fetched into a local so that a failure leaves val and udf alone; the links then receive
        // the old value.
        if (recFetchDol(r, DBR_DOUBLE, &v) == 0) {
            r->val = v;
            prec->udf = 0;
        }
    } else {
        prec->udf = std::isnan(r->val);
    }
    recReadSelection(r);
    switch (r->selm) {
    case 0:
        for (int i = 0; i < 8; i++)
            put(r, i);
        break;
    case 1:
        // seln counts from 1 here: 3 writes OUTC, 0 writes nothing and raises no alarm, and 9
        // raises the alarm without a write.
        if (r->seln > 8)
            recGblSetSevr(prec, SOFT_ALARM, INVALID_ALARM);
        else if (r->seln > 0)
            put(r, r->seln - 1);
        break;
    case 2:
        // Bit 0 stands for OUTA, so seln 5 writes OUTA and OUTC. Bits above 7 are ignored.
        for (int i = 0; i < 8; i++)
            if (r->seln & (1u << i))
                put(r, i);
        break;
    }
    recGblGetTimeStamp(prec);
    recCheckLimits(r, r->val);
    recMonitorDeadband(r, r->val);
    recPostSelection(r);
    recGblFwdLink(prec);
    prec->pact = 0;
    return 0;
}

static const rset dfanoutRset = {initRecord, process, nullptr, nullptr, nullptr, nullptr,
                                 recUnits<R>, recPrecision<R>, nullptr, nullptr, nullptr,
                                 recGraphic<R>, recGraphic<R>, recAlarm<R>};
static const dbRecordType dfanoutType = {"dfanout", fields, NFIELDS(fields), sizeof(R), &dfanoutRset, nullptr, 0, "VAL"};
static dbTypeRegistrar reg(&dfanoutType);
