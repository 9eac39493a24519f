// The sixteen states of the multi-bit records and the bits of the direct ones. Not part of the
// layer's public interface.
#ifndef INC_dbMbb_H
#define INC_dbMbb_H

#include "dbRecSupport.h"

// Builds field rows and shared routines for records that map a number to one of sixteen named
// states, or to single bits. The macros give such a record its members and their rows; the
// templates then work on any record type R with those members plus val and sdef. The array index
// ties it together: state i has its value in vl[i], its text in st[i] and its severity in sv[i],
// and the enum routines use i itself as the field's value.
#define MBB_STATE(R, P, i)                                                                         \
    FLD(R, P "VL", DBF_ULONG, vl[i], true, SPC_MOD, 1, nullptr, nullptr),                          \
    FLD(R, P "ST", DBF_STRING, st[i], false, SPC_MOD, 1, nullptr, nullptr),                        \
    FLD(R, P "SV", DBF_MENU, sv[i], true, 0, 1, &menuAlarmSevr, nullptr)
// The prefix is pasted before VL, ST and SV, so state 0 gives ZRVL, ZRST and ZRSV, and state 7
// gives SVVL, SVST and SVSV.
#define MBB_STATES(R)                                                                              \
    MBB_STATE(R, "ZR", 0), MBB_STATE(R, "ON", 1), MBB_STATE(R, "TW", 2), MBB_STATE(R, "TH", 3),    \
    MBB_STATE(R, "FR", 4), MBB_STATE(R, "FV", 5), MBB_STATE(R, "SX", 6), MBB_STATE(R, "SV", 7),    \
    MBB_STATE(R, "EI", 8), MBB_STATE(R, "NI", 9), MBB_STATE(R, "TE", 10), MBB_STATE(R, "EL", 11),  \
    MBB_STATE(R, "TV", 12), MBB_STATE(R, "TT", 13), MBB_STATE(R, "FT", 14), MBB_STATE(R, "FF", 15)
// The last member has no semicolon; the struct that uses the macro supplies it.
#define MBB_MEMBERS                                                                                \
    epicsUInt32 vl[16];                                                                            \
    char st[16][26];                                                                               \
    epicsEnum16 sv[16]

#define MBB_BIT(R, n, i) FLD(R, n, DBF_UCHAR, b[i], true, SPC_MOD, 1, nullptr, nullptr)
// The digits after B are the index in hexadecimal: B1A is b[26].
#define MBB_BITS(R)                                                                                \
    MBB_BIT(R, "B0", 0), MBB_BIT(R, "B1", 1), MBB_BIT(R, "B2", 2), MBB_BIT(R, "B3", 3),            \
    MBB_BIT(R, "B4", 4), MBB_BIT(R, "B5", 5), MBB_BIT(R, "B6", 6), MBB_BIT(R, "B7", 7),            \
    MBB_BIT(R, "B8", 8), MBB_BIT(R, "B9", 9), MBB_BIT(R, "BA", 10), MBB_BIT(R, "BB", 11),          \
    MBB_BIT(R, "BC", 12), MBB_BIT(R, "BD", 13), MBB_BIT(R, "BE", 14), MBB_BIT(R, "BF", 15),        \
    MBB_BIT(R, "B10", 16), MBB_BIT(R, "B11", 17), MBB_BIT(R, "B12", 18), MBB_BIT(R, "B13", 19),    \
    MBB_BIT(R, "B14", 20), MBB_BIT(R, "B15", 21), MBB_BIT(R, "B16", 22), MBB_BIT(R, "B17", 23),    \
    MBB_BIT(R, "B18", 24), MBB_BIT(R, "B19", 25), MBB_BIT(R, "B1A", 26), MBB_BIT(R, "B1B", 27),    \
    MBB_BIT(R, "B1C", 28), MBB_BIT(R, "B1D", 29), MBB_BIT(R, "B1E", 30), MBB_BIT(R, "B1F", 31)

/* Whether the record defines states of its own (any value or string). */
template <class R> bool mbbSdef(const R *r)
{
    // A severity alone does not count, nor does a state whose value is 0 and whose string is
    // empty.
    for (int i = 0; i < 16; i++)
        if (r->vl[i] || r->st[i][0])
            return true;
    return false;
}

/* A state changed: whether states are defined, and the clients' new list of them. */
template <class R> long mbbSpecial(dbAddr *a, int after)
{
    R *r = reinterpret_cast<R *>(a->precord);
    // Before the change there is nothing to do, as the members still hold the old state.
    if (after) {
        r->sdef = mbbSdef(r);
        db_post_events(a->precord, &r->val, DBE_PROPERTY);
    }
    return 0;
}

template <class R> long mbbEnumStr(const dbAddr *a, char *buf)
{
    const R *r = reinterpret_cast<const R *>(a->precord);
    epicsUInt16 v = *static_cast<const epicsUInt16 *>(a->pfield);
    if (strcmp(a->pfldDes->name, "VAL") != 0)
        return -1;
    // A state below 16 without a string gives empty text, not the error text.
    if (v < 16)
        dbStrCopy(buf, 26, r->st[v]);
    else
        dbStrCopy(buf, 26, "Illegal Value");
    return 0;
}

template <class R> long mbbEnumStrs(const dbAddr *a, dbChannelMeta *m)
{
    const R *r = reinterpret_cast<const R *>(a->precord);
    int n = 0;
    for (int i = 0; i < 16; i++) {
        dbStrCopy(m->states[i], MAX_ENUM_STRING_SIZE, r->st[i]);
        // The count runs to the last named state and keeps gaps, so that positions stay equal to
        // values: strings at 0 and 3 give 4.
        if (r->st[i][0])
            n = i + 1;
    }
    m->numStates = static_cast<epicsInt16>(n);
    return 0;
}

template <class R> long mbbPutEnumStr(const dbAddr *a, const char *s)
{
    R *r = reinterpret_cast<R *>(a->precord);
    if (strcmp(a->pfldDes->name, "VAL") != 0 || !s)
        return -1;
    // Unnamed states are skipped, so an empty string matches nothing; of two equal names the lower
    // index wins. Without a match the field is left alone.
    for (int i = 0; i < 16; i++)
        if (r->st[i][0] && strncmp(r->st[i], s, 26) == 0) {
            *static_cast<epicsUInt16 *>(a->pfield) = static_cast<epicsUInt16>(i);
            return 0;
        }
    return -1;
}

#endif
