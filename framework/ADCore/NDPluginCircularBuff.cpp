/*
 * Sends on the arrays around a trigger: arrays that came before it are held in a ring of copies,
 * later ones go straight out until the post count is reached. processCallbacks takes each array,
 * asks evaluateTrigger for a decision while untriggered, then either stores the copy or passes it
 * on through flushRing and emit. writeInt32 starts, stops and soft-triggers the capture, and
 * writeOctet compiles the expression that evaluateTrigger runs through NDCircBuffCalc. These
 * methods share the port's parameters and ring_, head_ and fill_. A write of CONTROL must come
 * first, since it sizes the ring and without it arrays are not kept.
 */
#include "NDPluginCircularBuff.h"

#include <math.h>
#include <string.h>

#include "asynParamTable.h"
#include "epicsExport.h"
#include "epicsStdio.h"
#include "postfix.h"

/* ---- the trigger expression ---- */

namespace {

/* Longest expression the platform compiles. */
const size_t maxInfix = 100;

} // namespace

bool NDCircBuffCalc::compile(const std::string &expr, std::string *why)
{
    // Dropped first, so each failing return below leaves the program empty.
    program_.clear();
    if (expr.size() > maxInfix) {
        *why = "longer than " + std::to_string(maxInfix) + " characters";
        return false;
    }
    // INFIX_TO_POSTFIX_SIZE wants the length with the closing zero byte, hence the + 1 inside its
    // argument.
    std::vector<unsigned char> code(INFIX_TO_POSTFIX_SIZE(expr.size() + 1) + 1);
    short error = 0;
    int position = 0;
    if (postfixPos(expr.c_str(), code.data(), &error, &position) != 0) {
        *why = std::string(calcErrorStr(error)) + " at character " + std::to_string(position + 1);
        return false;
    }
    // Swapped in after success only; a half-written program stays in the local buffer and goes
    // with it.
    program_.swap(code);
    return true;
}

double NDCircBuffCalc::evaluate(const double *args) const
{
    if (program_.empty()) return NAN;
    // calcPerform can assign to its arguments, so it works on a local array and the caller's stays
    // as it was. Slots past the twelfth stay 0.
    double parg[CALCPERFORM_NARGS] = {};
    for (int i = 0; i < 12; ++i) parg[i] = args[i];
    double result = 0.0;
    if (calcPerform(parg, &result, program_.data()) != 0) return NAN;
    return result;
}

/* ---- the plugin ---- */

namespace {

const char *driverName = "NDPluginCircularBuff";

typedef NDPluginCircularBuff CB;
// Each row ties a parameter name and type to the member that receives its index, with the starting
// value. The text "0" for TRIGGER_CALC must agree with what the constructor compiles into calc_.
const asynParamRow<CB> paramRows[] = {
    asynParam("CIRC_BUFF_CONTROL", asynParamInt32, &CB::NDCircBuffControl, 0.0),
    asynParam("CIRC_BUFF_STATUS", asynParamOctet, &CB::NDCircBuffStatus, "Idle"),
    asynParam("CIRC_BUFF_TRIGGER_A", asynParamOctet, &CB::NDCircBuffTriggerA, ""),
    asynParam("CIRC_BUFF_TRIGGER_B", asynParamOctet, &CB::NDCircBuffTriggerB, ""),
    asynParam("CIRC_BUFF_TRIGGER_A_VAL", asynParamFloat64, &CB::NDCircBuffTriggerAVal, 0.0),
    asynParam("CIRC_BUFF_TRIGGER_B_VAL", asynParamFloat64, &CB::NDCircBuffTriggerBVal, 0.0),
    asynParam("CIRC_BUFF_TRIGGER_CALC", asynParamOctet, &CB::NDCircBuffTriggerCalc, "0"),
    asynParam("CIRC_BUFF_TRIGGER_CALC_VAL", asynParamFloat64, &CB::NDCircBuffTriggerCalcVal, 0.0),
    asynParam("CIRC_BUFF_PRE_TRIGGER", asynParamInt32, &CB::NDCircBuffPreTrigger, 100),
    asynParam("CIRC_BUFF_POST_TRIGGER", asynParamInt32, &CB::NDCircBuffPostTrigger, 100),
    asynParam("CIRC_BUFF_PRESET_TRIGGER_COUNT", asynParamInt32, &CB::NDCircBuffPresetTriggerCount, 1),
    asynParam("CIRC_BUFF_ACTUAL_TRIGGER_COUNT", asynParamInt32, &CB::NDCircBuffActualTriggerCount, 0.0),
    asynParam("CIRC_BUFF_CURRENT_IMAGE", asynParamInt32, &CB::NDCircBuffCurrentImage, 0.0),
    asynParam("CIRC_BUFF_POST_COUNT", asynParamInt32, &CB::NDCircBuffPostCount, 0.0),
    asynParam("CIRC_BUFF_SOFT_TRIGGER", asynParamInt32, &CB::NDCircBuffSoftTrigger, 0.0),
    asynParam("CIRC_BUFF_TRIGGERED", asynParamInt32, &CB::NDCircBuffTriggered, 0.0),
    asynParam("CIRC_BUFF_FLUSH_ON_SOFTTRIGGER", asynParamInt32, &CB::NDCircBuffFlushOnSoftTrig, 0.0),
};

/* The attribute's value as a number; NaN when it is missing or not a number. */
double attributeValue(NDArray *pArray, const std::string &name)
{
    // An empty name means that no attribute is chosen, so the list is not searched.
    NDAttribute *a = name.empty() ? nullptr : pArray->pAttributeList->find(name.c_str());
    double v = NAN;
    // Text attributes are turned away before the conversion: a string attribute holding "12" gives
    // NaN, not 12.
    if (!a || a->getDataType() == NDAttrString || a->getValue(NDAttrFloat64, &v) != 0) return NAN;
    return v;
}

} // namespace

