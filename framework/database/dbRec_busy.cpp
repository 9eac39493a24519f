// The busy record: a bo whose forward link and put with completion wait until its value is
// back to 0 (a plain put, the device or the HIGH timer ends it).
#include "dbBo.h"

static long process(dbCommon *prec) { return boProcessCommon(prec, true); }

static long initRecord(dbCommon *prec, int pass)
{
    boRecord *r = reinterpret_cast<boRecord *>(prec);
    if (pass == 0) {
        if (!r->znam[0])
            dbStrCopy(r->znam, sizeof r->znam, "Done");
        if (!r->onam[0])
            dbStrCopy(r->onam, sizeof r->onam, "Busy");
    }
    return boInit(prec, pass);
}

#define R boRecord
static const dbFldDes busyFields[] = {
    BO_FIELDS(R),
    FLD(R, "OVAL", DBF_ENUM, oval, false, SPC_NOMOD, 3, nullptr, nullptr),
};
static const rset busyRset = {initRecord, process, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                              boEnumStr, boEnumStrs, boPutEnumStr, nullptr, nullptr, nullptr};
static const dbRecordType busyType = {"busy", busyFields, NFIELDS(busyFields), sizeof(R), &busyRset, nullptr, 0, "VAL"};
static dbTypeRegistrar reg(&busyType);

static const dset softDev = {"Soft Channel", nullptr, nullptr, nullptr, nullptr, boSoftWrite, nullptr, false};
static const dset rawDev = {"Raw Soft Channel", nullptr, nullptr, nullptr, nullptr, boRawWrite, nullptr, false};
static dbDeviceRegistrar d1("busy", &softDev), d2("busy", &rawDev);
