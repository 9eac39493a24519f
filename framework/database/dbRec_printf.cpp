// The printf record: VAL (a character array of SIZV) formatted from FMT, each conversion taking
// the next of INP0..INP9; the device writes VAL. A link that fails or is missing gives IVLS.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "dbRecSupport.h"
#include "epicsStdio.h"

namespace {

// Formats text from FMT and up to ten input links into a heap buffer, then lets the device support
// send it to a link or an output stream. allocate() fixes the buffer once, and build() fills it on
// each new processing, walking FMT and drawing inputs strictly in order through fetch() and
// fetchLong(). process() then sets LEN from the result, which must happen before the device runs
// because the soft device sends LEN characters. An asynchronous device makes process() run a
// second time, which posts without formatting again.
constexpr int nLinks = 10;

struct printfRecord {
    dbCommon common;
    char *val;
    epicsUInt16 sizv;
    epicsUInt32 len, olen;
    DBLINK out;
    char fmt[81];
    char ivls[16];
    DBLINK inp[nLinks];
};

#define R printfRecord
#define INP(n) FLD(R, "INP" #n, DBF_INLINK, inp[n], false, 0, 1, nullptr, nullptr)
const dbFldDes fields[] = {
    FLD(R, "VAL", DBF_CHAR, val, true, SPC_DBADDR, 0, nullptr, nullptr),
    FLD(R, "SIZV", DBF_USHORT, sizv, false, SPC_NOMOD, 1, nullptr, "41"),
    FLD(R, "LEN", DBF_ULONG, len, false, SPC_NOMOD, 1, nullptr, nullptr),
    FLD(R, "OUT", DBF_OUTLINK, out, false, 0, 1, nullptr, nullptr),
    FLD(R, "FMT", DBF_STRING, fmt, true, 0, 1, nullptr, nullptr),
    FLD(R, "IVLS", DBF_STRING, ivls, false, 0, 1, nullptr, "LNK"),
    INP(0), INP(1), INP(2), INP(3), INP(4), INP(5), INP(6), INP(7), INP(8), INP(9),
};
#undef INP

// Called from both cvtDbaddr() and initRecord(), so whichever comes first creates the buffer and
// the other leaves it alone. The buffer is never resized, which keeps the pointers given out in
// pfield valid.
void allocate(R *r)
{
    if (r->val)
        return;
    unsigned size = r->sizv ? r->sizv : 41;
    // SIZV is written back clamped: 10 becomes 16 and 40000 becomes 32767. build() relies on the
    // lower bound when it subtracts one for the terminator.
    r->sizv = static_cast<epicsUInt16>(std::min(std::max(size, 16u), 32767u));
    r->val = static_cast<char *>(calloc(r->sizv, 1));
}

long cvtDbaddr(dbAddr *a)
{
    R *r = reinterpret_cast<R *>(a->precord);
    allocate(r);
    a->pfield = r->val;
    a->no_elements = r->sizv;
    a->field_type = DBF_CHAR;
    a->field_size = 1;
    a->dbr_field_type = DBR_CHAR;
    return 0;
}

// The length counts the terminating zero but never exceeds SIZV: an empty VAL has 1 element, "abc"
// has 4.
long arrayInfo(dbAddr *a, long *n, long *offset)
{
    const R *r = reinterpret_cast<const R *>(a->precord);
    *n = std::min<long>(static_cast<long>(strnlen(r->val, r->sizv)) + 1, r->sizv);
    *offset = 0;
    return 0;
}

// The next input as dbrType: false when there is none or it fails. Constants give their value.
bool fetch(R *r, int &next, short dbrType, void *buf)
{
    if (next >= nLinks)
        return false;
    // The link is used up even if reading it fails, so the directives after it still get their own
    // inputs.
    DBLINK *l = &r->inp[next++];
    if (dbLinkIsConstant(l))
        return dbLinkIsDefined(l) && dbLoadLink(l, dbrType, buf) == 0;
    long n = 1;
    // A read that succeeds with no elements counts as a failure, because buf would hold no value.
    return dbGetLink(l, dbrType, buf, &n) == 0 && n >= 1;
}

// A long string input: its characters, up to room.
bool fetchLong(R *r, int &next, std::string &s, size_t room)
{
    if (next >= nLinks)
        return false;
    DBLINK *l = &r->inp[next++];
    if (dbLinkIsConstant(l)) {
        if (!dbLinkIsDefined(l))
            return false;
        char one[MAX_STRING_SIZE];
        if (dbLoadLink(l, DBR_STRING, one) != 0)
            return false;
        s = one;
        return true;
    }
    const dbAddr *a = dbLinkAddr(l);
    if (a && a->dbr_field_type == DBR_STRING) {
        char one[MAX_STRING_SIZE];
        long n = 1;
        if (dbGetLink(l, DBR_STRING, one, &n) != 0)
            return false;
        s = one;
        return true;
    }
    // Any other source is read as an array of characters. The string is cut at the first zero or
    // at the count actually read, since the source need not end its text with a zero.
    std::string buf(room + 1, '\0');
    long n = static_cast<long>(room + 1);
    if (dbGetLink(l, DBR_CHAR, &buf[0], &n) != 0)
        return false;
    s.assign(buf.c_str(), strnlen(buf.c_str(), static_cast<size_t>(std::max<long>(n, 0))));
    return true;
}

// T must match the conversion in spec, as snprintf cannot check it. The result of snprintf is the
// full length even when the text was cut: 511 characters fit the fixed buffer, while 512 need the
// second pass. A negative result gives an empty string.
template <class T> std::string format(const std::string &spec, T v)
{
    char buf[512];
    int n = snprintf(buf, sizeof buf, spec.c_str(), v);
    if (n < static_cast<int>(sizeof buf))
        return std::string(buf, static_cast<size_t>(std::max(n, 0)));
    std::string big(static_cast<size_t>(n) + 1, '\0');
    snprintf(&big[0], big.size(), spec.c_str(), v);
    big.resize(static_cast<size_t>(n));
    return big;
}

// VAL from FMT: one conversion per directive, the directive copied as it is when not understood.
void build(R *r)
{
    std::string outText;
    // One place of SIZV is kept for the terminating zero.
    const size_t room = static_cast<size_t>(r->sizv) - 1;
    int next = 0;
    const char *p = r->fmt;
    while (*p && outText.size() < room) {
        if (*p != '%') {
            outText += *p++;
            continue;
        }
        const char *start = p++;
        if (*p == '%') {
            outText += '%';
            p++;
            continue;
        }
        std::string spec = "%";
        bool bad = false;
        while (*p && strchr("-+ #0", *p))
            spec += *p++;
        // Width and precision: digits, or '*' taking the next input as a short.
        for (int part = 0; part < 2 && !bad; part++) {
            if (part == 1) {
                if (*p != '.')
                    break;
                spec += *p++;
            }
            if (*p == '*') {
                p++;
                epicsInt16 w = 0;
                if (!fetch(r, next, DBR_SHORT, &w))
                    bad = true;
                // The number fetched is written into the spec in place of the star: "%*d" with
                // inputs 6 and 42 becomes "%6lld" and gives 42 padded to six characters.
                spec += std::to_string(w);
            } else {
                while (*p >= '0' && *p <= '9')
                    spec += *p++;
            }
        }
        // The length modifier is kept out of spec. The value is narrowed by a cast instead, and
        // integers are then printed as long long, so one format() call suits each size.
        int lengths = 0; // -2 hh, -1 h, 1 l, 2 ll
        if (*p == 'h') {
            lengths = p[1] == 'h' ? -2 : -1;
            p += lengths == -2 ? 2 : 1;
        } else if (*p == 'l') {
            lengths = p[1] == 'l' ? 2 : 1;
            p += lengths == 2 ? 2 : 1;
        }
        char conv = *p ? *p++ : '\0';
        std::string piece;
        if (bad) {
            piece = r->ivls;
        } else if (conv == 'd' || conv == 'i') {
            long long v = 0;
            bool ok;
            if (lengths == 2) {
                // A double carries integers exactly up to 2^53, well past the range of the 32-bit
                // read used for the shorter sizes.
                double d = 0;
                ok = fetch(r, next, DBR_DOUBLE, &d);
                v = static_cast<long long>(d);
            } else {
                epicsInt32 l = 0;
                ok = fetch(r, next, DBR_LONG, &l);
                // Narrowing wraps as in C: 300 under %hhd prints 44.
                v = lengths == -2 ? static_cast<signed char>(l) : lengths == -1 ? static_cast<short>(l) : l;
            }
            piece = ok ? format(spec + "ll" + conv, v) : r->ivls;
        } else if (conv && strchr("ouxX", conv)) {
            // Read as a double so that unsigned values above 2147483647 survive. A negative one
            // goes through a signed type first, because converting it straight to unsigned is
            // undefined: -1 under %x prints ffffffff, under %hx ffff.
            double d = 0;
            bool ok = fetch(r, next, DBR_DOUBLE, &d);
            unsigned long long v = d < 0 ? static_cast<unsigned long long>(static_cast<long long>(d))
                                         : static_cast<unsigned long long>(d);
            if (lengths == -2)
                v = static_cast<unsigned char>(v);
            else if (lengths == -1)
                v = static_cast<unsigned short>(v);
            else if (lengths < 2)
                v = static_cast<epicsUInt32>(v);
            piece = ok ? format(spec + "ll" + conv, v) : r->ivls;
        } else if (conv == 'c') {
            epicsInt32 c = 0;
            // Only the low byte is used, so 321 prints as A (65).
            piece = fetch(r, next, DBR_LONG, &c) ? format(spec + 'c', static_cast<int>(static_cast<unsigned char>(c))) : r->ivls;
        } else if (conv && strchr("eEfFgG", conv)) {
            double d = 0;
            piece = fetch(r, next, DBR_DOUBLE, &d) ? format(spec + conv, d) : r->ivls;
        } else if (conv == 's') {
            std::string s;
            bool ok;
            // %ls may fill all the room in VAL, while plain %s is held to the size of a database
            // string.
            if (lengths == 1) {
                ok = fetchLong(r, next, s, room);
            } else {
                char one[MAX_STRING_SIZE] = "";
                ok = fetch(r, next, DBR_STRING, one);
                s = one;
            }
            piece = ok ? format(spec + 's', s.c_str()) : r->ivls;
        } else {
            // p is already past the conversion character, so the copy is the whole directive: "%q"
            // stays "%q", and a "%5" that ends FMT stays "%5".
            piece.assign(start, p);
        }
        outText += piece;
    }
    // The loop tests the room only between pieces, so the last piece can overshoot and is cut
    // here; the copy with its zero then fits SIZV.
    if (outText.size() > room)
        outText.resize(room);
    memcpy(r->val, outText.c_str(), outText.size() + 1);
}

long initRecord(dbCommon *prec, int pass)
{
    R *r = reinterpret_cast<R *>(prec);
    if (pass == 0) {
        allocate(r);
        return 0;
    }
    if (prec->dset && prec->dset->init_record)
        prec->dset->init_record(prec);
    return 0;
}

long process(dbCommon *prec)
{
    R *r = reinterpret_cast<R *>(prec);
    bool pact = prec->pact;
    if (!pact) {
        build(r);
        r->len = static_cast<epicsUInt32>(strlen(r->val) + 1);
        // Failed inputs do not leave the record undefined, as IVLS stands in the text for them.
        prec->udf = 0;
        recDeviceIo(prec);
        if (prec->pact)
            return 0;
    }
    prec->pact = 1;
    recGblGetTimeStamp(prec);
    unsigned short mask = recGblResetAlarms(prec);
    // VAL is posted at each completion, changed or not; only LEN is compared with its last value.
    db_post_events(prec, r->val, mask | DBE_VALUE | DBE_LOG);
    if (r->len != r->olen) {
        db_post_events(prec, &r->len, DBE_VALUE | DBE_LOG);
        r->olen = r->len;
    }
    recGblFwdLink(prec);
    prec->pact = 0;
    return 0;
}

const rset printfRset = {initRecord, process, nullptr, cvtDbaddr, arrayInfo, nullptr, nullptr,
                         nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
const dbRecordType printfType = {"printf", fields, NFIELDS(fields), sizeof(R), &printfRset, nullptr, 0, "VAL"};
dbTypeRegistrar reg(&printfType);

long softWrite(dbCommon *prec)
{
    R *r = reinterpret_cast<R *>(prec);
    // With no real target there is nothing to write, and this counts as success.
    if (dbLinkIsConstant(&r->out))
        return 0;
    // The characters: a string field takes them as its text, cut to its size.
    return devSoftWrite(prec, &r->out, DBR_CHAR, r->val, static_cast<long>(r->len));
}

// stdio: "@stdout", "@stderr" or "@errlog", one line per processing.
long stdioWrite(dbCommon *prec)
{
    R *r = reinterpret_cast<R *>(prec);
    // An empty or unknown destination falls through to standard output.
    const char *where = r->out.text ? r->out.text : "";
    if (*where == '@')
        where++;
    // The error log here is the standard error stream.
    if (strcmp(where, "stderr") == 0 || strcmp(where, "errlog") == 0)
        fprintf(stderr, "%s\n", r->val);
    else
        epicsStdoutPrintf("%s\n", r->val);
    return 0;
}

const dset soft = {"Soft Channel", nullptr, nullptr, nullptr, nullptr, softWrite, nullptr, false};
const dset stdio = {"stdio", nullptr, nullptr, nullptr, nullptr, stdioWrite, nullptr, true};
dbDeviceRegistrar d1("printf", &soft), d2("printf", &stdio);

} // namespace