NDPluginCircularBuff::NDPluginCircularBuff(const char *portName, int queueSize,
                                           int blockingCallbacks, const char *NDArrayPort,
                                           int NDArrayAddr, int maxBuffers, size_t maxMemory,
                                           int priority, int stackSize)
    // One address, one thread: the order of the arrays is what it keeps.
    : NDPluginDriver(portName, queueSize, blockingCallbacks, NDArrayPort, NDArrayAddr, 1,
                     maxBuffers, maxMemory, asynGenericPointerMask, asynGenericPointerMask, 0, 1,
                     priority, stackSize, 1),
      maxBuffers_(maxBuffers)
{
    asynCreateParamTable(this, paramRows);
    std::string why;
    // Brings calc_ in line with the default text of TRIGGER_CALC and with calcValid_, which starts
    // as true.
    calc_.compile("0", &why);
    setStringParam(NDPluginDriverPluginType, "NDPluginCircularBuff");
    // Comes last, once the parameters and calc_ that processCallbacks reads are set.
    connectToArrayPort();
}

NDPluginCircularBuff::~NDPluginCircularBuff()
{
    // Must precede clearRing, which releases the copies that processCallbacks works on.
    shutdownPlugin();
    clearRing();
}

// Releases the kept copies without passing them on. Only the fill_ slots from head_ on hold live
// arrays: with 5 slots, head_ 3 and fill_ 4 these are slots 3, 4, 0 and 1. The other slots may
// hold stale pointers. With fill_ 0 the loop does not run, so an empty ring_ causes no division by
// zero.
void NDPluginCircularBuff::clearRing()
{
    for (size_t i = 0; i < fill_; ++i) ring_[(head_ + i) % ring_.size()]->release();
    head_ = fill_ = 0;
}

void NDPluginCircularBuff::emit(NDArray *pCopy)
{
    // Straight to this port's plugins; they take their own locks.
    unlock();
    // The caller must hold the port lock and gets it back on return, but other threads may have
    // taken it in between.
    doCallbacksGenericPointer(pCopy, NDArrayData, 0);
    lock();
    // Gives back the reference that came with the pool's copy.
    pCopy->release();
}

void NDPluginCircularBuff::flushRing()
{
    while (fill_ > 0) {
        // The array is taken out of the ring before emit, because emit lets go of the lock:
        // whoever takes it then finds head_ and fill_ describing just the arrays still kept.
        NDArray *a = ring_[head_];
        head_ = (head_ + 1) % ring_.size();
        --fill_;
        emit(a);
    }
    head_ = 0;
    setIntegerParam(NDCircBuffCurrentImage, 0);
}

