// The soft device supports' shared steps: Soft Channel inputs read INP into the value field,
// outputs write it to OUT; a constant INP loads the value once at init.
#include "dbRecSupport.h"

#include <cstring>

long devSoftInitInput(dbCommon *prec, DBLINK *inp, short dbrType, void *val)
{
    if (recGblInitConstantLink(inp, dbrType, val))
        prec->udf = 0;
    return 0;
}

long devSoftRead(dbCommon *prec, DBLINK *inp, short dbrType, void *val)
{
    if (dbLinkIsConstant(inp))
        return 0;
    long n = 1;
    long status = dbGetLink(inp, dbrType, val, &n);
    if (status) {
        recGblSetSevrMsg(prec, LINK_ALARM, INVALID_ALARM, "field INP");
        return status;
    }
    if (n > 0)
        prec->udf = 0;
    // TSE -2 with a constant TSEL: the time of the record read.
    if (prec->tse == -2 && dbLinkIsConstant(&prec->tsel))
        dbGetTimeStamp(inp, &prec->time);
    return 0;
}

namespace {

bool asyncSoft(const dbCommon *prec)
{
    return prec->dset && strcmp(prec->dset->name, "Async Soft Channel") == 0;
}

} // namespace

long devSoftWrite(dbCommon *prec, DBLINK *out, short dbrType, const void *val, long n)
{
    dbRecordNode *node = prec->node;
    if (node->asyncDone) {
        // The pass that the put's completion resumes: the write is made.
        node->asyncDone = false;
        return node->asyncStatus;
    }
    if (asyncSoft(prec) && out->lset && strcmp(out->lset->name, "CA_LINK") == 0) {
        // Async Soft Channel through Channel Access: the record stays active until the put has
        // completed, then its processing resumes. Through a DB link it is Soft Channel.
        long st = 0;
        node->asyncPut = dbPutLinkCallback(out, dbrType, val, n, prec->prio, [prec](long s) {
            dbLocker lock(prec);
            dbRecordNode *nd = prec->node;
            nd->asyncPut = nullptr;
            nd->asyncDone = true;
            nd->asyncStatus = s;
            if (s)
                recGblSetSevrMsg(prec, LINK_ALARM, INVALID_ALARM, "field OUT");
            prec->rset->process(prec);
            nd->asyncDone = false;
        }, &st);
        if (!node->asyncPut) {
            recGblSetSevrMsg(prec, LINK_ALARM, INVALID_ALARM, "field OUT");
            return st;
        }
        prec->pact = 1;
        return 0;
    }
    long status = dbPutLink(out, dbrType, val, n);
    if (status)
        recGblSetSevrMsg(prec, LINK_ALARM, INVALID_ALARM, "field OUT");
    return status;
}

// ---- Simulation mode ----

namespace {

/* Per type: the value field SIOL carries with YES and its type, the raw one with RAW, whether
   SIOL is written, and what a simulated read returns with YES (2: the value is set). */
struct dbSimRow {
    const char *type, *val;
    short valDbr;
    const char *raw;
    bool output;
    long yesStatus;
};
const dbSimRow simRows[] = {
    {"ai", "VAL", DBR_DOUBLE, "RVAL", false, 2},       {"ao", "OVAL", DBR_DOUBLE, "RVAL", true, 0},
    {"bi", "VAL", DBR_ENUM, "RVAL", false, 2},         {"bo", "VAL", DBR_ENUM, "RVAL", true, 0},
    {"mbbi", "VAL", DBR_ENUM, "RVAL", false, 2},       {"mbbo", "VAL", DBR_ENUM, "RVAL", true, 0},
    {"longin", "VAL", DBR_LONG, nullptr, false, 0},    {"longout", "VAL", DBR_LONG, nullptr, true, 0},
    {"int64in", "VAL", DBR_DOUBLE, nullptr, false, 0}, {"int64out", "VAL", DBR_DOUBLE, nullptr, true, 0},
    {"stringin", "VAL", DBR_STRING, nullptr, false, 0}, {"stringout", "VAL", DBR_STRING, nullptr, true, 0},
};

} // namespace

struct dbSimPvt {
    const dbSimRow *row;
    epicsEnum16 *simm, *sims;
    DBLINK *siml, *siol;
    dbAddr val, raw;
};

void dbSimInitPvt(dbCommon *prec)
{
    for (const dbSimRow &row : simRows) {
        if (strcmp(row.type, prec->rdes->name) != 0)
            continue;
        dbAddr simm, sims, siml, siol;
        auto *s = new dbSimPvt{};
        s->row = &row;
        if (!dbFieldAddr(prec, "SIMM", &simm) || !dbFieldAddr(prec, "SIMS", &sims) ||
            !dbFieldAddr(prec, "SIML", &siml) || !dbFieldAddr(prec, "SIOL", &siol) ||
            !dbFieldAddr(prec, row.val, &s->val) || (row.raw && !dbFieldAddr(prec, row.raw, &s->raw))) {
            delete s;
            return;
        }
        s->simm = static_cast<epicsEnum16 *>(simm.pfield);
        s->sims = static_cast<epicsEnum16 *>(sims.pfield);
        s->siml = static_cast<DBLINK *>(siml.pfield);
        s->siol = static_cast<DBLINK *>(siol.pfield);
        recGblInitConstantLink(s->siml, DBR_ENUM, s->simm);
        prec->node->sim = s;
        return;
    }
}

long dbSimIo(dbCommon *prec, bool *simulated)
{
    dbSimPvt *s = prec->node->sim;
    if (!dbLinkIsConstant(s->siml)) {
        epicsUInt16 m = 0;
        long n = 1;
        if (dbGetLink(s->siml, DBR_ENUM, &m, &n) == 0 && n > 0)
            *s->simm = m;
        else
            recGblSetSevrMsg(prec, LINK_ALARM, INVALID_ALARM, "field SIML");
    }
    *simulated = *s->simm != 0;
    if (!*simulated)
        return 0;
    recGblSetSevr(prec, SIMM_ALARM, *s->sims);
    bool raw = *s->simm == 2 && s->row->raw;
    dbAddr *a = raw ? &s->raw : &s->val;
    short dbr = raw ? static_cast<short>(DBR_LONG) : s->row->valDbr;
    long done = raw ? 0 : s->row->yesStatus;
    if (!dbLinkIsDefined(s->siol) || dbLinkIsConstant(s->siol))
        return done;
    char buf[MAX_STRING_SIZE] = "";
    long n = 1;
    if (s->row->output) {
        dbGet(a, dbr, buf, &n);
        if (dbPutLink(s->siol, dbr, buf, 1) != 0) {
            recGblSetSevrMsg(prec, LINK_ALARM, INVALID_ALARM, "field SIOL");
            return -1;
        }
        return 0;
    }
    if (dbGetLink(s->siol, dbr, buf, &n) != 0) {
        recGblSetSevrMsg(prec, LINK_ALARM, INVALID_ALARM, "field SIOL");
        return -1;
    }
    if (n > 0) {
        dbPutRaw(a, dbr, buf, 1);
        prec->udf = 0;
    }
    return done;
}
