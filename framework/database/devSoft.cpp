// The soft device supports' shared steps: Soft Channel inputs read INP into the value field,
// outputs write it to OUT; a constant INP loads the value once at init.
#include "dbRecSupport.h"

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

long devSoftWrite(dbCommon *prec, DBLINK *out, short dbrType, const void *val, long n)
{
    long status = dbPutLink(out, dbrType, val, n);
    if (status)
        recGblSetSevrMsg(prec, LINK_ALARM, INVALID_ALARM, "field OUT");
    return status;
}