// Returns whether the expression asks for a trigger, and stores the inputs and the result in the
// read-back parameters. A and B are the two attributes, C the pre-count, D the post-count, E the
// number of arrays kept and F the triggered flag; G to L are 0.
bool NDPluginCircularBuff::evaluateTrigger(NDArray *pArray)
{
    std::string nameA, nameB;
    getStringParam(NDCircBuffTriggerA, nameA);
    getStringParam(NDCircBuffTriggerB, nameB);
    double args[12] = {};
    int pre = 0, post = 0, current = 0, triggered = 0;
    getIntegerParam(NDCircBuffPreTrigger, &pre);
    getIntegerParam(NDCircBuffPostTrigger, &post);
    getIntegerParam(NDCircBuffCurrentImage, &current);
    getIntegerParam(NDCircBuffTriggered, &triggered);
    args[0] = attributeValue(pArray, nameA);
    args[1] = attributeValue(pArray, nameB);
    args[2] = pre;
    args[3] = post;
    args[4] = current;
    args[5] = triggered;
    // An expression that did not compile counts as NaN, which the last line treats as no trigger.
    double result = calcValid_ ? calc_.evaluate(args) : NAN;
    setDoubleParam(NDCircBuffTriggerAVal, args[0]);
    setDoubleParam(NDCircBuffTriggerBVal, args[1]);
    setDoubleParam(NDCircBuffTriggerCalcVal, result);
    // The isfinite test is needed because NaN != 0.0 is true: without it a missing attribute could
    // trigger.
    return isfinite(result) && result != 0.0;
}

void NDPluginCircularBuff::processCallbacks(NDArray *pArray)
{
    beginProcessCallbacks(pArray);
    int control = 0;
    getIntegerParam(NDCircBuffControl, &control);
    // While stopped, just the base class's bookkeeping for the array is posted; nothing is copied.
    if (!control) {
        callParamCallbacks();
        return;
    }
    int soft = 0, triggered = 0, pre = 0, post = 0, preset = 0, actual = 0, postCount = 0;
    getIntegerParam(NDCircBuffSoftTrigger, &soft);
    getIntegerParam(NDCircBuffTriggered, &triggered);
    getIntegerParam(NDCircBuffPreTrigger, &pre);
    getIntegerParam(NDCircBuffPostTrigger, &post);
    getIntegerParam(NDCircBuffPresetTriggerCount, &preset);
    getIntegerParam(NDCircBuffActualTriggerCount, &actual);
    getIntegerParam(NDCircBuffPostCount, &postCount);

    // A trigger latches: once it is set the expression is no longer evaluated, so the arrays after
    // it are sent even if their own attributes would give 0.
    if (soft)
        triggered = 1;
    else if (!triggered)
        triggered = evaluateTrigger(pArray) ? 1 : 0;
    setIntegerParam(NDCircBuffTriggered, triggered);

    // A new array from this plugin's own pool with its data copied, so that holding many of them
    // does not tie up the sender's arrays.
    NDArray *pCopy = pNDArrayPool->copy(pArray, nullptr, true);
    // Without a copy postCount stays as it is, so POST_COUNT counts arrays passed on, not arrays
    // received.
    if (!pCopy) {
        int dropped = 0;
        getIntegerParam(NDPluginDriverDroppedOutputArrays, &dropped);
        setIntegerParam(NDPluginDriverDroppedOutputArrays, dropped + 1);
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR,
                  "%s: %s: no memory for a copy of array %d; it is not kept\n", driverName,
                  portName, pArray->uniqueId);
    } else if (!triggered) {
        if (pre <= 0 || ring_.empty()) {
            pCopy->release();
            setStringParam(NDCircBuffStatus, "Dropping frames");
        } else {
            // A full ring overwrites its oldest slot and moves head_ on. With 3 slots and head_ 0
            // the new copy goes to slot 0 and head_ becomes 1, so the order from oldest to newest
            // is 1, 2, 0.
            if (fill_ == ring_.size()) {
                ring_[head_]->release();
                ring_[head_] = pCopy;
                head_ = (head_ + 1) % ring_.size();
            } else {
                // The slot after the newest copy, wrapping at the end of ring_.
                ring_[(head_ + fill_) % ring_.size()] = pCopy;
                ++fill_;
            }
            setIntegerParam(NDCircBuffCurrentImage, static_cast<int>(fill_));
            if (fill_ == static_cast<size_t>(pre)) setStringParam(NDCircBuffStatus, "Buffer Wrapping");
        }
    } else {
        setStringParam(NDCircBuffStatus, "Flushing");
        // postCount 0 marks the first array since the trigger. The ring has to go out before it to
        // keep the arrays in order of arrival. If the soft trigger has already flushed the ring,
        // there is nothing left to send.
        if (postCount == 0) flushRing();
        emit(pCopy);
        // The triggering array counts as the first post-trigger one: with POST_TRIGGER 1 it is the
        // last one sent.
        ++postCount;
        setIntegerParam(NDCircBuffPostCount, postCount);
    }

    // Ends a round. With POST_TRIGGER 3 and PRESET_TRIGGER_COUNT 2, the third array sent after the
    // first trigger makes actual 1, and the plugin waits for another trigger; the third after the
    // second makes it 2, and capture ends. A preset of 0 goes on without a limit.
    if (postCount >= post) {
        ++actual;
        setIntegerParam(NDCircBuffActualTriggerCount, actual);
        if (preset == 0 || actual < preset) {
            // SOFT_TRIGGER has to be cleared along with TRIGGERED, or the next array would trigger
            // again.
            setIntegerParam(NDCircBuffSoftTrigger, 0);
            setIntegerParam(NDCircBuffTriggered, 0);
            setIntegerParam(NDCircBuffPostCount, 0);
            setStringParam(NDCircBuffStatus, pre > 0 ? "Buffer filling" : "Dropping frames");
        } else {
            setIntegerParam(NDCircBuffSoftTrigger, 0);
            setIntegerParam(NDCircBuffTriggered, 0);
            // Later arrays now leave at the control test above. POST_COUNT is not cleared here, so
            // it shows the last round's count until the next start.
            setIntegerParam(NDCircBuffControl, 0);
            setStringParam(NDCircBuffStatus, "Acquisition Completed");
        }
    }
    callParamCallbacks();
}

