// The compress record: a buffer of NSAM doubles filled from INP. A scalar input is reduced N
// samples to one; an array is reduced in groups of N elements, averaged over N passes, or
// appended whole. A pass that yields no new value posts nothing and does not forward link.
#include <algorithm>
#include <cstdlib>

#include "dbRecSupport.h"

enum { algLow, algHigh, algNAverage, algAverage, algCircular, algMedian };
enum { balgFifo, balgLifo };

struct compressRecord {
    dbCommon common;
    double *bptr;   /* NSAM values */
    DBLINK inp;
    epicsEnum16 alg;
    epicsEnum16 pbuf;
    epicsEnum16 balg;
    epicsInt32 n;
    epicsUInt32 nsam;
    epicsInt16 res;
    double ilil, ihil;
    epicsUInt32 nuse, ouse, off;
    DISPLAY_MEMBERS;
    double *wptr;   /* the input as read */
    long inpn;      /* its capacity */
    double *sptr;   /* the running sums of the array average */
    epicsInt32 inx; /* samples or arrays taken towards the next value */
    double cvb;     /* the scalar reduction so far */
};

#define R compressRecord
static const dbFldDes fields[] = {
    FLD(R, "VAL", DBF_NOACCESS, bptr, true, SPC_DBADDR, 0, nullptr, nullptr),
    FLD(R, "INP", DBF_INLINK, inp, false, 0, 1, nullptr, nullptr),
    FLD(R, "ALG", DBF_MENU, alg, false, SPC_RESET, 1, &menuCompressAlg, nullptr),
    FLD(R, "PBUF", DBF_MENU, pbuf, false, SPC_RESET, 1, &menuYesNo, nullptr),
    FLD(R, "BALG", DBF_MENU, balg, false, SPC_RESET, 1, &menuBufferAlg, nullptr),
    FLD(R, "N", DBF_LONG, n, false, SPC_RESET, 1, nullptr, "1"),
    FLD(R, "NSAM", DBF_ULONG, nsam, false, SPC_NOMOD, 1, nullptr, "1"),
    FLD(R, "RES", DBF_SHORT, res, false, SPC_RESET, 3, nullptr, nullptr),
    FLD(R, "ILIL", DBF_DOUBLE, ilil, false, 0, 1, nullptr, nullptr),
    FLD(R, "IHIL", DBF_DOUBLE, ihil, false, 0, 1, nullptr, nullptr),
    FLD(R, "NUSE", DBF_ULONG, nuse, false, SPC_NOMOD, 1, nullptr, nullptr),
    FLD(R, "OUSE", DBF_ULONG, ouse, false, SPC_NOMOD, 3, nullptr, nullptr),
    FLD(R, "OFF", DBF_ULONG, off, false, SPC_NOMOD, 3, nullptr, nullptr),
    DISPLAY_FIELDS(R),
};

static void reset(R *r)
{
    r->nuse = 0;
    r->off = 0;
    r->inx = 0;
    r->cvb = 0;
    if (r->bptr)
        std::fill(r->bptr, r->bptr + r->nsam, 0.0);
}

static void allocate(R *r)
{
    if (r->bptr)
        return;
    if (r->nsam < 1)
        r->nsam = 1;
    r->bptr = static_cast<double *>(calloc(r->nsam, sizeof(double)));
    r->sptr = static_cast<double *>(calloc(r->nsam, sizeof(double)));
}

static long cvtDbaddr(dbAddr *a)
{
    R *r = reinterpret_cast<R *>(a->precord);
    allocate(r);
    a->pfield = r->bptr;
    a->no_elements = r->nsam;
    a->field_type = DBF_DOUBLE;
    a->field_size = sizeof(double);
    a->dbr_field_type = DBR_DOUBLE;
    return 0;
}

// Readers see the oldest value first in a FIFO, the newest first in a LIFO.
static long arrayInfo(dbAddr *a, long *n, long *offset)
{
    const R *r = reinterpret_cast<const R *>(a->precord);
    long off = r->off;
    if (r->balg == balgFifo)
        off = (off + static_cast<long>(r->nsam) - static_cast<long>(r->nuse)) % static_cast<long>(r->nsam);
    *n = r->nuse;
    *offset = off;
    return 0;
}

static void putValues(R *r, const double *src, long count)
{
    bool fifo = r->balg == balgFifo;
    epicsUInt32 off = r->off;
    for (long i = 0; i < count; i++) {
        if (!fifo)
            off = (off + r->nsam - 1) % r->nsam;
        r->bptr[off] = src[i];
        if (fifo)
            off = (off + 1) % r->nsam;
    }
    r->off = off;
    r->nuse = static_cast<epicsUInt32>(std::min<long>(static_cast<long>(r->nuse) + count, r->nsam));
}

// One value of a group of samples by the N-to-1 algorithm (median of a group: its middle once sorted).
static double reduce(const R *r, double *group, long count)
{
    switch (r->alg) {
    case algLow: return *std::min_element(group, group + count);
    case algHigh: return *std::max_element(group, group + count);
    case algMedian:
        std::sort(group, group + count);
        return group[count / 2];
    default: {
        double sum = 0;
        for (long i = 0; i < count; i++)
            sum += group[i];
        return sum / static_cast<double>(count);
    }
    }
}

