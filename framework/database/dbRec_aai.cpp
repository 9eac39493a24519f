// The aai and aao records: arrays read from INP, or written to OUT (from DOL in closed_loop).
#include "dbArray.h"

// Two array record types with their soft devices: one fills its buffer from a link, the other
// sends its buffer to a link, after refilling it from a second link when in closed loop. Shared
// array templates do the initialisation, address conversion and monitors for both, so the types
// differ mainly in their process routines. The elements live at bptr, and nord says how many are
// in use. Static registrar objects at the end add types and devices when the library loads.
struct aaiRecord {
    dbCommon common;
    ARRAY_MEMBERS;
    DBLINK inp;
};
struct aaoRecord {
    dbCommon common;
    ARRAY_MEMBERS;
    DBLINK out, dol;
    epicsEnum16 omsl;
};

namespace {

#define R aaiRecord
const dbFldDes aaiFields[] = {ARRAY_FIELDS(R, "Always"), FLD(R, "INP", DBF_INLINK, inp, false, 0, 1, nullptr, nullptr)};
#undef R
#define R aaoRecord
const dbFldDes aaoFields[] = {
    ARRAY_FIELDS(R, "Always"),
    FLD(R, "OUT", DBF_OUTLINK, out, false, 0, 1, nullptr, nullptr),
    FLD(R, "DOL", DBF_INLINK, dol, false, 0, 1, nullptr, nullptr),
    FLD(R, "OMSL", DBF_MENU, omsl, false, 0, 1, &menuOmsl, nullptr),
};
#undef R

long aaiInit(dbCommon *prec, int pass) { return arrayInit<aaiRecord>(prec, pass, &reinterpret_cast<aaiRecord *>(prec)->inp); }
// DOL, not OUT, goes to arrayInit(): it is the link that supplies data here, while OUT only
// receives it.
long aaoInit(dbCommon *prec, int pass) { return arrayInit<aaoRecord>(prec, pass, &reinterpret_cast<aaoRecord *>(prec)->dol); }

long aaiProcess(dbCommon *prec)
{
    auto *r = reinterpret_cast<aaiRecord *>(prec);
    bool pact = prec->pact;
    long status = recDeviceIo(prec);
    // pact went on during this call, so the device's I/O is still pending. The later call enters
    // with pact set, runs the device routine again and completes the record.
    if (!pact && prec->pact)
        return 0;
    prec->pact = 1;
    if (status == 0)
        prec->udf = 0;
    recGblGetTimeStamp(prec);
    arrayMonitor(r);
    recGblFwdLink(prec);
    prec->pact = 0;
    return 0;
}

long aaoProcess(dbCommon *prec)
{
    auto *r = reinterpret_cast<aaoRecord *>(prec);
    bool pact = prec->pact;
    // Fetch and write belong to the first pass. A completion call, entered with pact set, goes
    // straight to the time stamp, monitors and forward link.
    if (!pact) {
        if (r->omsl == menuOmslclosed_loop && !dbLinkIsConstant(&r->dol)) {
            dbAddr a;
            dbFieldAddr(prec, "VAL", &a);
            // n goes in as the buffer's capacity and comes back as the count received: with NELM
            // 10 and 4 elements delivered, NORD becomes 4. A failed read leaves NORD as it was.
            long n = r->nelm;
            if (dbGetLink(&r->dol, a.dbr_field_type, r->bptr, &n) == 0) {
                r->nord = static_cast<epicsUInt32>(n);
                prec->udf = 0;
            } else {
                recGblSetSevrMsg(prec, LINK_ALARM, INVALID_ALARM, "field DOL");
            }
        }
        recDeviceIo(prec);
        if (prec->pact)
            return 0;
    }
    prec->pact = 1;
    recGblGetTimeStamp(prec);
    arrayMonitor(r);
    recGblFwdLink(prec);
    prec->pact = 0;
    return 0;
}

const rset aaiRset = {aaiInit, aaiProcess, nullptr, arrayCvtDbaddr<aaiRecord>, arrayGetInfo<aaiRecord>,
                      arrayPutInfo<aaiRecord>, recUnits<aaiRecord>, recPrecision<aaiRecord>, nullptr, nullptr,
                      nullptr, recGraphic<aaiRecord>, recGraphic<aaiRecord>, nullptr};
const rset aaoRset = {aaoInit, aaoProcess, nullptr, arrayCvtDbaddr<aaoRecord>, arrayGetInfo<aaoRecord>,
                      arrayPutInfo<aaoRecord>, recUnits<aaoRecord>, recPrecision<aaoRecord>, nullptr, nullptr,
                      nullptr, recGraphic<aaoRecord>, recGraphic<aaoRecord>, nullptr};
const dbRecordType aaiType = {"aai", aaiFields, NFIELDS(aaiFields), sizeof(aaiRecord), &aaiRset, nullptr, 0, "VAL"};
const dbRecordType aaoType = {"aao", aaoFields, NFIELDS(aaoFields), sizeof(aaoRecord), &aaoRset, nullptr, 0, "VAL"};
dbTypeRegistrar r1(&aaiType), r2(&aaoType);

long aaiRead(dbCommon *prec) { return arraySoftRead<aaiRecord>(prec, &reinterpret_cast<aaiRecord *>(prec)->inp); }
long aaoWrite(dbCommon *prec)
{
    auto *r = reinterpret_cast<aaoRecord *>(prec);
    dbAddr a;
    dbFieldAddr(prec, "VAL", &a);
    // Sends the NORD elements in use, not the full NELM.
    return devSoftWrite(prec, &r->out, a.dbr_field_type, r->bptr, static_cast<long>(r->nord));
}
const dset aaiSoft = {"Soft Channel", nullptr, nullptr, nullptr, nullptr, aaiRead, nullptr, false};
const dset aaoSoft = {"Soft Channel", nullptr, nullptr, nullptr, nullptr, aaoWrite, nullptr, false};
dbDeviceRegistrar d1("aai", &aaiSoft), d2("aao", &aaoSoft);

} // namespace
