// The sseq record (string sequence): steps 1..10, each DOLn -> DOn/STRn -> LNKn after DLYn
// seconds, from a callback thread; a step writes STRn where its target is a string or a choice
// and DOn elsewhere. WAITn Wait holds the next step until the put has completed (put with
// completion through the link), AfterM holds step M. The record stays active, BUSY 1, until the
// last step and every put it waits for are done; ABORT ends the sequence where it is.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "dbRecSupport.h"

namespace {

constexpr int nSteps = 10;

const char *const waitChoices[] = {"NoWait", "Wait", "After1", "After2", "After3", "After4",
                                   "After5", "After6", "After7", "After8", "After9", "After10"};
const dbMenu menuSseqWait = {"sseqWAIT", NFIELDS(waitChoices), waitChoices};
enum { waitNo, waitYes, waitAfter1 };

struct sseqRecord {
    dbCommon common;
    epicsInt32 val;
    epicsEnum16 selm;
    epicsUInt16 seln;
    DBLINK sell;
    epicsInt16 prec;
    epicsInt16 abort;
    epicsInt16 busy;
    epicsInt16 ix; /* the step running, 1..10; 0 when none */
    double dly[nSteps];
    DBLINK dol[nSteps];
    double dov[nSteps];
    char str[nSteps][40];
    DBLINK lnk[nSteps];
    epicsEnum16 wait[nSteps];
    epicsUInt16 oseln;
    /* The sequence: steps selected, the next to start, the puts it waits for. */
    epicsUInt16 selected;
    int next;
    int blockedBy;          /* a Wait step whose put holds the next one, or -1 */
    epicsUInt16 outstanding; /* steps whose put has not completed */
    unsigned generation;     /* a sequence's callbacks that find another are stale */
    dbLinkPutHandle *puts;   /* nSteps handles */
};

#define R sseqRecord
#define STEP(S, i)                                                                                 \
    FLD(R, "DLY" S, DBF_DOUBLE, dly[i], false, 0, 1, nullptr, nullptr),                            \
    FLD(R, "DOL" S, DBF_INLINK, dol[i], false, 0, 1, nullptr, nullptr),                            \
    FLD(R, "DO" S, DBF_DOUBLE, dov[i], false, SPC_MOD, 1, nullptr, nullptr),                       \
    FLD(R, "STR" S, DBF_STRING, str[i], false, SPC_MOD, 1, nullptr, nullptr),                      \
    FLD(R, "LNK" S, DBF_OUTLINK, lnk[i], false, 0, 1, nullptr, nullptr),                           \
    FLD(R, "WAIT" S, DBF_MENU, wait[i], false, 0, 1, &menuSseqWait, nullptr)
const dbFldDes fields[] = {
    FLD(R, "VAL", DBF_LONG, val, true, 0, 0, nullptr, nullptr),
    FLD(R, "SELM", DBF_MENU, selm, false, 0, 1, &menuSeqSelm, nullptr),
    FLD(R, "SELN", DBF_USHORT, seln, false, 0, 1, nullptr, "1"),
    FLD(R, "SELL", DBF_INLINK, sell, false, 0, 1, nullptr, nullptr),
    FLD(R, "PREC", DBF_SHORT, prec, false, 0, 1, nullptr, nullptr),
    FLD(R, "ABORT", DBF_SHORT, abort, false, SPC_MOD, 1, nullptr, nullptr),
    FLD(R, "BUSY", DBF_SHORT, busy, false, SPC_NOMOD, 1, nullptr, nullptr),
    FLD(R, "IX", DBF_SHORT, ix, false, SPC_NOMOD, 2, nullptr, nullptr),
    STEP("1", 0), STEP("2", 1), STEP("3", 2), STEP("4", 3), STEP("5", 4),
    STEP("6", 5), STEP("7", 6), STEP("8", 7), STEP("9", 8), STEP("A", 9),
};

// Whether a link's target takes text: string and choice fields of this IOC. A remote one is
// not known here: a step's text that is not a number goes as text.
bool takesText(const DBLINK *l, const char *text)
{
    if (const dbAddr *a = dbLinkAddr(l)) {
        short t = a->field_type;
        return a->asString || t == DBF_STRING || t == DBF_ENUM || t == DBF_MENU || t == DBF_DEVICE;
    }
    if (!text[0])
        return false;
    char *end;
    strtod(text, &end);
    return *end != 0;
}

void setText(R *r, int i)
{
    long p = r->prec;
    snprintf(r->str[i], sizeof r->str[i], "%.*f", static_cast<int>(std::min<long>(std::max<long>(p, 0), 15)),
             r->dov[i]);
}

long initRecord(dbCommon *prec, int pass)
{
    R *r = reinterpret_cast<R *>(prec);
    if (pass == 0) {
        r->puts = new dbLinkPutHandle[nSteps];
        r->blockedBy = -1;
        return 0;
    }
    recGblInitConstantLink(&r->sell, DBR_ENUM, &r->seln);
    for (int i = 0; i < nSteps; i++) {
        // A step given one of its values has it in both forms, whichever the target takes.
        bool loaded = recGblInitConstantLink(&r->dol[i], DBR_DOUBLE, &r->dov[i]);
        char *end;
        double v = strtod(r->str[i], &end);
        if (!loaded && r->str[i][0] && *end == 0 && r->dov[i] == 0)
            r->dov[i] = v;
        else if (!r->str[i][0] && (loaded || r->dov[i] != 0))
            setText(r, i);
    }
    r->oseln = r->seln;
    return 0;
}

void finish(R *r)
{
    dbCommon *prec = &r->common;
    prec->udf = 0;
    r->ix = 0;
    if (r->busy) {
        r->busy = 0;
        db_post_events(prec, &r->busy, DBE_VALUE | DBE_LOG);
    }
    recGblGetTimeStamp(prec);
    unsigned short mask = recGblResetAlarms(prec);
    if (mask)
        db_post_events(prec, &r->val, mask);
    recPostSelection(r);
    recGblFwdLink(prec);
    prec->pact = 0;
}

void runStep(R *r, int i);

// Starts the next step when nothing holds it; after the last one and every put waited for, the
// record's processing is entered again to finish. Record locked.
void advance(R *r)
{
    dbCommon *prec = &r->common;
    if (r->blockedBy >= 0)
        return;
    while (r->next < nSteps && !(r->selected & (1u << r->next)))
        r->next++;
    if (r->next >= nSteps) {
        if (!r->outstanding)
            callbackRequestProcessCallback(prec->prio, prec);
        return;
    }
    int j = r->next;
    for (int k = 0; k < nSteps; k++)
        if ((r->outstanding & (1u << k)) && r->wait[k] == waitAfter1 + j)
            return; // step j comes after that put has completed
    r->next++;
    unsigned gen = r->generation;
    callbackRequestDelayed(prec->prio, r->dly[j], [r, j, gen] {
        dbLocker lock(&r->common);
        if (r->generation == gen)
            runStep(r, j);
    });
}

void putDone(R *r, int i, unsigned gen, long status)
{
    dbLocker lock(&r->common);
    if (r->generation != gen)
        return;
    r->puts[i] = nullptr;
    r->outstanding = static_cast<epicsUInt16>(r->outstanding & ~(1u << i));
    if (status)
        recGblSetSevrMsg(&r->common, LINK_ALARM, INVALID_ALARM, "field LNK%d", i + 1);
    if (r->blockedBy == i)
        r->blockedBy = -1;
    advance(r);
}

void runStep(R *r, int i)
{
    dbCommon *prec = &r->common;
    r->ix = static_cast<epicsInt16>(i + 1);
    if (!dbLinkIsConstant(&r->dol[i])) {
        long n = 1;
        long st;
        if (takesText(&r->dol[i], "")) {
            char s[MAX_STRING_SIZE] = "";
            st = dbGetLink(&r->dol[i], DBR_STRING, s, &n);
            if (!st && strcmp(s, r->str[i]) != 0) {
                dbStrCopy(r->str[i], sizeof r->str[i], s);
                db_post_events(prec, r->str[i], DBE_VALUE | DBE_LOG);
            }
        } else {
            double v = r->dov[i];
            st = dbGetLink(&r->dol[i], DBR_DOUBLE, &v, &n);
            if (!st && n > 0 && v != r->dov[i]) {
                r->dov[i] = v;
                setText(r, i);
                db_post_events(prec, &r->dov[i], DBE_VALUE | DBE_LOG);
                db_post_events(prec, r->str[i], DBE_VALUE | DBE_LOG);
            }
        }
        if (st)
            recGblSetSevrMsg(prec, LINK_ALARM, INVALID_ALARM, "field DOL%d", i + 1);
    }
    recGblGetTimeStamp(prec);
    if (dbLinkIsDefined(&r->lnk[i])) {
        bool text = takesText(&r->lnk[i], r->str[i]);
        char s[MAX_STRING_SIZE];
        dbStrCopy(s, sizeof s, r->str[i]);
        const void *buf = text ? static_cast<const void *>(s) : static_cast<const void *>(&r->dov[i]);
        short type = text ? DBR_STRING : DBR_DOUBLE;
        if (r->wait[i] == waitNo) {
            if (dbPutLink(&r->lnk[i], type, buf, 1) != 0)
                recGblSetSevrMsg(prec, LINK_ALARM, INVALID_ALARM, "field LNK%d", i + 1);
        } else {
            unsigned gen = r->generation;
            long st = 0;
            r->puts[i] = dbPutLinkCallback(&r->lnk[i], type, buf, 1, prec->prio,
                                           [r, i, gen](long s2) { putDone(r, i, gen, s2); }, &st);
            if (!r->puts[i]) {
                recGblSetSevrMsg(prec, LINK_ALARM, INVALID_ALARM, "field LNK%d", i + 1);
            } else {
                r->outstanding = static_cast<epicsUInt16>(r->outstanding | (1u << i));
                if (r->wait[i] == waitYes)
                    r->blockedBy = i;
            }
        }
    }
    advance(r);
}

long process(dbCommon *prec)
{
    R *r = reinterpret_cast<R *>(prec);
    if (prec->pact) {
        finish(r);
        return 0;
    }
    prec->pact = 1;
    epicsUInt32 steps = 0;
    if (r->selm == 0) {
        steps = (1u << nSteps) - 1;
    } else {
        recReadSelection(r);
        if (r->selm == 1) {
            if (r->seln < 1 || r->seln > nSteps) {
                recGblSetSevr(prec, SOFT_ALARM, INVALID_ALARM);
                finish(r);
                return 0;
            }
            steps = 1u << (r->seln - 1);
        } else {
            steps = r->seln & ((1u << nSteps) - 1);
        }
    }
    epicsUInt16 selected = 0;
    for (int i = 0; i < nSteps; i++)
        if ((steps & (1u << i)) && (dbLinkIsDefined(&r->lnk[i]) || !dbLinkIsConstant(&r->dol[i])))
            selected = static_cast<epicsUInt16>(selected | (1u << i));
    if (!selected) {
        finish(r);
        return 0;
    }
    r->selected = selected;
    r->next = 0;
    r->blockedBy = -1;
    r->outstanding = 0;
    r->busy = 1;
    db_post_events(prec, &r->busy, DBE_VALUE | DBE_LOG);
    advance(r);
    return 0;
}

// Ends the running sequence: its delayed steps and the puts it waits for are let go.
void abortSequence(R *r)
{
    dbCommon *prec = &r->common;
    if (!prec->pact || !r->busy)
        return;
    r->generation++;
    for (int i = 0; i < nSteps; i++) {
        dbPutLinkCancel(r->puts[i]);
        r->puts[i] = nullptr;
    }
    r->outstanding = 0;
    r->blockedBy = -1;
    r->selected = 0;
    callbackRequestProcessCallback(prec->prio, prec);
}

long special(dbAddr *a, int after)
{
    R *r = reinterpret_cast<R *>(a->precord);
    if (!after)
        return 0;
    const char *n = a->pfldDes->name;
    if (strcmp(n, "ABORT") == 0) {
        if (r->abort)
            abortSequence(r);
        r->abort = 0;
        return 0;
    }
    // DOn and STRn: a number put to one shows in the other.
    for (int k = 0; k < nSteps; k++) {
        if (a->pfield == &r->dov[k]) {
            setText(r, k);
            db_post_events(&r->common, r->str[k], DBE_VALUE | DBE_LOG);
            return 0;
        }
        if (a->pfield == r->str[k]) {
            char *end;
            double v = strtod(r->str[k], &end);
            if (end != r->str[k] && *end == 0) {
                r->dov[k] = v;
                db_post_events(&r->common, &r->dov[k], DBE_VALUE | DBE_LOG);
            }
            return 0;
        }
    }
    return 0;
}

long precision(const dbAddr *a, long *p)
{
    *p = reinterpret_cast<const R *>(a->precord)->prec;
    return 0;
}

const rset sseqRset = {initRecord, process, special, nullptr, nullptr, nullptr, nullptr,
                       precision, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
const dbRecordType sseqType = {"sseq", fields, NFIELDS(fields), sizeof(R), &sseqRset, nullptr, 0, "VAL"};
dbTypeRegistrar reg(&sseqType);

} // namespace
