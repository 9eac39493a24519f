// The long string records lsi and lso: a character array of SIZV (16..32767) read by clients as
// a string ("$") or as characters; LEN counts the characters with the NUL.
#include <cstdlib>

#include "dbRecSupport.h"

struct lsiRecord {
    dbCommon common;
    // val and oval are heap buffers of sizv bytes each. allocate creates and replaces them as a
    // pair, so they always have the same size.
    char *val;
    char *oval;
    epicsUInt16 sizv;
    epicsUInt32 len, olen;
    DBLINK inp;
    // A value of 1 makes monitorLong post on every process, even when the text is the same; other
    // values post on change.
    epicsEnum16 mpst, apst;
};
struct lsoRecord {
    dbCommon common;
    char *val;
    char *oval;
    epicsUInt16 sizv;
    epicsUInt32 len, olen;
    DBLINK out, dol;
    epicsEnum16 omsl, ivoa;
    char ivov[40];
    epicsEnum16 mpst, apst;
};

namespace {

// May be called repeatedly: both record init and cvtDbaddr use it, so the buffers exist whichever
// comes first.
template <class R> void allocate(R *r)
{
    // Zero means the default of 41, then the range is enforced: 5 becomes 16 and 40000 becomes
    // 32767.
    unsigned size = r->sizv ? r->sizv : 41;
    size = std::min(std::max(size, 16u), 32767u);
    if (r->val && r->sizv == size)
        return;
    // Zeroed memory makes both buffers valid empty strings from the start.
    char *v = static_cast<char *>(calloc(size, 1));
    char *o = static_cast<char *>(calloc(size, 1));
    if (r->val) {
        // The old text must be copied before it is freed; the copy is cut to the new size if that
        // is smaller. The old oval content is not carried over.
        dbStrCopy(v, size, r->val);
        free(r->val);
        free(r->oval);
    }
    r->val = v;
    r->oval = o;
    // Stores the size really allocated, which the other functions use as their bound and which
    // makes the next call return early.
    r->sizv = static_cast<epicsUInt16>(size);
}

template <class R> long cvtDbaddr(dbAddr *a)
{
    R *r = reinterpret_cast<R *>(a->precord);
    // The buffers must exist before their address is handed out below, since a.pfield would
    // otherwise be null.
    allocate(r);
    if (strcmp(a->pfldDes->name, "VAL") == 0) {
        a->pfield = r->val;
    } else {
        a->pfield = r->oval;
    }
    // The address now describes an array of sizv single characters in the heap buffer, not the
    // pointer stored in the record.
    a->no_elements = r->sizv;
    a->field_type = DBF_CHAR;
    a->field_size = 1;
    a->dbr_field_type = DBR_CHAR;
    return 0;
}

template <class R> long arrayInfo(dbAddr *a, long *n, long *offset)
{
    R *r = reinterpret_cast<R *>(a->precord);
    // The reported length includes the NUL: "abc" gives 4 and an empty string gives 1. The minimum
    // keeps the count within the buffer if no NUL is found.
    const char *s = strcmp(a->pfldDes->name, "VAL") == 0 ? r->val : r->oval;
    *n = static_cast<long>(strnlen(s, r->sizv)) + 1;
    *n = std::min<long>(*n, r->sizv);
    *offset = 0;
    return 0;
}

template <class R> long putArrayInfo(dbAddr *a, long nNew)
{
    R *r = reinterpret_cast<R *>(a->precord);
    // One place is kept for the NUL. With sizv 41, a put of 41 characters is cut at index 40,
    // while a put of 3 ends at index 3 and gives len 4.
    if (nNew >= r->sizv)
        nNew = r->sizv - 1;
    r->val[std::max<long>(nNew, 0)] = 0;
    // olen is left alone, so monitorLong can still see that the length changed.
    r->len = static_cast<epicsUInt32>(strnlen(r->val, r->sizv) + 1);
    return 0;
}

template <class R> void monitorLong(R *r)
{
    unsigned short mask = recGblResetAlarms(&r->common);
    r->len = static_cast<epicsUInt32>(strnlen(r->val, r->sizv) + 1);
    // The lengths are compared first, so memcmp runs only when both strings have the same length,
    // NUL included.
    bool changed = r->len != r->olen || memcmp(r->oval, r->val, r->len) != 0;
    if (changed || r->mpst == 1)
        mask |= DBE_VALUE;
    if (changed || r->apst == 1)
        mask |= DBE_LOG;
    // An alarm change alone also posts the value, because its bits are already in the mask.
    if (mask)
        db_post_events(&r->common, r->val, mask);
    if (r->len != r->olen)
        db_post_events(&r->common, &r->len, DBE_VALUE | DBE_LOG);
    // Must follow the comparison above, as it makes the present text the reference for the next
    // process.
    memcpy(r->oval, r->val, r->len);
    r->olen = r->len;
}

// SIZV cannot be put at run time because the buffers were sized from it. VAL and OVAL use
// SPC_DBADDR so that cvtDbaddr redirects them to the heap.
#define LONG_FIELDS(R)                                                                            \
    FLD(R, "VAL", DBF_CHAR, val, true, SPC_DBADDR, 0, nullptr, nullptr),                           \
    FLD(R, "OVAL", DBF_CHAR, oval, false, SPC_DBADDR, 3, nullptr, nullptr),                        \
    FLD(R, "SIZV", DBF_USHORT, sizv, false, SPC_NOMOD, 1, nullptr, "41"),                          \
    FLD(R, "LEN", DBF_ULONG, len, false, SPC_NOMOD, 1, nullptr, nullptr),                          \
    FLD(R, "OLEN", DBF_ULONG, olen, false, SPC_NOMOD, 3, nullptr, nullptr),                        \
    FLD(R, "MPST", DBF_MENU, mpst, false, 0, 1, &menuPost, nullptr),                              \
    FLD(R, "APST", DBF_MENU, apst, false, 0, 1, &menuPost, nullptr)

#define R lsiRecord
const dbFldDes lsiFields[] = {LONG_FIELDS(R), FLD(R, "INP", DBF_INLINK, inp, false, 0, 1, nullptr, nullptr)};
#undef R
#define R lsoRecord
const dbFldDes lsoFields[] = {LONG_FIELDS(R), OUTPUT_FIELDS(R),
                              FLD(R, "IVOV", DBF_STRING, ivov, false, 0, 2, nullptr, nullptr)};
#undef R

long lsiInit(dbCommon *prec, int pass)
{
    auto *r = reinterpret_cast<lsiRecord *>(prec);
    // Allocation happens in pass 0 so that the buffers are there before any later pass loads text
    // or resolves addresses.
    if (pass == 0) {
        allocate(r);
        return 0;
    }
    // An empty link counts as constant too, so the second test keeps an unset link from being
    // loaded.
    if (dbLinkIsConstant(&r->inp) && dbLinkIsDefined(&r->inp)) {
        // n goes in as the capacity and comes back as the number of characters loaded; an empty
        // result leaves the record undefined.
        long n = r->sizv;
        if (dbLoadLinkArray(&r->inp, DBR_CHAR, r->val, &n) == 0 && n > 0)
            prec->udf = 0;
    }
    if (prec->dset && prec->dset->init_record)
        prec->dset->init_record(prec);
    // Counted last, so it covers text from the constant link as well as from device support.
    r->len = static_cast<epicsUInt32>(strnlen(r->val, r->sizv) + 1);
    return 0;
}

// The shared string input routine runs the process steps; monitorLong is given as a template
// argument to do the posting for this record.
long lsiProcess(dbCommon *prec) { return stringInputProcess<lsiRecord, monitorLong<lsiRecord>>(prec); }

long lsoInit(dbCommon *prec, int pass)
{
    auto *r = reinterpret_cast<lsoRecord *>(prec);
    if (pass == 0) {
        allocate(r);
        return 0;
    }
    // A constant dol is used just here; lsoProcess reads dol only when it is a real link.
    if (dbLinkIsConstant(&r->dol) && dbLinkIsDefined(&r->dol)) {
        long n = r->sizv;
        if (dbLoadLinkArray(&r->dol, DBR_CHAR, r->val, &n) == 0 && n > 0)
            prec->udf = 0;
    }
    if (prec->dset && prec->dset->init_record)
        prec->dset->init_record(prec);
    r->len = static_cast<epicsUInt32>(strnlen(r->val, r->sizv) + 1);
    return 0;
}

long lsoProcess(dbCommon *prec)
{
    auto *r = reinterpret_cast<lsoRecord *>(prec);
    bool pact = prec->pact;
    // Fetching and writing belong to the first entry. A completion call goes straight to the time
    // stamp, monitors and forward link, without calling the device again.
    if (!pact) {
        // DOL is read whenever it is a link (closed_loop or not), as the platform's lso does.
        if (!dbLinkIsConstant(&r->dol)) {
            long n = r->sizv;
            if (dbGetLink(&r->dol, DBR_CHAR, r->val, &n) == 0) {
                // The link delivers n characters, not necessarily a terminated string, so the end
                // is marked here, at the last byte if the buffer is full.
                r->val[std::min<long>(n, r->sizv - 1)] = 0;
                prec->udf = 0;
            } else {
                recGblSetSevrMsg(prec, LINK_ALARM, INVALID_ALARM, "field DOL");
            }
        }
        // Raised before recIvoaAction, so an undefined record can be kept from writing its text.
        if (prec->udf)
            recGblSetSevr(prec, UDF_ALARM, INVALID_ALARM);
        switch (recIvoaAction(prec, r->ivoa)) {
        case 0: recDeviceIo(prec); break;
        case 1: break;
        case 2:
            // The replacement text becomes the record's value, so monitors show what was really
            // written.
            dbStrCopy(r->val, r->sizv, r->ivov);
            recDeviceIo(prec);
            break;
        }
        if (prec->pact)
            return 0;
    }
    prec->pact = 1;
    recGblGetTimeStamp(prec);
    monitorLong(r);
    recGblFwdLink(prec);
    prec->pact = 0;
    return 0;
}

const rset lsiRset = {lsiInit, lsiProcess, nullptr, cvtDbaddr<lsiRecord>, arrayInfo<lsiRecord>,
                      putArrayInfo<lsiRecord>, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                      nullptr, nullptr};
const rset lsoRset = {lsoInit, lsoProcess, nullptr, cvtDbaddr<lsoRecord>, arrayInfo<lsoRecord>,
                      putArrayInfo<lsoRecord>, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                      nullptr, nullptr};
const dbRecordType lsiType = {"lsi", lsiFields, NFIELDS(lsiFields), sizeof(lsiRecord), &lsiRset, nullptr, 0, "VAL"};
const dbRecordType lsoType = {"lso", lsoFields, NFIELDS(lsoFields), sizeof(lsoRecord), &lsoRset, nullptr, 0, "VAL"};
dbTypeRegistrar r1(&lsiType), r2(&lsoType);

long softRead(dbCommon *prec)
{
    auto *r = reinterpret_cast<lsiRecord *>(prec);
    // Constant text was loaded by lsiInit, so success is reported with val unchanged.
    if (dbLinkIsConstant(&r->inp))
        return 0;
    long n = r->sizv;
    long st = dbGetLink(&r->inp, DBR_CHAR, r->val, &n);
    if (st) {
        recGblSetSevrMsg(prec, LINK_ALARM, INVALID_ALARM, "field INP");
        return st;
    }
    // A string field comes as one string, a character array as its characters.
    if (n == 1 && dbLinkAddr(&r->inp) && dbLinkAddr(&r->inp)->dbr_field_type == DBR_STRING) {
        // A string field counts as one element, so it is read again as a string into a local
        // buffer. A character array that happens to hold one element has another field type and
        // takes the other branch.
        char s[MAX_STRING_SIZE];
        long one = 1;
        dbGetLink(&r->inp, DBR_STRING, s, &one);
        dbStrCopy(r->val, r->sizv, s);
    } else {
        r->val[std::min<long>(n, r->sizv - 1)] = 0;
    }
    return 0;
}
long softWrite(dbCommon *prec)
{
    auto *r = reinterpret_cast<lsoRecord *>(prec);
    // The NUL is sent too, so "abc" goes out as 4 characters and the receiver can find the end.
    long len = static_cast<long>(strnlen(r->val, r->sizv)) + 1;
    return devSoftWrite(prec, &r->out, DBR_CHAR, r->val, len);
}
const dset lsiSoft = {"Soft Channel", nullptr, nullptr, nullptr, nullptr, softRead, nullptr, false};
const dset lsoSoft = {"Soft Channel", nullptr, nullptr, nullptr, nullptr, softWrite, nullptr, false};
dbDeviceRegistrar d1("lsi", &lsiSoft), d2("lso", &lsoSoft);

} // namespace
