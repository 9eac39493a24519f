/* The process database's own costs, each beside a reference in the same run:
 *  - db-calc: one calc record processed in a chain of 100 (each reads the one before through
 *    a DB link and forward-links to the next), per record, beside evaluating its expression
 *    alone with calcPerform (target <= 3x);
 *  - db-notify: a put with completion to a busy record (set to 0, so its work ends with the
 *    put) until its completion is delivered, beside a plain put to the same record.
 * Medians over alternating rounds.
 */
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "benchCommon.h"
#include "benchMain.h"
#include "dbAccess.h"
#include "dbChannel.h"
#include "epicsStdio.h"
#include "iocsh.h"
#include "postfix.h"

namespace bench {

namespace {

bool loadAndStart(const std::string &text)
{
    std::string path = "/tmp/gemlo-bench-db-" + std::to_string(getpid()) + ".db";
    std::ofstream(path) << text;
    int st = dbLoadRecords(path.c_str(), nullptr);
    unlink(path.c_str());
    return st == 0 && iocshCmd("iocInit") == 0;
}

struct Done {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    static void callback(void *user, dbPutStatus, const char *)
    {
        Done *d = static_cast<Done *>(user);
        std::lock_guard<std::mutex> g(d->m);
        d->done = true;
        d->cv.notify_all();
    }
};

} // namespace

int benchDatabase()
{
    epicsStdoutSetHook([](void *, const char *text) { fputs(text, stderr); }, nullptr);
    const int chain = 100;
    std::string db;
    for (int i = 0; i < chain; i++) {
        db += "record(calc, \"B:C" + std::to_string(i) + "\") { field(CALC, \"A+1\")";
        if (i > 0)
            db += " field(INPA, \"B:C" + std::to_string(i - 1) + " NPP\")";
        if (i + 1 < chain)
            db += " field(FLNK, \"B:C" + std::to_string(i + 1) + "\")";
        db += " }\n";
    }
    db += "record(busy, \"B:Busy\") {}\n";
    if (!loadAndStart(db)) {
        row("calc in a 100-record chain", "failed: records did not load", "-", "-", "<= 3", "-");
        return 1;
    }
    dbChannel *head = dbChannelCreate("B:C0.PROC");
    dbChannel *tail = dbChannelCreate("B:C99");
    unsigned char code[INFIX_TO_POSTFIX_SIZE(80)];
    short err = 0;
    postfix("A+1", code, &err);
    const int rounds = smoke ? 20 : 2001;
    std::vector<double> chainSeconds, evalSeconds;
    epicsUInt8 one = 1;
    char msg[128];
    double result = 0;
    for (int r = 0; r < rounds; r++) {
        double t0 = monoSeconds();
        dbChannelPut(head, DBR_CHAR, &one, 1, msg, sizeof msg);
        chainSeconds.push_back((monoSeconds() - t0) / chain);
        t0 = monoSeconds();
        for (int i = 0; i < chain; i++) {
            double args[CALCPERFORM_NARGS] = {result};
            calcPerform(args, &result, code);
        }
        evalSeconds.push_back((monoSeconds() - t0) / chain);
    }
    double last = 0;
    dbChannelState st{};
    dbChannelGet(tail, &last, 1, &st);
    consume(&result);
    if (last != chain) {
        row("calc in a 100-record chain", "failed: the chain did not compute", "-", "-", "<= 3", "-");
        return 1;
    }
    double c = median(chainSeconds), e = median(evalSeconds);
    row("calc record in a 100-record FLNK chain", fmt("%.2f us/record", c * 1e6),
        fmt("%.3f us (calcPerform alone)", e * 1e6), fmt("%.1f", c / e), "<= 3", yesNo(c <= 3 * e));

    dbChannel *busy = dbChannelCreate("B:Busy");
    std::vector<double> notifySeconds, plainSeconds;
    epicsUInt16 zero = 0;
    for (int r = 0; r < rounds; r++) {
        Done d;
        double t0 = monoSeconds();
        dbPutNotify *n = dbChannelPutNotify(busy, DBR_ENUM, &zero, 1, &Done::callback, &d);
        {
            std::unique_lock<std::mutex> g(d.m);
            d.cv.wait(g, [&] { return d.done; });
        }
        notifySeconds.push_back(monoSeconds() - t0);
        dbChannelPutNotifyEnd(n);
        t0 = monoSeconds();
        dbChannelPut(busy, DBR_ENUM, &zero, 1, msg, sizeof msg);
        plainSeconds.push_back(monoSeconds() - t0);
    }
    double pn = median(notifySeconds), pp = median(plainSeconds);
    row("put with completion to a busy record", fmt("%.2f us", pn * 1e6), fmt("%.2f us (plain put)", pp * 1e6),
        fmt("%.1f", pn / pp), "-", "-");
    return 0;
}

} // namespace bench
