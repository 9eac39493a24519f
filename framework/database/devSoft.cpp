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
