// What the record types' sources share: field rows, the common steps of process(), and the
// display data of numeric records. Not part of the layer's public interface.
#ifndef INC_dbRecSupport_H
#define INC_dbRecSupport_H

#include <cmath>
#include <cstring>

#include "dbBase.h"

/* A field row: name, type, member, pp, special, dbpr interest, menu, default. VAL rows have
   access security level 0, the others 1. */
#define FLD(rt, NAME, type, member, pp, spc, lvl, menu, init) \
    {NAME, type, DBF_ROW(rt, member), pp, spc, lvl, menu, static_cast<unsigned char>(strcmp(NAME, "VAL") ? 1 : 0), init}
#define FLDS(rt, NAME, type, member) FLD(rt, NAME, type, member, false, 0, 1, nullptr, nullptr)

/* Display fields of numeric records, and their alarm limits. */
#define DISPLAY_FIELDS(rt)                                                                         \
    FLD(rt, "PREC", DBF_SHORT, prec, false, 0, 1, nullptr, nullptr),                               \
    FLD(rt, "EGU", DBF_STRING, egu, false, 0, 1, nullptr, nullptr),                                \
    FLD(rt, "HOPR", DBF_DOUBLE, hopr, false, 0, 1, nullptr, nullptr),                              \
    FLD(rt, "LOPR", DBF_DOUBLE, lopr, false, 0, 1, nullptr, nullptr)
#define LIMIT_FIELDS(rt, T)                                                                        \
    FLD(rt, "HIHI", T, hihi, true, 0, 1, nullptr, nullptr),                                        \
    FLD(rt, "LOLO", T, lolo, true, 0, 1, nullptr, nullptr),                                        \
    FLD(rt, "HIGH", T, high, true, 0, 1, nullptr, nullptr),                                        \
    FLD(rt, "LOW", T, low, true, 0, 1, nullptr, nullptr),                                          \
    FLD(rt, "HHSV", DBF_MENU, hhsv, true, 0, 1, &menuAlarmSevr, nullptr),                         \
    FLD(rt, "LLSV", DBF_MENU, llsv, true, 0, 1, &menuAlarmSevr, nullptr),                         \
    FLD(rt, "HSV", DBF_MENU, hsv, true, 0, 1, &menuAlarmSevr, nullptr),                           \
    FLD(rt, "LSV", DBF_MENU, lsv, true, 0, 1, &menuAlarmSevr, nullptr),                           \
    FLD(rt, "HYST", T, hyst, false, 0, 1, nullptr, nullptr),                                       \
    FLD(rt, "LALM", T, lalm, false, SPC_NOMOD, 3, nullptr, nullptr)
#define DEADBAND_FIELDS(rt, T)                                                                     \
    FLD(rt, "ADEL", T, adel, false, 0, 1, nullptr, nullptr),                                       \
    FLD(rt, "MDEL", T, mdel, false, 0, 1, nullptr, nullptr),                                       \
    FLD(rt, "ALST", T, alst, false, SPC_NOMOD, 3, nullptr, nullptr),                               \
    FLD(rt, "MLST", T, mlst, false, SPC_NOMOD, 3, nullptr, nullptr)
#define OUTPUT_FIELDS(rt)                                                                          \
    FLD(rt, "OUT", DBF_OUTLINK, out, false, 0, 1, nullptr, nullptr),                               \
    FLD(rt, "DOL", DBF_INLINK, dol, false, 0, 1, nullptr, nullptr),                                \
    FLD(rt, "OMSL", DBF_MENU, omsl, false, 0, 1, &menuOmsl, nullptr),                              \
    FLD(rt, "IVOA", DBF_MENU, ivoa, false, 0, 2, &menuIvoa, nullptr)

/* Simulation mode of the input and output types: SIMM (from SIML at each processing) NO, YES
   (the value through SIOL in place of the device) or RAW (the raw value), with SIMS severity. */
