// What calc and calcout share: the inputs INPA..INPL into A..L, the compiled expressions and
// their evaluation over the record's own A..L. Not part of the layer's public interface.
#ifndef INC_dbCalc_H
#define INC_dbCalc_H

#include "dbRecSupport.h"
#include "epicsStdio.h"
#include "postfix.h"

#define CALC_SIZE 80
#define CALC_CODE INFIX_TO_POSTFIX_SIZE(CALC_SIZE)

#define CALC_INPUT(R, n, i)                                                                        \
    FLD(R, "INP" n, DBF_INLINK, inp[i], false, 0, 1, nullptr, nullptr),                             \
    FLD(R, n, DBF_DOUBLE, a[i], true, 0, 0, nullptr, nullptr),                                      \
    FLD(R, "L" n, DBF_DOUBLE, la[i], false, SPC_NOMOD, 3, nullptr, nullptr)
#define CALC_INPUTS(R)                                                                             \
    CALC_INPUT(R, "A", 0), CALC_INPUT(R, "B", 1), CALC_INPUT(R, "C", 2), CALC_INPUT(R, "D", 3),    \
    CALC_INPUT(R, "E", 4), CALC_INPUT(R, "F", 5), CALC_INPUT(R, "G", 6), CALC_INPUT(R, "H", 7),    \
    CALC_INPUT(R, "I", 8), CALC_INPUT(R, "J", 9), CALC_INPUT(R, "K", 10), CALC_INPUT(R, "L", 11)
#define CALC_MEMBERS                                                                               \
    DBLINK inp[12];                                                                                \
    double a[12], la[12];                                                                          \
    epicsUInt16 inpLinks; /* the inputs that are not constants, as of inpGeneration */            \
    unsigned long long inpGeneration

/* Compiles text into code; false with the platform's message in why. */
inline bool calcCompile(const char *text, unsigned char *code, std::string &why)
{
    short err = 0;
    int pos = 0;
    if (postfixPos(text, code, &err, &pos) == 0)
        return true;
    why = std::string(calcErrorStr(err)) + " in expression '" + text + "' at position " + std::to_string(pos);
    return false;
}

/* Reads every non-constant input into A..L; false when any failed (LINK/INVALID raised). */
template <class R> bool calcFetch(R *r)
{
    static const char *const names[12] = {"INPA", "INPB", "INPC", "INPD", "INPE", "INPF",
                                          "INPG", "INPH", "INPI", "INPJ", "INPK", "INPL"};
    bool ok = true;
    unsigned long long gen = dbLinkGeneration.load(std::memory_order_relaxed);
    if (r->inpGeneration != gen) {
        // A link was parsed somewhere since: which of these are constants is looked at again.
        r->inpLinks = 0;
        for (int i = 0; i < 12; i++)
            if (!dbLinkIsConstant(&r->inp[i]))
                r->inpLinks = static_cast<epicsUInt16>(r->inpLinks | (1u << i));
        r->inpGeneration = gen;
    }
    for (unsigned bits = r->inpLinks; bits; bits &= bits - 1) {
        int i = __builtin_ctz(bits);
        long n = 1;
        double v = r->a[i];
        if (dbGetLink(&r->inp[i], DBR_DOUBLE, &v, &n) != 0) {
            recGblSetSevrMsg(&r->common, LINK_ALARM, INVALID_ALARM, "field %s", names[i]);
            ok = false;
        } else if (n > 0) {
            r->a[i] = v;
        }
    }
    return ok;
}

/* Evaluates code over A..L (stores by := stay in them) with *val as VAL. */
template <class R> long calcEval(R *r, const unsigned char *code, double *val)
{
    // The language names A..L only: the compiled code fetches and stores those twelve, which
    // are the record's own.
    static_assert(sizeof r->a == 12 * sizeof(double), "A..L");
    return calcPerform(r->a, val, code);
}

template <class R> void calcInitInputs(R *r)
{
    for (int i = 0; i < 12; i++)
        recGblInitConstantLink(&r->inp[i], DBR_DOUBLE, &r->a[i]);
}

/* Posts A..L that changed (all of them when the alarm changed). */
template <class R> void calcMonitorInputs(R *r, bool all)
{
    if (!all && memcmp(r->a, r->la, sizeof r->a) == 0)
        return; // the same bits: nothing changed
    for (int i = 0; i < 12; i++) {
        if (all || !(r->a[i] == r->la[i] || (std::isnan(r->a[i]) && std::isnan(r->la[i])))) {
            db_post_events(&r->common, &r->a[i], DBE_VALUE | DBE_LOG);
            r->la[i] = r->a[i];
        }
    }
}

#endif
