// What the array records (waveform, aai, aao) share: elements of FTVL in storage of NELM, NORD
// elements held, posts by MPST/APST with a hash. Not part of the layer's public interface.
#ifndef INC_dbArray_H
#define INC_dbArray_H

#include <cstdlib>

#include "dbRecSupport.h"

// Members the templates below reach by name, so a record structure that uses them must contain
// this block. bptr stays null until arrayAllocate, and NORD counts the elements in use out of
// NELM. onrd is the NORD last posted and hash the digest of the contents last compared;
// arrayMonitor detects changes against these two.
#define ARRAY_MEMBERS                                                                              \
    void *bptr;                                                                                    \
    epicsEnum16 ftvl;                                                                              \
    epicsUInt32 nelm, nord, onrd;                                                                  \
    epicsUInt8 busy;                                                                               \
    epicsEnum16 mpst, apst;                                                                        \
    epicsUInt32 hash;                                                                              \
    DISPLAY_MEMBERS

// VAL's row locates the pointer bptr, not the elements, so it is DBF_NOACCESS with SPC_DBADDR and
// arrayCvtDbaddr supplies the real address. FTVL and NELM are SPC_NOMOD because the storage is
// sized from them once.
#define ARRAY_FIELDS(R, APST_DEFAULT)                                                              \
    FLD(R, "VAL", DBF_NOACCESS, bptr, true, SPC_DBADDR, 0, nullptr, nullptr),                      \
    FLD(R, "FTVL", DBF_MENU, ftvl, false, SPC_NOMOD, 1, &menuFtype, "UCHAR"),                     \
    FLD(R, "NELM", DBF_ULONG, nelm, false, SPC_NOMOD, 1, nullptr, "1"),                            \
    FLD(R, "NORD", DBF_ULONG, nord, false, SPC_NOMOD, 0, nullptr, nullptr),                        \
    FLD(R, "BUSY", DBF_UCHAR, busy, false, SPC_NOMOD, 3, nullptr, nullptr),                        \
    FLD(R, "MPST", DBF_MENU, mpst, false, 0, 1, &menuPost, APST_DEFAULT),                          \
    FLD(R, "APST", DBF_MENU, apst, false, 0, 1, &menuPost, APST_DEFAULT),                          \
    FLD(R, "HASH", DBF_ULONG, hash, false, 0, 3, nullptr, nullptr), DISPLAY_FIELDS(R)

/* Element type and size of FTVL (STRING elements of 40). */
inline dbfType arrayFieldType(epicsEnum16 ftvl)
{
    return ftvl <= DBF_ENUM ? static_cast<dbfType>(ftvl) : DBF_UCHAR;
}
inline short arrayElementSize(epicsEnum16 ftvl)
{
    // Indexed by the numeric value of FTVL, so the order must follow dbfType; the test below keeps
    // the index inside the table.
    static const short sizes[] = {40, 1, 1, 2, 2, 4, 4, 8, 8, 4, 8, 2};
    return ftvl <= DBF_ENUM ? sizes[ftvl] : 1;
}

template <class R> void arrayAllocate(R *r)
{
    // Both arrayInit and arrayCvtDbaddr call this, so whichever comes first allocates and later
    // calls keep the same storage.
    if (r->bptr)
        return;
    if (r->nelm < 1)
        r->nelm = 1;
    if (r->ftvl > DBF_ENUM)
        r->ftvl = DBF_UCHAR;
    r->bptr = calloc(r->nelm, static_cast<size_t>(arrayElementSize(r->ftvl)));
}

template <class R> long arrayCvtDbaddr(dbAddr *a)
{
    R *r = reinterpret_cast<R *>(a->precord);
    arrayAllocate(r);
    a->pfield = r->bptr;
    // The capacity, not the count held: arrayGetInfo gives the current NORD.
    a->no_elements = r->nelm;
    a->field_type = arrayFieldType(r->ftvl);
    a->field_size = arrayElementSize(r->ftvl);
    a->dbr_field_type = static_cast<short>(dbDBRnewToDBRold(a->field_type));
    return 0;
}

template <class R> long arrayGetInfo(dbAddr *a, long *n, long *offset)
{
    R *r = reinterpret_cast<R *>(a->precord);
    *n = r->nord;
    *offset = 0;
    return 0;
}

