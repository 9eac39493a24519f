// The integer records: longin, longout (32 bits) and int64in, int64out, one template each.
#include "dbRecSupport.h"

template <class T> struct intInRecord {
    dbCommon common;
    T val;
    DBLINK inp;
    char egu[16];
    T hopr, lopr;
    LIMIT_MEMBERS(T);
    DEADBAND_MEMBERS(T);
    double aftc;
    SIM_MEMBERS;
};

template <class T> struct intOutRecord {
    dbCommon common;
    T val;
    DBLINK out, dol;
    epicsEnum16 omsl, ivoa;
    T ivov;
    char egu[16];
    T hopr, lopr, drvh, drvl;
    LIMIT_MEMBERS(T);
    DEADBAND_MEMBERS(T);
    // Holds val as it stood at the end of the last first-entry pass of outProcess, so outputWanted
    // can detect changes and transitions to or from zero.
    T pval;
    epicsEnum16 oopt, ooch;
    // Set by outInit and by outSpecial, and cleared by outProcess once an output was wanted; it
    // lets oopt 1 ask for a write although val did not change.
    epicsUInt8 outChanged;
    SIM_MEMBERS;
};

namespace {

template <class T> struct intTraits;
template <> struct intTraits<epicsInt32> {
    static constexpr dbfType dbf = DBF_LONG;
    static constexpr short dbr = DBR_LONG;
};
template <> struct intTraits<epicsInt64> {
    static constexpr dbfType dbf = DBF_INT64;
    static constexpr short dbr = DBR_DOUBLE;
};

template <class R> long intPrecision(const dbAddr *, long *p)
{
    *p = 0;
    return 0;
}
template <class R> long intGraphic(dbAddr *a, double *upper, double *lower)
{
    const R *r = reinterpret_cast<const R *>(a->precord);
    *upper = static_cast<double>(r->hopr);
    *lower = static_cast<double>(r->lopr);
    return 0;
}
// Works for intOutRecord alone, since intInRecord has no drvh or drvl; the input tables below put
// intGraphic in this slot instead.
template <class R> long intControl(dbAddr *a, double *upper, double *lower)
{
    const R *r = reinterpret_cast<const R *>(a->precord);
    *upper = static_cast<double>(r->drvh);
    *lower = static_cast<double>(r->drvl);
    return 0;
}

// A value of the link's type into the record's integer type; int64 goes through a double only
// where the link cannot carry more.
template <class T> long readLink(dbCommon *prec, DBLINK *l, T *val)
{
    // A constant link was already loaded by inInit or outInit, so there is nothing to fetch: val
    // stays as it is and the status is success.
    if (dbLinkIsConstant(l))
        return 0;
    long st;
    // The size of T picks the path. Both branches are compiled for both types, which is why the
    // 64-bit one goes through a local double instead of passing val itself.
    if (sizeof(T) == 4) {
        st = devSoftRead(prec, l, DBR_LONG, val);
    } else {
        // Seeding d with the current value keeps it defined whatever the read does. A double holds
        // integers exactly up to 2^53, so larger magnitudes may be rounded on this path.
        double d = static_cast<double>(*val);
        st = devSoftRead(prec, l, DBR_DOUBLE, &d);
        if (!st)
            *val = static_cast<T>(d);
    }
    return st;
}

template <class T> long inInit(dbCommon *prec, int pass)
{
    using R = intInRecord<T>;
    R *r = reinterpret_cast<R *>(prec);
    // All the work here belongs to the later pass; the record has no buffers that would have to
    // exist earlier.
    if (pass == 0)
        return 0;
    double d = 0;
    if (sizeof(T) == 4) {
        // The undefined flag is dropped only when the link really supplied a constant; otherwise
        // it stays until a process call succeeds or device support clears it.
        if (recGblInitConstantLink(&r->inp, DBR_LONG, &r->val))
            prec->udf = 0;
    } else if (recGblInitConstantLink(&r->inp, DBR_DOUBLE, &d)) {
        r->val = static_cast<T>(d);
        prec->udf = 0;
    }
    // Device support runs after the constant is loaded, so a value it sets wins, and before the
    // copies below, so they pick that value up.
    if (prec->dset && prec->dset->init_record)
        prec->dset->init_record(prec);
    // The comparison values start equal to val, so the first process measures changes from the
    // initial value and not from zero.
    r->mlst = r->alst = r->lalm = r->val;
    return 0;
}

template <class T> long inProcess(dbCommon *prec)
{
    using R = intInRecord<T>;
    R *r = reinterpret_cast<R *>(prec);
    // The flag must be saved before the device call, because the device may set it. Clear on entry
    // and set afterwards means that I/O was started but is not finished.
    bool pact = prec->pact;
    long status = recDeviceIo(prec);
    // Asynchronous start: leave with pact set and do nothing else. The completion call enters with
    // pact already set, calls the device again to collect the value, and passes this test.
    if (!pact && prec->pact)
        return 0;
    // Stays set until the forward link has run, so a chain of links that leads back here finds the
    // record busy instead of processing it recursively.
    prec->pact = 1;
    recGblGetTimeStamp(prec);
    if (status == 0)
        prec->udf = 0;
    recCheckLimits(r, r->val);
    recMonitorDeadband(r, r->val);
    recGblFwdLink(prec);
    prec->pact = 0;
    return 0;
}

template <class T> long outInit(dbCommon *prec, int pass)
{
    using R = intOutRecord<T>;
    R *r = reinterpret_cast<R *>(prec);
    if (pass == 0)
        return 0;
    double d = 0;
    if (sizeof(T) == 4) {
        // The initial value of an output comes from dol, not from out. This is the one time a
        // constant dol is used, since outProcess skips constant links.
        if (recGblInitConstantLink(&r->dol, DBR_LONG, &r->val))
            prec->udf = 0;
    } else if (recGblInitConstantLink(&r->dol, DBR_DOUBLE, &d)) {
        r->val = static_cast<T>(d);
        prec->udf = 0;
    }
    if (prec->dset && prec->dset->init_record)
        prec->dset->init_record(prec);
    // With pval equal to val, the first process sees no change and no transition, for example no
    // zero to non-zero step for an initial value of 7.
    r->mlst = r->alst = r->lalm = r->pval = r->val;
    // Counts the initial link as new, so with oopt 1 and ooch set the first process writes even
    // though val equals pval.
    r->outChanged = 1;
    return 0;
}

// Decides from val and the previous pval, so it must run before outProcess updates pval. With pval
// 0 and val 5, cases 1, 3 and 5 ask for output while 2 and 4 do not; an oopt outside 1 to 5 always
// writes.
template <class R> bool outputWanted(R *r)
{
    bool changed = r->val != r->pval;
    switch (r->oopt) {
    case 1: return changed || (r->ooch && r->outChanged);
    case 2: return r->val == 0;
    case 3: return r->val != 0;
    case 4: return r->pval != 0 && r->val == 0;
    case 5: return r->pval == 0 && r->val != 0;
    default: return true;
    }
}

template <class T> long outProcess(dbCommon *prec)
{
    using R = intOutRecord<T>;
    R *r = reinterpret_cast<R *>(prec);
    bool pact = prec->pact;
    long status = 0;
    // New values are fetched and limited on the first entry alone; a completion call must finish
    // with the value that was already sent.
    if (!pact) {
        if (r->omsl == menuOmslclosed_loop && !dbLinkIsConstant(&r->dol)) {
            // The read goes into a copy, so a failed link raises the alarm but leaves val and the
            // undefined flag alone.
            T v = r->val;
            status = readLink<T>(prec, &r->dol, &v);
            if (status)
                recGblSetSevrMsg(prec, LINK_ALARM, INVALID_ALARM, "field DOL");
            else
                r->val = v, prec->udf = 0;
        }
        // Equal or reversed limits switch the clamp off, so leaving both at 0 means unlimited.
        // With drvl 0 and drvh 100, 150 becomes 100 and -5 becomes 0, whether the value came from
        // dol or from a put.
        if (r->drvh > r->drvl)
            r->val = std::min(std::max(r->val, r->drvl), r->drvh);
    }
    recGblGetTimeStamp(prec);
    if (prec->udf)
        recGblSetSevr(prec, UDF_ALARM, prec->udfs);
    // The undefined and limit alarms are raised before recIvoaAction is asked, so that its choice
    // can take them into account.
    recCheckLimits(r, r->val);
    if (!pact) {
        if (outputWanted(r)) {
            // Result 0 writes val, 1 writes nothing, and 2 replaces val by ivov first. That
            // replacement comes after the clamp and the limit check, so ivov goes out as
            // configured.
            switch (recIvoaAction(prec, r->ivoa)) {
            case 0: status = recDeviceIo(prec); break;
            case 1: break;
            case 2: r->val = r->ivov; status = recDeviceIo(prec); break;
            }
            r->outChanged = 0;
        }
        // Updated on every first entry, written or not, and before the asynchronous return,
        // because the completion call skips this whole block. Unlike inProcess, completion does
        // not call the device again.
        r->pval = r->val;
        if (prec->pact)
            return 0;
    }
    prec->pact = 1;
    recMonitorDeadband(r, r->val);
    recGblFwdLink(prec);
    prec->pact = 0;
    (void)status;
    return 0;
}

template <class R> long outSpecial(dbAddr *a, int after)
{
    R *r = reinterpret_cast<R *>(a->precord);
    // Acts once the put is complete, when the link already has its new text; the next outProcess
    // then sees outChanged.
    if (after && strcmp(a->pfldDes->name, "OUT") == 0)
        r->outChanged = 1;
    return 0;
}

// Reads straight into val, with no raw value in between. A failed read leaves val as it was.
template <class T> long softReadInt(dbCommon *prec)
{
    auto *r = reinterpret_cast<intInRecord<T> *>(prec);
    return readLink<T>(prec, &r->inp, &r->val);
}
template <class T> long softWriteInt(dbCommon *prec)
{
    auto *r = reinterpret_cast<intOutRecord<T> *>(prec);
    if (sizeof(T) == 4)
        return devSoftWrite(prec, &r->out, DBR_LONG, &r->val);
    // Mirrors readLink: a 64-bit value travels as a double, so it needs a converted copy, while
    // the 32-bit one is passed in place.
    double d = static_cast<double>(r->val);
    return devSoftWrite(prec, &r->out, DBR_DOUBLE, &d);
}

// R is not a parameter: it is taken from whatever R is defined as where the macro is expanded, so
// each table below needs its own #define and #undef around it.
#define IN_FIELDS(T, DBF)                                                                         \
    FLD(R, "VAL", DBF, val, true, 0, 0, nullptr, nullptr),                                         \
    FLD(R, "INP", DBF_INLINK, inp, false, 0, 1, nullptr, nullptr),                                 \
    FLD(R, "EGU", DBF_STRING, egu, false, 0, 1, nullptr, nullptr),                                 \
    FLD(R, "HOPR", DBF, hopr, false, 0, 1, nullptr, nullptr),                                      \
    FLD(R, "LOPR", DBF, lopr, false, 0, 1, nullptr, nullptr), LIMIT_FIELDS(R, DBF),                \
    DEADBAND_FIELDS(R, DBF), FLD(R, "AFTC", DBF_DOUBLE, aftc, false, 0, 1, nullptr, nullptr),     \
    SIM_FIELDS(R, DBF_INLINK)
// Same dependence on R as IN_FIELDS. PVAL is closed to puts because outputWanted relies on it, and
// OOCH starts as YES.
#define OUT_FIELDS(T, DBF)                                                                        \
    FLD(R, "VAL", DBF, val, true, 0, 0, nullptr, nullptr), OUTPUT_FIELDS(R),                       \
    FLD(R, "IVOV", DBF, ivov, false, 0, 2, nullptr, nullptr),                                      \
    FLD(R, "EGU", DBF_STRING, egu, false, 0, 1, nullptr, nullptr),                                 \
    FLD(R, "HOPR", DBF, hopr, false, 0, 1, nullptr, nullptr),                                      \
    FLD(R, "LOPR", DBF, lopr, false, 0, 1, nullptr, nullptr),                                      \
    FLD(R, "DRVH", DBF, drvh, true, 0, 1, nullptr, nullptr),                                       \
    FLD(R, "DRVL", DBF, drvl, true, 0, 1, nullptr, nullptr), LIMIT_FIELDS(R, DBF),                 \
    DEADBAND_FIELDS(R, DBF), FLD(R, "PVAL", DBF, pval, false, SPC_NOMOD, 3, nullptr, nullptr),     \
    FLD(R, "OOPT", DBF_MENU, oopt, false, 0, 1, &menuOoptLongout, nullptr),                       \
    FLD(R, "OOCH", DBF_MENU, ooch, false, 0, 1, &menuYesNo, "YES"), SIM_FIELDS(R, DBF_OUTLINK)

#define R intInRecord<epicsInt32>
const dbFldDes longinFields[] = {IN_FIELDS(epicsInt32, DBF_LONG)};
#undef R
#define R intOutRecord<epicsInt32>
const dbFldDes longoutFields[] = {OUT_FIELDS(epicsInt32, DBF_LONG)};
#undef R
#define R intInRecord<epicsInt64>
const dbFldDes int64inFields[] = {IN_FIELDS(epicsInt64, DBF_INT64)};
#undef R
#define R intOutRecord<epicsInt64>
const dbFldDes int64outFields[] = {OUT_FIELDS(epicsInt64, DBF_INT64)};
#undef R

template <class R> long intUnits(dbAddr *a, char *units)
{
    // The 16 is the size of egu, so the caller's buffer must hold at least that many characters.
    dbStrCopy(units, 16, reinterpret_cast<R *>(a->precord)->egu);
    return 0;
}

// The entries are positional. The last two before recAlarm are the display and control limits;
// inputs have no drive limits and give hopr and lopr for both.
const rset longinRset = {inInit<epicsInt32>, inProcess<epicsInt32>, nullptr, nullptr, nullptr, nullptr,
                         intUnits<intInRecord<epicsInt32>>, intPrecision<intInRecord<epicsInt32>>, nullptr,
                         nullptr, nullptr, intGraphic<intInRecord<epicsInt32>>,
                         intGraphic<intInRecord<epicsInt32>>, recAlarm<intInRecord<epicsInt32>>};
const rset longoutRset = {outInit<epicsInt32>, outProcess<epicsInt32>, outSpecial<intOutRecord<epicsInt32>>,
                          nullptr, nullptr, nullptr, intUnits<intOutRecord<epicsInt32>>,
                          intPrecision<intOutRecord<epicsInt32>>, nullptr, nullptr, nullptr,
                          intGraphic<intOutRecord<epicsInt32>>, intControl<intOutRecord<epicsInt32>>,
                          recAlarm<intOutRecord<epicsInt32>>};
const rset int64inRset = {inInit<epicsInt64>, inProcess<epicsInt64>, nullptr, nullptr, nullptr, nullptr,
                          intUnits<intInRecord<epicsInt64>>, intPrecision<intInRecord<epicsInt64>>, nullptr,
                          nullptr, nullptr, intGraphic<intInRecord<epicsInt64>>,
                          intGraphic<intInRecord<epicsInt64>>, recAlarm<intInRecord<epicsInt64>>};
const rset int64outRset = {outInit<epicsInt64>, outProcess<epicsInt64>, nullptr, nullptr, nullptr, nullptr,
                           intUnits<intOutRecord<epicsInt64>>, intPrecision<intOutRecord<epicsInt64>>, nullptr,
                           nullptr, nullptr, intGraphic<intOutRecord<epicsInt64>>,
                           intControl<intOutRecord<epicsInt64>>, recAlarm<intOutRecord<epicsInt64>>};

// The field count and record size are computed from the table and the struct, so adding a field to
// both needs no edit here.
const dbRecordType longinType = {"longin", longinFields, NFIELDS(longinFields), sizeof(intInRecord<epicsInt32>), &longinRset, nullptr, 0, "VAL"};
const dbRecordType longoutType = {"longout", longoutFields, NFIELDS(longoutFields), sizeof(intOutRecord<epicsInt32>), &longoutRset, nullptr, 0, "VAL"};
const dbRecordType int64inType = {"int64in", int64inFields, NFIELDS(int64inFields), sizeof(intInRecord<epicsInt64>), &int64inRset, nullptr, 0, "VAL"};
const dbRecordType int64outType = {"int64out", int64outFields, NFIELDS(int64outFields), sizeof(intOutRecord<epicsInt64>), &int64outRset, nullptr, 0, "VAL"};
// The constructors run during static initialization; the tables they point to are defined above in
// the same file and so are ready first.
dbTypeRegistrar r1(&longinType), r2(&longoutType), r3(&int64inType), r4(&int64outType);

// The init_record entry is null, which inInit and outInit test for; the constant link is loaded by
// the record itself.
const dset longinSoft = {"Soft Channel", nullptr, nullptr, nullptr, nullptr, softReadInt<epicsInt32>, nullptr, false};
const dset longoutSoft = {"Soft Channel", nullptr, nullptr, nullptr, nullptr, softWriteInt<epicsInt32>, nullptr, false};
const dset int64inSoft = {"Soft Channel", nullptr, nullptr, nullptr, nullptr, softReadInt<epicsInt64>, nullptr, false};
const dset int64outSoft = {"Soft Channel", nullptr, nullptr, nullptr, nullptr, softWriteInt<epicsInt64>, nullptr, false};
dbDeviceRegistrar d1("longin", &longinSoft), d2("longout", &longoutSoft), d3("int64in", &int64inSoft),
    d4("int64out", &int64outSoft);

} // namespace
