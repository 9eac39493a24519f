// The string records of 40 characters: stringin and stringout.
#include "dbRecSupport.h"

// Registers two string record types and a "Soft Channel" device for each. Start-up fills VAL from
// a constant link or the device's own init, then copies it to OVAL, the reference for later change
// detection. Processing moves VAL in or out through the device, and monitorString posts it and
// refreshes OVAL. An output whose device completes later goes through outProcess twice: the first
// call starts the write and returns with PACT set, the second finishes the cycle.
struct stringinRecord {
    dbCommon common;
    char val[40];
    DBLINK inp;
    char oval[40];
    // A value of 1 makes monitorString post on each cycle even if the string is unchanged: MPST
    // for value monitors, APST for log monitors.
    epicsEnum16 mpst, apst;
    char sval[40];
    SIM_MEMBERS;
};
struct stringoutRecord {
    dbCommon common;
    char val[40];
    DBLINK out, dol;
    epicsEnum16 omsl, ivoa;
    char ivov[40];
    char oval[40];
    epicsEnum16 mpst, apst;
    SIM_MEMBERS;
};

namespace {

#define R stringinRecord
const dbFldDes inFields[] = {
    FLD(R, "VAL", DBF_STRING, val, true, 0, 0, nullptr, nullptr),
    FLD(R, "INP", DBF_INLINK, inp, false, 0, 1, nullptr, nullptr),
    FLD(R, "OVAL", DBF_STRING, oval, false, SPC_NOMOD, 3, nullptr, nullptr),
    FLD(R, "MPST", DBF_MENU, mpst, false, 0, 1, &menuPost, nullptr),
    FLD(R, "APST", DBF_MENU, apst, false, 0, 1, &menuPost, nullptr),
    FLD(R, "SVAL", DBF_STRING, sval, false, 0, 1, nullptr, nullptr),
    SIM_FIELDS(R, DBF_INLINK),
};
#undef R
#define R stringoutRecord
const dbFldDes outFields[] = {
    FLD(R, "VAL", DBF_STRING, val, true, 0, 0, nullptr, nullptr),
    OUTPUT_FIELDS(R),
    FLD(R, "IVOV", DBF_STRING, ivov, false, 0, 2, nullptr, nullptr),
    FLD(R, "OVAL", DBF_STRING, oval, false, SPC_NOMOD, 3, nullptr, nullptr),
    FLD(R, "MPST", DBF_MENU, mpst, false, 0, 1, &menuPost, nullptr),
    FLD(R, "APST", DBF_MENU, apst, false, 0, 1, &menuPost, nullptr),
    SIM_FIELDS(R, DBF_OUTLINK),
};
#undef R

// The mask starts with whatever the alarm reset reports, so an alarm change alone still posts VAL.
// With MPST 1, APST 0, an unchanged string and no alarm change, only DBE_VALUE is sent.
template <class R> void monitorString(R *r)
{
    unsigned short mask = recGblResetAlarms(&r->common);
    bool changed = strncmp(r->oval, r->val, sizeof r->val) != 0;
    if (changed || r->mpst == 1)
        mask |= DBE_VALUE;
    if (changed || r->apst == 1)
        mask |= DBE_LOG;
    if (mask)
        db_post_events(&r->common, r->val, mask);
    // Copied after the comparison; done earlier, no change would ever be seen.
    memcpy(r->oval, r->val, sizeof r->val);
}

long inInit(dbCommon *prec, int pass)
{
    auto *r = reinterpret_cast<stringinRecord *>(prec);
    if (pass == 0)
        return 0;
    // UDF clears only if the link really supplied a constant; otherwise the record stays undefined
    // until something gives it a value.
    if (recGblInitConstantLink(&r->inp, DBR_STRING, r->val))
        prec->udf = 0;
    if (prec->dset && prec->dset->init_record)
        prec->dset->init_record(prec);
    // Comes after the link and the device have had their say, so the starting value does not count
    // as a change in the first cycle.
    memcpy(r->oval, r->val, sizeof r->val);
    return 0;
}

long inProcess(dbCommon *prec) { return stringInputProcess<stringinRecord, monitorString<stringinRecord>>(prec); }

long outInit(dbCommon *prec, int pass)
{
    auto *r = reinterpret_cast<stringoutRecord *>(prec);
    if (pass == 0)
        return 0;
    if (recGblInitConstantLink(&r->dol, DBR_STRING, r->val))
        prec->udf = 0;
    if (prec->dset && prec->dset->init_record)
        prec->dset->init_record(prec);
    memcpy(r->oval, r->val, sizeof r->val);
    return 0;
}

// PACT on entry tells the two phases apart: clear means fetch, check and write; set means the
// device has finished and only the closing steps remain.
long outProcess(dbCommon *prec)
{
    auto *r = reinterpret_cast<stringoutRecord *>(prec);
    bool pact = prec->pact;
    if (!pact) {
        // A constant DOL was already loaded by outInit, so only a real link is fetched in each
        // cycle.
        if (r->omsl == menuOmslclosed_loop && !dbLinkIsConstant(&r->dol)) {
            char v[MAX_STRING_SIZE];
            // Fetching into a local buffer leaves VAL and UDF as they were when the link fails.
            if (recFetchDol(r, DBR_STRING, v) == 0) {
                memcpy(r->val, v, sizeof r->val);
                prec->udf = 0;
            }
        }
        // Raised before the IVOA choice below, so that an undefined value can count in it.
        if (prec->udf)
            recGblSetSevr(prec, UDF_ALARM, prec->udfs);
        switch (recIvoaAction(prec, r->ivoa)) {
        case 0: recDeviceIo(prec); break;
        case 1: break;
        case 2:
            // IVOV replaces VAL itself, so monitors and OVAL see the substitute too, not just the
            // device.
            memcpy(r->val, r->ivov, sizeof r->val);
            recDeviceIo(prec);
            break;
        }
        // The device left PACT set, so the write is still pending; time stamp, monitors and
        // forward link wait for the second call.
        if (prec->pact)
            return 0;
    }
    prec->pact = 1;
    recGblGetTimeStamp(prec);
    monitorString(r);
    recGblFwdLink(prec);
    prec->pact = 0;
    return 0;
}

const rset inRset = {inInit, inProcess, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
const rset outRset = {outInit, outProcess, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
const dbRecordType inType = {"stringin", inFields, NFIELDS(inFields), sizeof(stringinRecord), &inRset, nullptr, 0, "VAL"};
const dbRecordType outType = {"stringout", outFields, NFIELDS(outFields), sizeof(stringoutRecord), &outRset, nullptr, 0, "VAL"};
// These run during static initialisation and rely on the tables above being defined first in the
// same file.
dbTypeRegistrar r1(&inType), r2(&outType);

long softRead(dbCommon *prec)
{
    auto *r = reinterpret_cast<stringinRecord *>(prec);
    return devSoftRead(prec, &r->inp, DBR_STRING, r->val);
}
long softWrite(dbCommon *prec)
{
    auto *r = reinterpret_cast<stringoutRecord *>(prec);
    return devSoftWrite(prec, &r->out, DBR_STRING, r->val);
}
const dset inSoft = {"Soft Channel", nullptr, nullptr, nullptr, nullptr, softRead, nullptr, false};
const dset outSoft = {"Soft Channel", nullptr, nullptr, nullptr, nullptr, softWrite, nullptr, false};
dbDeviceRegistrar d1("stringin", &inSoft), d2("stringout", &outSoft);

} // namespace