template <class R> long arrayPutInfo(dbAddr *a, long nNew)
{
    R *r = reinterpret_cast<R *>(a->precord);
    // With NELM 10, a put of 12 elements leaves NORD at 10.
    r->nord = static_cast<epicsUInt32>(std::min<long>(nNew, r->nelm));
    return 0;
}

inline epicsUInt32 arrayHash(const void *p, size_t n)
{
    // FNV-1a over the elements held.
    const unsigned char *c = static_cast<const unsigned char *>(p);
    epicsUInt32 h = 2166136261u;
    for (size_t i = 0; i < n; i++)
        h = (h ^ c[i]) * 16777619u;
    return h;
}

template <class R> void arrayMonitor(R *r)
{
    unsigned short mask = recGblResetAlarms(&r->common);
    // A different count is a change by itself, even when neither mode below asks for the hash.
    bool changed = r->nord != r->onrd;
    // Value 0 of MPST or APST posts on change and 1 posts every time, so the hash is computed only
    // if one of them is 0. With MPST 1, APST 0 and the same contents, only DBE_VALUE is added.
    if (r->mpst == 0 || r->apst == 0) {
        epicsUInt32 h = arrayHash(r->bptr, static_cast<size_t>(r->nord) * static_cast<size_t>(arrayElementSize(r->ftvl)));
        if (h != r->hash) {
            r->hash = h;
            changed = true;
            db_post_events(&r->common, &r->hash, DBE_VALUE | DBE_LOG);
        }
    }
    if (r->mpst == 1 || changed)
        mask |= DBE_VALUE;
    if (r->apst == 1 || changed)
        mask |= DBE_LOG;
    // The mask may hold alarm bits alone, so an alarm change posts the array even when its data is
    // unchanged.
    if (mask)
        db_post_events(&r->common, r->bptr, mask);
    if (r->nord != r->onrd) {
        db_post_events(&r->common, &r->nord, DBE_VALUE | DBE_LOG);
        r->onrd = r->nord;
    }
}

template <class R> long arrayInit(dbCommon *prec, int pass, DBLINK *constantLink)
{
    R *r = reinterpret_cast<R *>(prec);
    if (pass == 0) {
        arrayAllocate(r);
        // A single-element array counts as filled from the start; longer ones start empty.
        r->nord = r->nelm == 1 ? 1 : 0;
        return 0;
    }
    if (constantLink && dbLinkIsConstant(constantLink) && dbLinkIsDefined(constantLink)) {
        dbAddr a;
        dbFieldAddr(prec, "VAL", &a);
        std::vector<double> v(r->nelm);
        // Capacity on the way in, elements loaded on the way out.
        long n = r->nelm;
        if (dbLoadLinkArray(constantLink, DBR_DOUBLE, v.data(), &n) == 0 && n > 0) {
            // The values arrive as doubles and are converted to FTVL here; dbPutRaw posts nothing,
            // so NORD and UDF are set by hand.
            dbPutRaw(&a, DBR_DOUBLE, v.data(), n);
            r->nord = static_cast<epicsUInt32>(n);
            prec->udf = 0;
        }
    }
    if (prec->dset && prec->dset->init_record)
        prec->dset->init_record(prec);
    // Runs after the constant and the device have set NORD, so the first arrayMonitor does not
    // take the initial count for a change.
    r->onrd = r->nord;
    return 0;
}

/* Soft Channel read of INP into the array: NORD is the count delivered. */
template <class R> long arraySoftRead(dbCommon *prec, DBLINK *inp)
{
    R *r = reinterpret_cast<R *>(prec);
    // A constant was already loaded by arrayInit, so processing keeps the current elements and
    // NORD.
    if (dbLinkIsConstant(inp))
        return 0;
    dbAddr a;
    dbFieldAddr(prec, "VAL", &a);
    long n = r->nelm;
    // Reads straight into the record's storage, with n limiting the request to NELM; on failure
    // NORD keeps its old value.
    long status = dbGetLink(inp, a.dbr_field_type, r->bptr, &n);
    if (status) {
        recGblSetSevrMsg(prec, LINK_ALARM, INVALID_ALARM, "field INP");
        return status;
    }
    r->nord = static_cast<epicsUInt32>(n);
    // TSE -2 means the time comes from the device; here that is the source of INP, unless TSEL is
    // a link.
    if (prec->tse == -2 && dbLinkIsConstant(&prec->tsel))
        dbGetTimeStamp(inp, &prec->time);
    return 0;
}

#endif