// Returns 1 when the pass yields no value.
static int compressScalar(R *r, double v)
{
    switch (r->alg) {
    case algLow:
        if (r->inx == 0 || v < r->cvb)
            r->cvb = v;
        break;
    case algHigh:
        if (r->inx == 0 || v > r->cvb)
            r->cvb = v;
        break;
    default: // a median of single samples is taken as their average
        r->cvb = r->inx == 0 ? v : r->cvb + v;
        if (r->inx + 1 >= r->n)
            r->cvb /= r->inx + 1;
        break;
    }
    if (++r->inx < r->n)
        return 1;
    putValues(r, &r->cvb, 1);
    r->inx = 0;
    return 0;
}

static int compressArray(R *r, double *src, long count)
{
    if (r->ilil < r->ihil)
        while (count > 0 && (*src < r->ilil || *src > r->ihil)) {
            src++;
            count--;
        }
    long n = r->n;
    long groups = std::min<long>(count / n, r->nsam);
    bool partial = r->pbuf == 1 && groups < static_cast<long>(r->nsam) && count % n != 0;
    if (groups == 0 && !partial)
        return 1;
    for (long g = 0; g < groups; g++) {
        double v = reduce(r, src + g * n, n);
        putValues(r, &v, 1);
    }
    if (partial) {
        double v = reduce(r, src + groups * n, count % n);
        putValues(r, &v, 1);
    }
    return 0;
}

static int arrayAverage(R *r, const double *src, long count)
{
    long use = std::min<long>(count, r->nsam);
    for (long i = 0; i < use; i++)
        r->sptr[i] = r->inx == 0 ? src[i] : r->sptr[i] + src[i];
    if (r->inx == 0)
        std::fill(r->sptr + use, r->sptr + r->nsam, 0.0);
    if (++r->inx < r->n)
        return 1;
    for (long i = 0; i < use; i++)
        r->bptr[i] = r->sptr[i] / r->n;
    r->inx = 0;
    r->nuse = static_cast<epicsUInt32>(use);
    // The averaged array reads from its first element in either order.
    r->off = r->balg == balgFifo ? static_cast<epicsUInt32>(use % r->nsam) : 0;
    return 0;
}

static long initRecord(dbCommon *prec, int pass)
{
    R *r = reinterpret_cast<R *>(prec);
    if (pass == 0) {
        allocate(r);
        return 0;
    }
    if (r->n < 1)
        r->n = 1;
    reset(r);
    return 0;
}

static long inputCapacity(R *r)
{
    if (const dbAddr *a = dbLinkAddr(&r->inp))
        return a->no_elements;
    return 0;
}

static long process(dbCommon *prec)
{
    R *r = reinterpret_cast<R *>(prec);
    prec->pact = 1;
    if (r->n < 1)
        r->n = 1;
    int none = 0;
    long count = dbLinkIsConstant(&r->inp) ? 0 : inputCapacity(r);
    if (count <= 0) {
        recGblSetSevrMsg(prec, LINK_ALARM, INVALID_ALARM, "field INP");
    } else {
        if (!r->wptr || count > r->inpn) {
            free(r->wptr);
            r->wptr = static_cast<double *>(calloc(static_cast<size_t>(count), sizeof(double)));
            r->inpn = count;
            reset(r);
        }
        if (dbGetLink(&r->inp, DBR_DOUBLE, r->wptr, &count) != 0 || count <= 0) {
            recGblSetSevr(prec, UDF_ALARM, prec->udfs);
        } else if (r->alg == algAverage) {
            none = arrayAverage(r, r->wptr, count);
        } else if (r->alg == algCircular) {
            putValues(r, r->wptr, count);
        } else if (count == 1) {
            none = compressScalar(r, r->wptr[0]);
        } else {
            none = compressArray(r, r->wptr, count);
        }
    }
    if (!none) {
        prec->udf = 0;
        recGblGetTimeStamp(prec);
        unsigned short mask = recGblResetAlarms(prec);
        db_post_events(prec, r->bptr, mask | DBE_VALUE | DBE_LOG);
        if (r->nuse != r->ouse) {
            db_post_events(prec, &r->nuse, DBE_VALUE | DBE_LOG);
            r->ouse = r->nuse;
        }
        recGblFwdLink(prec);
    }
    prec->pact = 0;
    return 0;
}

// Changing how values are gathered starts the buffer again; so does any write to RES.
static long special(dbAddr *a, int after)
{
    if (after)
        reset(reinterpret_cast<R *>(a->precord));
    return 0;
}

static const rset compressRset = {initRecord, process, special, cvtDbaddr, arrayInfo, nullptr,
                                  recUnits<R>, recPrecision<R>, nullptr, nullptr, nullptr,
                                  recGraphic<R>, recGraphic<R>, nullptr};
static const dbRecordType compressType = {"compress", fields, NFIELDS(fields), sizeof(R), &compressRset, nullptr, 0, "VAL"};
static dbTypeRegistrar reg(&compressType);