#define SIM_FIELDS(rt, SIOL_KIND)                                                                  \
    FLD(rt, "SIMM", DBF_MENU, simm, false, 0, 1, &menuSimm, nullptr),                             \
    FLD(rt, "SIML", DBF_INLINK, siml, false, 0, 1, nullptr, nullptr),                              \
    FLD(rt, "SIOL", SIOL_KIND, siol, false, 0, 1, nullptr, nullptr),                               \
    FLD(rt, "SIMS", DBF_MENU, sims, false, 0, 1, &menuAlarmSevr, nullptr),                        \
    FLD(rt, "SDLY", DBF_DOUBLE, sdly, false, 0, 2, nullptr, "-1")
#define SIM_MEMBERS                                                                                \
    DBLINK siml, siol;                                                                             \
    epicsEnum16 simm, sims;                                                                        \
    double sdly

/* Members those macros name. */
#define DISPLAY_MEMBERS                                                                            \
    epicsInt16 prec;                                                                               \
    char egu[16];                                                                                  \
    double hopr, lopr
#define LIMIT_MEMBERS(T)                                                                           \
    T hihi, lolo, high, low;                                                                       \
    epicsEnum16 hhsv, llsv, hsv, lsv;                                                              \
    T hyst;                                                                                        \
    T lalm
#define DEADBAND_MEMBERS(T) T adel, mdel, alst, mlst

/* Record support of numeric records with the members above (templates over the structure). */
template <class R> long recUnits(dbAddr *a, char *units)
{
    dbStrCopy(units, 16, reinterpret_cast<R *>(a->precord)->egu);
    return 0;
}
template <class R> long recPrecision(const dbAddr *a, long *p)
{
    *p = reinterpret_cast<const R *>(a->precord)->prec;
    return 0;
}
template <class R> long recGraphic(dbAddr *a, double *upper, double *lower)
{
    const R *r = reinterpret_cast<const R *>(a->precord);
    *upper = r->hopr;
    *lower = r->lopr;
    return 0;
}
template <class R> long recAlarm(dbAddr *a, double *hihi, double *high, double *low, double *lolo)
{
    const R *r = reinterpret_cast<const R *>(a->precord);
    double nan = dbNaN();
    *hihi = r->hhsv ? static_cast<double>(r->hihi) : nan;
    *high = r->hsv ? static_cast<double>(r->high) : nan;
    *low = r->lsv ? static_cast<double>(r->low) : nan;
    *lolo = r->llsv ? static_cast<double>(r->lolo) : nan;
    return 0;
}
template <class R, class T> void recCheckLimits(R *r, T val)
{
    if (!r->common.udf && !(r->hhsv | r->llsv | r->hsv | r->lsv)) {
        r->lalm = val; // no limit armed
        return;
    }
    double lalm = static_cast<double>(r->lalm);
    recGblCheckLimits(&r->common, static_cast<double>(val), static_cast<double>(r->hihi),
                      static_cast<double>(r->high), static_cast<double>(r->low), static_cast<double>(r->lolo),
                      r->hhsv, r->hsv, r->lsv, r->llsv, static_cast<double>(r->hyst), &lalm);
    r->lalm = static_cast<T>(lalm);
}
/* The value monitor with ADEL/MDEL: posts VAL (VALUE by MDEL, LOG by ADEL, ALARM). */
template <class R, class T> void recMonitorDeadband(R *r, T val)
{
    unsigned short mask = recGblResetAlarms(&r->common);
    if (dbDeadband(static_cast<double>(val), static_cast<double>(r->mlst), static_cast<double>(r->mdel))) {
        mask |= DBE_VALUE;
        r->mlst = val;
    }
    if (dbDeadband(static_cast<double>(val), static_cast<double>(r->alst), static_cast<double>(r->adel))) {
        mask |= DBE_LOG;
        r->alst = val;
    }
    if (mask)
        db_post_events(&r->common, &r->val, mask);
}

