// The waveform record: an array read from INP (or written through it by asyn output device
// support), NORD elements of FTVL held.
#include "dbArray.h"

// Builds the waveform record from the shared array templates, adding only the INP link, the
// processing sequence and a soft device. Process lets the device fill or send the array, then
// stamps, posts and forwards the result.
struct waveformRecord {
    dbCommon common;
    ARRAY_MEMBERS;
    DBLINK inp;
};

#define R waveformRecord
static const dbFldDes fields[] = {
    ARRAY_FIELDS(R, "Always"),
    FLD(R, "INP", DBF_INLINK, inp, false, 0, 1, nullptr, nullptr),
};

static long initRecord(dbCommon *prec, int pass)
{
    return arrayInit<R>(prec, pass, &reinterpret_cast<R *>(prec)->inp);
}

static long process(dbCommon *prec)
{
    R *r = reinterpret_cast<R *>(prec);
    bool pact = prec->pact;
    // A second call while the transfer is still marked busy must not touch the device or finish
    // the cycle.
    if (pact && r->busy)
        return 0;
    recDeviceIo(prec);
    // The device has just gone asynchronous. The completing call enters with PACT already set,
    // passes this test and runs the closing steps.
    if (!pact && prec->pact)
        return 0;
    prec->pact = 1;
    prec->udf = 0;
    recGblGetTimeStamp(prec);
    arrayMonitor(r);
    recGblFwdLink(prec);
    prec->pact = 0;
    return 0;
}

static const rset waveformRset = {initRecord, process, nullptr, arrayCvtDbaddr<R>, arrayGetInfo<R>,
                                  arrayPutInfo<R>, recUnits<R>, recPrecision<R>, nullptr, nullptr,
                                  nullptr, recGraphic<R>, recGraphic<R>, nullptr};
static const dbRecordType waveformType = {"waveform", fields, NFIELDS(fields), sizeof(R), &waveformRset, nullptr, 0, "VAL"};
static dbTypeRegistrar reg(&waveformType);

static long softRead(dbCommon *prec) { return arraySoftRead<R>(prec, &reinterpret_cast<R *>(prec)->inp); }
static const dset softDev = {"Soft Channel", nullptr, nullptr, nullptr, nullptr, softRead, nullptr, false};
static dbDeviceRegistrar d1("waveform", &softDev);