// Reports a refused write in STATUS, in the client's error text and in the trace. It does not
// return a status: the caller returns asynError itself.
void NDPluginCircularBuff::refuse(asynUser *pasynUser, const char *status)
{
    setStringParam(NDCircBuffStatus, status);
    callParamCallbacks();
    asynSetError(pasynUser, "%s: %s", portName, status);
    asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s: %s: %s\n", driverName, portName, status);
}

asynStatus NDPluginCircularBuff::writeInt32(asynUser *pasynUser, epicsInt32 value)
{
    const int function = pasynUser->reason;
    int control = 0;
    getIntegerParam(NDCircBuffControl, &control);

    if (function == NDCircBuffControl) {
        // Any non-zero value starts a capture, also while one is running, which then begins afresh
        // with an empty ring.
        if (value) {
            int pre = 0;
            getIntegerParam(NDCircBuffPreTrigger, &pre);
            // Must come before assign, which overwrites the pointers and changes the size that
            // clearRing wraps by.
            clearRing();
            ring_.assign(pre > 0 ? static_cast<size_t>(pre) : 0, nullptr);
            setIntegerParam(NDCircBuffControl, 1);
            setIntegerParam(NDCircBuffSoftTrigger, 0);
            setIntegerParam(NDCircBuffTriggered, 0);
            setIntegerParam(NDCircBuffPostCount, 0);
            setIntegerParam(NDCircBuffActualTriggerCount, 0);
            setIntegerParam(NDCircBuffCurrentImage, 0);
            setStringParam(NDCircBuffStatus, pre > 0 ? "Buffer filling" : "Dropping frames");
        } else {
            // The ring is kept until the next start.
            setIntegerParam(NDCircBuffControl, 0);
            setIntegerParam(NDCircBuffSoftTrigger, 0);
            setIntegerParam(NDCircBuffTriggered, 0);
            setIntegerParam(NDCircBuffCurrentImage, 0);
            setStringParam(NDCircBuffStatus, "Acquisition Stopped");
        }
        callParamCallbacks();
        return asynSuccess;
    }
    if (function == NDCircBuffPreTrigger) {
        // The ring gets its size at the start of a capture, so a pre-count changed midway would no
        // longer match it.
        if (control) {
            refuse(pasynUser, "Stop acquisition to set pre-count");
            return asynError;
        }
        // One buffer is kept back because processCallbacks copies the new array before it releases
        // the oldest: with maxBuffers_ 10 the ring may hold 9.
        if (value > maxBuffers_ - 1) {
            refuse(pasynUser, "Pre-count too high");
            return asynError;
        }
        if (value < 0) {
            refuse(pasynUser, "Invalid pre-count value");
            return asynError;
        }
        setIntegerParam(function, value);
        callParamCallbacks();
        return asynSuccess;
    }
    if (function == NDCircBuffSoftTrigger) {
        if (value && !control) {
            // Posting 1 then 0 ends a put that waits for the trigger's arrays (a value that
            // does not change is not posted).
            setIntegerParam(function, 1);
            callParamCallbacks();
            setIntegerParam(function, 0);
            refuse(pasynUser, "Not capturing: nothing to trigger");
            return asynError;
        }
        setIntegerParam(function, value);
        if (value) {
            int flush = 0;
            getIntegerParam(NDCircBuffFlushOnSoftTrig, &flush);
            // Latches the trigger at once, so the next array takes the triggered path without the
            // expression being evaluated.
            setIntegerParam(NDCircBuffTriggered, 1);
            // Sends the kept arrays now instead of when the next array comes.
            if (flush) flushRing();
        }
        callParamCallbacks();
        return asynSuccess;
    }
    // Results of the capture: processing sets them, and a client's write is refused.
    if (function == NDCircBuffStatus || function == NDCircBuffActualTriggerCount ||
        function == NDCircBuffCurrentImage || function == NDCircBuffPostCount ||
        function == NDCircBuffTriggered) {
        const char *name = "";
        getParamName(function, &name);
        asynSetError(pasynUser, "%s: %s is read-only", portName, name);
        return asynError;
    }
    return NDPluginDriver::writeInt32(pasynUser, value);
}

