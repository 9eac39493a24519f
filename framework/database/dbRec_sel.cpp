// The sel record: VAL chosen from A..L (read from INPA..INPL): one input (Specified, by NVL or
// SELN), the highest, the lowest or the median of those that are not NaN.
#include <algorithm>

#include "dbRecSupport.h"

// Reads inputs into a[] and reduces them to one VAL by the mode in SELM. Mode 0 reads just the
// input that SELN names; the other modes read all twelve, drop the NaN values and report through
// SELN which input won or how many took part. fetch() raises the link alarm and keeps the old
// value on failure, so process() can go on. Posting comes last and compares la[] and NLST with the
// present values.
struct selRecord {
    dbCommon common;
    double val;
    epicsEnum16 selm;
    epicsUInt16 seln;
    DBLINK nvl;
    DBLINK inp[12];
    double a[12], la[12];
    epicsUInt16 nlst;
    DISPLAY_MEMBERS;
    LIMIT_MEMBERS(double);
    DEADBAND_MEMBERS(double);
};

#define R selRecord
#define SELIN(n, i)                                                                                \
    FLD(R, "INP" n, DBF_INLINK, inp[i], false, 0, 1, nullptr, nullptr),                             \
    FLD(R, n, DBF_DOUBLE, a[i], true, 0, 0, nullptr, "NaN"),                                         \
    FLD(R, "L" n, DBF_DOUBLE, la[i], false, SPC_NOMOD, 3, nullptr, nullptr)
static const dbFldDes fields[] = {
    FLD(R, "VAL", DBF_DOUBLE, val, false, SPC_NOMOD, 0, nullptr, nullptr),
    FLD(R, "SELM", DBF_MENU, selm, false, 0, 1, &menuSelSelm, nullptr),
    FLD(R, "SELN", DBF_USHORT, seln, false, 0, 1, nullptr, nullptr),
    FLD(R, "NVL", DBF_INLINK, nvl, false, 0, 1, nullptr, nullptr),
    SELIN("A", 0), SELIN("B", 1), SELIN("C", 2), SELIN("D", 3), SELIN("E", 4), SELIN("F", 5),
    SELIN("G", 6), SELIN("H", 7), SELIN("I", 8), SELIN("J", 9), SELIN("K", 10), SELIN("L", 11),
    FLD(R, "NLST", DBF_USHORT, nlst, false, SPC_NOMOD, 3, nullptr, nullptr),
    DISPLAY_FIELDS(R),
    LIMIT_FIELDS(R, DBF_DOUBLE),
    DEADBAND_FIELDS(R, DBF_DOUBLE),
};

static long initRecord(dbCommon *prec, int pass)
{
    R *r = reinterpret_cast<R *>(prec);
    if (pass == 0)
        return 0;
    // Constant links are loaded once, here; fetch() skips them afterwards, so a value put to A..L
    // later stays in force.
    for (int i = 0; i < 12; i++) {
        recGblInitConstantLink(&r->inp[i], DBR_DOUBLE, &r->a[i]);
        r->la[i] = r->a[i];
    }
    recGblInitConstantLink(&r->nvl, DBR_ENUM, &r->seln);
    r->mlst = r->alst = r->lalm = r->val;
    r->nlst = r->seln;
    return 0;
}

// False means the link failed and a[i] holds its earlier value. Only mode 0 looks at the result;
// in the other modes the earlier value still takes part, with the link alarm raised.
static bool fetch(R *r, int i)
{
    static const char *const names[12] = {"INPA", "INPB", "INPC", "INPD", "INPE", "INPF",
                                          "INPG", "INPH", "INPI", "INPJ", "INPK", "INPL"};
    if (dbLinkIsConstant(&r->inp[i]))
        return true;
    long n = 1;
    double v;
    if (dbGetLink(&r->inp[i], DBR_DOUBLE, &v, &n) != 0) {
        recGblSetSevrMsg(&r->common, LINK_ALARM, INVALID_ALARM, "field %s", names[i]);
        return false;
    }
    if (n > 0)
        r->a[i] = v;
    return true;
}

static long process(dbCommon *prec)
{
    R *r = reinterpret_cast<R *>(prec);
    prec->pact = 1;
    if (r->selm == 0) {
        if (!dbLinkIsConstant(&r->nvl)) {
            epicsUInt16 s;
            long n = 1;
            // If NVL cannot be read, the last SELN goes on choosing the input, under an INVALID
            // alarm.
            if (dbGetLink(&r->nvl, DBR_ENUM, &s, &n) == 0 && n > 0)
                r->seln = s;
            else
                recGblSetSevrMsg(prec, LINK_ALARM, INVALID_ALARM, "field NVL");
        }
        // Guards the index into the twelve inputs; VAL keeps its last value.
        if (r->seln >= 12) {
            recGblSetSevr(prec, SOFT_ALARM, INVALID_ALARM);
        } else if (fetch(r, r->seln)) {
            r->val = r->a[r->seln];
        }
    } else {
        for (int i = 0; i < 12; i++)
            fetch(r, i);
        // The NaN values must go before sorting, since they have no order and would break what
        // std::sort requires. The index is carried along so that SELN can name the winner.
        std::vector<std::pair<double, int>> valid;
        for (int i = 0; i < 12; i++)
            if (!std::isnan(r->a[i]))
                valid.emplace_back(r->a[i], i);
        if (r->selm == 1 || r->selm == 2) {
            bool high = r->selm == 1;
            // The comparison is strict, so of equal inputs the first wins: 4, 7, 7 in the highest
            // mode gives SELN 1. If no input beats the starting infinity, VAL stays infinite and
            // SELN is unchanged.
            r->val = high ? -HUGE_VAL : HUGE_VAL;
            for (auto &v : valid)
                if (high ? v.first > r->val : v.first < r->val) {
                    r->val = v.first;
                    r->seln = static_cast<epicsUInt16>(v.second);
                }
        } else {
            std::sort(valid.begin(), valid.end());
            r->seln = static_cast<epicsUInt16>(valid.size());
            // An even count takes the upper of the two middle values: 1, 3, 5, 9 gives index 2 and
            // VAL 5, with SELN 4. With no valid input VAL is left as it was.
            if (!valid.empty())
                r->val = valid[valid.size() / 2].first;
        }
    }
    prec->udf = std::isnan(r->val);
    recGblGetTimeStamp(prec);
    recCheckLimits(r, r->val);
    // Kept to see whether the severity changes during recMonitorDeadband(); if it does, all twelve
    // inputs are posted.
    epicsEnum16 sevr = prec->sevr;
    recMonitorDeadband(r, r->val);
    for (int i = 0; i < 12; i++)
        if (sevr != prec->sevr || !(r->a[i] == r->la[i] || (std::isnan(r->a[i]) && std::isnan(r->la[i])))) {
            db_post_events(prec, &r->a[i], DBE_VALUE | DBE_LOG);
            r->la[i] = r->a[i];
        }
    if (r->seln != r->nlst) {
        db_post_events(prec, &r->seln, DBE_VALUE | DBE_LOG);
        r->nlst = r->seln;
    }
    recGblFwdLink(prec);
    prec->pact = 0;
    return 0;
}

static const rset selRset = {initRecord, process, nullptr, nullptr, nullptr, nullptr,
                             recUnits<R>, recPrecision<R>, nullptr, nullptr, nullptr,
                             recGraphic<R>, recGraphic<R>, recAlarm<R>};
static const dbRecordType selType = {"sel", fields, NFIELDS(fields), sizeof(R), &selRset, nullptr, 0, "VAL"};
static dbTypeRegistrar reg(&selType);
