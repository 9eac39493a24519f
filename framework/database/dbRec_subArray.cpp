// The subArray record: elements INDX..INDX+NELM-1 of an array read from INP (at most MALM of
// them), kept at the front of VAL; NORD is how many there were.
#include "dbArray.h"

// Copies a window of a source array into VAL, reading the link itself rather than through device
// support. Each cycle reads from the start of the source into the work buffer, far enough to cover
// the window, then moves the wanted part to the front of the VAL buffer and sets NORD. Both
// buffers are sized by MALM and allocated once, by whichever of record initialisation or address
// conversion comes first.
struct subArrayRecord {
    dbCommon common;
    void *bptr;
    epicsEnum16 ftvl;
    epicsUInt32 malm, nelm, indx, nord, onrd;
    epicsUInt8 busy;
    DISPLAY_MEMBERS;
    DBLINK inp;
    void *work; /* MALM elements as read */
};

#define R subArrayRecord
static const dbFldDes fields[] = {
    FLD(R, "VAL", DBF_NOACCESS, bptr, true, SPC_DBADDR, 0, nullptr, nullptr),
    FLD(R, "FTVL", DBF_MENU, ftvl, false, SPC_NOMOD, 1, &menuFtype, "UCHAR"),
    FLD(R, "MALM", DBF_ULONG, malm, false, SPC_NOMOD, 1, nullptr, "1"),
    FLD(R, "NELM", DBF_ULONG, nelm, true, 0, 1, nullptr, "1"),
    FLD(R, "INDX", DBF_ULONG, indx, true, 0, 1, nullptr, nullptr),
    FLD(R, "NORD", DBF_ULONG, nord, false, SPC_NOMOD, 0, nullptr, nullptr),
    FLD(R, "BUSY", DBF_UCHAR, busy, false, SPC_NOMOD, 3, nullptr, nullptr),
    DISPLAY_FIELDS(R),
    FLD(R, "INP", DBF_INLINK, inp, false, 0, 1, nullptr, nullptr),
};

// A non-null bptr marks the work as done, so repeated calls are harmless. MALM and FTVL are forced
// into range first because they fix the buffer size for good; both fields are SPC_NOMOD.
static void allocate(R *r)
{
    if (r->bptr)
        return;
    if (r->malm < 1)
        r->malm = 1;
    if (r->ftvl > DBF_ENUM)
        r->ftvl = DBF_UCHAR;
    r->bptr = calloc(r->malm, static_cast<size_t>(arrayElementSize(r->ftvl)));
    r->work = calloc(r->malm, static_cast<size_t>(arrayElementSize(r->ftvl)));
}

// Reports MALM, the capacity, as the element count; the number currently valid comes from
// arrayInfo.
static long cvtDbaddr(dbAddr *a)
{
    R *r = reinterpret_cast<R *>(a->precord);
    allocate(r);
    a->pfield = r->bptr;
    a->no_elements = r->malm;
    a->field_type = arrayFieldType(r->ftvl);
    a->field_size = arrayElementSize(r->ftvl);
    a->dbr_field_type = static_cast<short>(dbDBRnewToDBRold(a->field_type));
    return 0;
}

static long arrayInfo(dbAddr *a, long *n, long *offset)
{
    *n = reinterpret_cast<R *>(a->precord)->nord;
    *offset = 0;
    return 0;
}

// Clamps to MALM, so NORD cannot claim more elements than the buffer holds.
static long putArrayInfo(dbAddr *a, long nNew)
{
    R *r = reinterpret_cast<R *>(a->precord);
    r->nord = static_cast<epicsUInt32>(std::min<long>(nNew, r->malm));
    return 0;
}

static long initRecord(dbCommon *prec, int pass)
{
    R *r = reinterpret_cast<R *>(prec);
    if (pass == 0) {
        allocate(r);
        if (r->nelm > r->malm)
            r->nelm = r->malm;
        return 0;
    }
    // Keeps the first cycle from posting NORD unless it differs from its initial value.
    r->onrd = r->nord;
    return 0;
}

static long process(dbCommon *prec)
{
    R *r = reinterpret_cast<R *>(prec);
    prec->pact = 1;
    // NELM can be written at run time, so the limit applied at start-up is checked again.
    if (r->nelm > r->malm)
        r->nelm = r->malm;
    size_t es = static_cast<size_t>(arrayElementSize(r->ftvl));
    long got = 0;
    if (!dbLinkIsConstant(&r->inp)) {
        dbAddr a{};
        a.precord = prec;
        cvtDbaddr(&a); // the element type
        // With MALM 10, INDX 3 and NELM 4, seven elements are requested: three to skip and four to
        // keep.
        long want = static_cast<long>(std::min<epicsUInt32>(r->indx + r->nelm, r->malm));
        got = want;
        if (dbGetLink(&r->inp, a.dbr_field_type, r->work, &got) != 0) {
            recGblSetSevrMsg(prec, LINK_ALARM, INVALID_ALARM, "field INP");
            got = -1;
        }
    }
    if (got < 0) {
        recGblSetSevr(prec, UDF_ALARM, prec->udfs);
        r->nord = 0;
    } else {
        // Continuing that example, a source that delivers only 5 elements gives min(5 - 3, 4) = 2
        // kept. If it delivers 3 or fewer, the window is empty and NORD becomes 0.
        long kept = got > static_cast<long>(r->indx) ? std::min<long>(got - r->indx, r->nelm) : 0;
        if (kept > 0)
            memmove(r->bptr, static_cast<char *>(r->work) + r->indx * es, static_cast<size_t>(kept) * es);
        r->nord = static_cast<epicsUInt32>(kept);
        prec->udf = 0;
    }
    recGblGetTimeStamp(prec);
    unsigned short mask = recGblResetAlarms(prec);
    // VAL is posted in each cycle without a comparison, whereas NORD is posted only when it
    // differs from ONRD.
    db_post_events(prec, r->bptr, mask | DBE_VALUE | DBE_LOG);
    if (r->nord != r->onrd) {
        db_post_events(prec, &r->nord, DBE_VALUE | DBE_LOG);
        r->onrd = r->nord;
    }
    recGblFwdLink(prec);
    prec->pact = 0;
    return 0;
}

static const rset subArrayRset = {initRecord, process, nullptr, cvtDbaddr, arrayInfo, putArrayInfo,
                                  recUnits<R>, recPrecision<R>, nullptr, nullptr, nullptr,
                                  recGraphic<R>, recGraphic<R>, nullptr};
static const dbRecordType subArrayType = {"subArray", fields, NFIELDS(fields), sizeof(R), &subArrayRset, nullptr, 0, "VAL"};
static dbTypeRegistrar reg(&subArrayType);