asynStatus NDPluginCircularBuff::writeOctet(asynUser *pasynUser, const char *value,
                                            size_t maxChars, size_t *nActual)
{
    if (pasynUser->reason != NDCircBuffTriggerCalc)
        return NDPluginDriver::writeOctet(pasynUser, value, maxChars, nActual);
    // strnlen stops at maxChars, since the client's text need not end in a zero byte; a null
    // pointer counts as empty text.
    std::string expr(value ? value : "", value ? strnlen(value, maxChars) : 0);
    // Counted before empty text becomes "0", so the client is told how much of its own text was
    // taken.
    if (nActual) *nActual = expr.size();
    if (expr.empty()) expr = "0";
    setStringParam(NDCircBuffTriggerCalc, expr);
    std::string why;
    // A failed compile replaces the earlier expression too: evaluateTrigger then gives NaN until a
    // good one is written.
    calcValid_ = calc_.compile(expr, &why);
    callParamCallbacks();
    if (!calcValid_) {
        // Kept, so the client sees what it wrote; it triggers nothing until it compiles.
        asynSetError(pasynUser, "%s: trigger expression \"%s\" does not compile: %s", portName,
                     expr.c_str(), why.c_str());
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR,
                  "%s: %s: trigger expression \"%s\" does not compile: %s\n", driverName,
                  portName, expr.c_str(), why.c_str());
        return asynError;
    }
    return asynSuccess;
}

// ---------------------------------------------------------------------------------------------

extern "C" int NDCircularBuffConfigure(const char *portName, int queueSize,
                                       int blockingCallbacks, const char *NDArrayPort,
                                       int NDArrayAddr, int maxBuffers, size_t maxMemory)
{
    // Checked before the plugin is constructed, so a refused call creates no port.
    if (!NDPluginConfigureCheck("NDCircularBuffConfigure", portName)) return asynError;
    // The platform's fixed thread: default priority, 2 MB of stack.
    NDPluginCircularBuff *plugin =
        new NDPluginCircularBuff(portName, queueSize, blockingCallbacks, NDArrayPort,
                                 NDArrayAddr, maxBuffers, maxMemory, 0, 2000000);
    return plugin->start();
}

namespace {

const iocshArg arg0 = {"portName", iocshArgString};
const iocshArg arg1 = {"frame queue size", iocshArgInt};
const iocshArg arg2 = {"blocking callbacks", iocshArgInt};
const iocshArg arg3 = {"NDArrayPort", iocshArgString};
const iocshArg arg4 = {"NDArrayAddr", iocshArgInt};
const iocshArg arg5 = {"maxBuffers", iocshArgInt};
const iocshArg arg6 = {"maxMemory", iocshArgInt};
// The order must match the indexes that call reads and the 7 given at registration.
const iocshArg *const args[] = {&arg0, &arg1, &arg2, &arg3, &arg4, &arg5, &arg6};

// maxMemory comes as an int; zero or a negative value is passed as 0, since a negative one would
// turn into a huge size_t.
void call(const iocshArgBuf *a)
{
    NDCircularBuffConfigure(a[0].sval, a[1].ival, a[2].ival, a[3].sval, a[4].ival, a[5].ival,
                            a[6].ival > 0 ? static_cast<size_t>(a[6].ival) : 0);
}

} // namespace

static void NDCircularBuffRegister(void)
{
    NDPluginRegisterCommand("NDCircularBuffConfigure", 7, args,
                            "NDCircularBuffConfigure portName queueSize blockingCallbacks "
                            "NDArrayPort NDArrayAddr maxBuffers maxMemory\n",
                            call);
}

// Makes the function available to a registrar entry of the same name in a database definition
// file.
epicsExportRegistrar(NDCircularBuffRegister);
