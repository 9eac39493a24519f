// The calcout record: a calc whose result (or OCAL's) is written to OUT when OOPT says so,
// after ODLY seconds when that is set (the record stays active through the delay).
#include "dbCalc.h"

// Evaluates CALC over the inputs, decides by oopt whether to output, and hands the result, or
// OCAL's, to the device. Control runs from process through wanted and execOutput to finish. With
// odly above 0 the first pass stops after requesting a callback, leaving pact set, and the second
// call resumes at execOutput. dlya tells that call apart from the completion of an asynchronous
// write. clcv and oclv hold the compile results, 0 for good and -1 for bad.
struct calcoutRecord {
    dbCommon common;
    double val, pval, oval;
    char calc[CALC_SIZE], ocal[CALC_SIZE];
    unsigned char rpcl[CALC_CODE], orpc[CALC_CODE];
    epicsInt32 clcv, oclv;
    CALC_MEMBERS;
    DBLINK out;
    epicsEnum16 oopt, dopt, ivoa;
    double ivov, odly;
    epicsUInt8 dlya;
    char oevt[40];
    DISPLAY_MEMBERS;
    LIMIT_MEMBERS(double);
    DEADBAND_MEMBERS(double);
};

#define R calcoutRecord
static const dbFldDes fields[] = {
    FLD(R, "VAL", DBF_DOUBLE, val, false, 0, 0, nullptr, nullptr),
    FLD(R, "PVAL", DBF_DOUBLE, pval, false, SPC_NOMOD, 3, nullptr, nullptr),
    FLD(R, "OVAL", DBF_DOUBLE, oval, false, 0, 1, nullptr, nullptr),
    FLD(R, "CALC", DBF_STRING, calc, true, SPC_CALC, 1, nullptr, nullptr),
    FLD(R, "OCAL", DBF_STRING, ocal, true, SPC_CALC, 1, nullptr, nullptr),
    FLD(R, "CLCV", DBF_LONG, clcv, false, SPC_NOMOD, 3, nullptr, nullptr),
    FLD(R, "OCLV", DBF_LONG, oclv, false, SPC_NOMOD, 3, nullptr, nullptr),
    CALC_INPUTS(R),
    FLD(R, "OUT", DBF_OUTLINK, out, false, 0, 1, nullptr, nullptr),
    FLD(R, "OOPT", DBF_MENU, oopt, false, 0, 1, &menuCalcoutOopt, nullptr),
    FLD(R, "DOPT", DBF_MENU, dopt, false, 0, 1, &menuCalcoutDopt, nullptr),
    FLD(R, "IVOA", DBF_MENU, ivoa, false, 0, 2, &menuIvoa, nullptr),
    FLD(R, "IVOV", DBF_DOUBLE, ivov, false, 0, 2, nullptr, nullptr),
    FLD(R, "ODLY", DBF_DOUBLE, odly, false, 0, 1, nullptr, nullptr),
    FLD(R, "DLYA", DBF_UCHAR, dlya, false, SPC_NOMOD, 1, nullptr, nullptr),
    FLD(R, "OEVT", DBF_STRING, oevt, false, 0, 1, nullptr, nullptr),
    DISPLAY_FIELDS(R),
    LIMIT_FIELDS(R, DBF_DOUBLE),
    DEADBAND_FIELDS(R, DBF_DOUBLE),
};

static void compileBoth(R *r, bool report)
{
    std::string why;
    r->clcv = calcCompile(r->calc, r->rpcl, why) ? 0 : -1;
    if (r->clcv && report)
        epicsStdoutPrintf("%s.CALC: %s\n", r->common.name, why.c_str());
    r->oclv = 0;
    if (r->ocal[0]) {
        r->oclv = calcCompile(r->ocal, r->orpc, why) ? 0 : -1;
        // oclv is set either way, but the message is printed only when dopt selects OCAL, because
        // execOutput does not evaluate it otherwise.
        if (r->oclv && report && r->dopt == 1)
            epicsStdoutPrintf("%s.OCAL: %s\n", r->common.name, why.c_str());
    } else {
        // An empty OCAL counts as good, and clearing the first code byte drops whatever was
        // compiled before.
        r->orpc[0] = 0;
    }
}

static long initRecord(dbCommon *prec, int pass)
{
    R *r = reinterpret_cast<R *>(prec);
    if (pass == 0)
        return 0;
    calcInitInputs(r);
    compileBoth(r, true);
    if (prec->dset && prec->dset->init_record)
        prec->dset->init_record(prec);
    r->pval = r->val;
    r->mlst = r->alst = r->lalm = r->val;
    for (int i = 0; i < 12; i++)
        r->la[i] = r->a[i];
    return 0;
}

static bool wanted(const R *r)
{
    switch (r->oopt) {
    // Written as a negated <= so that a NaN on either side, which makes the comparison false,
    // counts as a change. With mdel 0.5, going from 1.0 to 1.4 gives no output and 1.0 to 1.6
    // does.
    case 1: return !(std::fabs(r->pval - r->val) <= r->mdel);
    case 2: return r->val == 0;
    case 3: return r->val != 0;
    // This case and the next fire on the transition only: 3 to 0 here, 0 to 3 below. They need
    // pval to be still the previous pass's value.
    case 4: return r->pval != 0 && r->val == 0;
    case 5: return r->pval == 0 && r->val != 0;
    default: return true;
    }
}