/* An output record's value from DOL in closed_loop: 0, or the link failure (LINK/INVALID). */
template <class R> long recFetchDol(R *r, short dbrType, void *buf)
{
    if (r->omsl != menuOmslclosed_loop || dbLinkIsConstant(&r->dol))
        return 1;
    long n = 1;
    long st = dbGetLink(&r->dol, dbrType, buf, &n);
    if (st) {
        recGblSetSevrMsg(&r->common, LINK_ALARM, INVALID_ALARM, "field DOL");
        return st;
    }
    return 0;
}

/* The device routine of the record's DTYP: read_x / write_x; no device ⇒ S_dev_noDevSup. */
inline long recDeviceIo(dbCommon *prec)
{
    if (prec->node->sim) {
        bool simulated = false;
        long st = dbSimIo(prec, &simulated);
        if (simulated)
            return st;
    }
    if (!prec->dset || !prec->dset->io) {
        recGblSetSevrMsg(prec, SOFT_ALARM, INVALID_ALARM, "no device support");
        return S_dev_noDevSup;
    }
    long status = prec->dset->io(prec);
    if (prec->dset->instio)
        dbChainTimeStale(); // a driver's I/O: later stamps of the chain read the clock again
    return status;
}

/* Whether an output goes to its device this pass, by IVOA: 0 write, 1 skip, 2 write IVOV. */
inline int recIvoaAction(dbCommon *prec, epicsEnum16 ivoa)
{
    if (prec->nsev < INVALID_ALARM)
        return 0;
    return ivoa == menuIvoaContinue ? 0 : ivoa == menuIvoaDontDrive ? 1 : 2;
}

/* The selection types (seq, sseq, fanout, dfanout): SELN from SELL when SELL is a link. */
template <class R> void recReadSelection(R *r)
{
    if (dbLinkIsConstant(&r->sell))
        return;
    epicsUInt16 s;
    long n = 1;
    if (dbGetLink(&r->sell, DBR_ENUM, &s, &n) == 0 && n > 0)
        r->seln = s;
    else
        recGblSetSevrMsg(&r->common, LINK_ALARM, INVALID_ALARM, "field SELL");
}

/* SELN's monitor when it changed. */
template <class R> void recPostSelection(R *r)
{
    if (r->seln != r->oseln) {
        db_post_events(&r->common, &r->seln, DBE_VALUE | DBE_LOG);
        r->oseln = r->seln;
    }
}

/* The process() of the string input types: the device's read, the time, UDF, the type's own
   monitors, the forward link. */
template <class R, void (*monitor)(R *)> long stringInputProcess(dbCommon *prec)
{
    bool pact = prec->pact;
    long status = recDeviceIo(prec);
    if (!pact && prec->pact)
        return 0;
    prec->pact = 1;
    recGblGetTimeStamp(prec);
    if (status == 0)
        prec->udf = 0;
    if (prec->udf)
        recGblSetSevr(prec, UDF_ALARM, prec->udfs);
    monitor(reinterpret_cast<R *>(prec));
    recGblFwdLink(prec);
    prec->pact = 0;
    return 0;
}

/* Registers a record type and its devices at load of the library. */
struct dbTypeRegistrar {
    explicit dbTypeRegistrar(const dbRecordType *t) { dbRegisterRecordType(t); }
};
struct dbDeviceRegistrar {
    dbDeviceRegistrar(const char *type, const dset *d) { dbRegisterDevice(type, d); }
};

#define NFIELDS(a) static_cast<int>(sizeof(a) / sizeof((a)[0]))

/* Soft Channel input: a constant INP loads VAL once at init; then reads VAL as dbrType. */
long devSoftInitInput(dbCommon *prec, DBLINK *inp, short dbrType, void *val);
long devSoftRead(dbCommon *prec, DBLINK *inp, short dbrType, void *val);
long devSoftWrite(dbCommon *prec, DBLINK *out, short dbrType, const void *val, long n = 1);

#endif