static void execOutput(R *r)
{
    dbCommon *prec = &r->common;
    if (r->dopt == 1) {
        double v = r->val;
        // On failure oval keeps its last value, and both the write and the event are skipped.
        if (calcEval(r, r->orpc, &v) != 0) {
            recGblSetSevrMsg(prec, CALC_ALARM, INVALID_ALARM, "OCAL calcPerform");
            return;
        }
        r->oval = v;
    } else {
        r->oval = r->val;
    }
    if (prec->udf)
        recGblSetSevr(prec, UDF_ALARM, prec->udfs);
    // Action 1 drops the write and the event; action 2 replaces oval itself, so the OVAL posted
    // later shows the substitute. The undefined alarm is raised first so that it is in place when
    // this decision is made.
    switch (recIvoaAction(prec, r->ivoa)) {
    case 0: break;
    case 1: return;
    case 2: r->oval = r->ivov; break;
    }
    recDeviceIo(prec);
    // The event follows the call to the device and does not wait for an asynchronous write to
    // complete.
    int ev = eventNameToNumber(r->oevt);
    if (ev > 0)
        postEvent(ev);
}

static void finish(R *r)
{
    dbCommon *prec = &r->common;
    // Saved before recMonitorDeadband so that a severity change made there can be passed on to
    // calcMonitorInputs.
    epicsEnum16 sevr = prec->sevr;
    recMonitorDeadband(r, r->val);
    calcMonitorInputs(r, sevr != prec->sevr);
    db_post_events(prec, &r->oval, DBE_VALUE | DBE_LOG);
    recGblFwdLink(prec);
    prec->pact = 0;
}

static long process(dbCommon *prec)
{
    R *r = reinterpret_cast<R *>(prec);
    if (prec->pact) {
        // The delay ended: write now, then finish.
        if (r->dlya) {
            // Cleared before the write, so that a later call with pact set goes straight to finish
            // and does not write again.
            r->dlya = 0;
            db_post_events(prec, &r->dlya, DBE_VALUE);
            execOutput(r);
            // Finish here only if nothing is left to wait for: a set asyncPut means the device
            // completes later, and a clear pact means the record has already been finished.
            if (prec->pact && !r->dlya && !prec->node->asyncPut)
                finish(r);
        } else {
            finish(r);
        }
        return 0;
    }
    prec->pact = 1;
    if (calcFetch(r)) {
        // A bad compile skips evaluation and raises the same alarm as a failed one. The output
        // decision below still runs.
        if (r->clcv || calcEval(r, r->rpcl, &r->val) != 0)
            recGblSetSevrMsg(prec, CALC_ALARM, INVALID_ALARM, "calcPerform");
        else
            prec->udf = std::isnan(r->val);
    }
    recCheckLimits(r, r->val);
    recGblGetTimeStamp(prec);
    bool out = wanted(r);
    // Must come after wanted. It is updated even when nothing is output, so changes are measured
    // from the previous pass, not the last output: with mdel 1, steps of 0.4 never trigger.
    r->pval = r->val;
    if (out) {
        if (r->odly > 0) {
            r->dlya = 1;
            db_post_events(prec, &r->dlya, DBE_VALUE);
            // Returning with pact set keeps the record active, so the delayed call writes the val
            // computed now without fetching the inputs again.
            callbackRequestProcessCallbackDelayed(prec->prio, prec, r->odly);
            return 0;
        }
        execOutput(r);
        if (prec->node->asyncPut)
            return 0; // the device completes later, and the record finishes then
    }
    finish(r);
    return 0;
}

// A bad expression put at run time is kept as text with CLCV/OCLV set: the put succeeds.
static long special(dbAddr *a, int after)
{
    R *r = reinterpret_cast<R *>(a->precord);
    if (!after)
        return 0;
    // Anything not named CALC is compiled as OCAL, so another field routed here would need its own
    // branch.
    bool isCalc = strcmp(a->pfldDes->name, "CALC") == 0;
    std::string why;
    bool ok = calcCompile(isCalc ? r->calc : r->ocal, isCalc ? r->rpcl : r->orpc, why);
    // A reference, because db_post_events identifies the field by its address; a copy would not be
    // recognised as CLCV or OCLV.
    epicsInt32 &v = isCalc ? r->clcv : r->oclv;
    v = ok ? 0 : -1;
    db_post_events(a->precord, &v, DBE_VALUE);
    if (!ok && !dbIocInitStarted()) {
        // At load a bad expression fails the field set.
        dbSetPutError(why);
        return S_db_badField;
    }
    return 0;
}

static const rset calcoutRset = {initRecord, process, special, nullptr, nullptr, nullptr,
                                 recUnits<R>, recPrecision<R>, nullptr, nullptr, nullptr,
                                 recGraphic<R>, recGraphic<R>, recAlarm<R>};
static const dbRecordType calcoutType = {"calcout", fields, NFIELDS(fields), sizeof(R), &calcoutRset, nullptr, 0, "VAL"};
static dbTypeRegistrar reg(&calcoutType);

static long softWrite(dbCommon *prec)
{
    R *r = reinterpret_cast<R *>(prec);
    return devSoftWrite(prec, &r->out, DBR_DOUBLE, &r->oval);
}
static const dset softDev = {"Soft Channel", nullptr, nullptr, nullptr, nullptr, softWrite, nullptr, false};
static dbDeviceRegistrar d1("calcout", &softDev);
