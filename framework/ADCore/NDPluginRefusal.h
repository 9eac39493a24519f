/* Not part of the module's public interface: how the image plugins refuse an array they cannot
   work on (compressed, or no memory for the result): counted in the output drops, and said on
   the console for the first of a run of refusals of one reason, not for every frame. */
#ifndef INC_NDPluginRefusal_H
#define INC_NDPluginRefusal_H

#include <string>

#include "asynPortDriver.h"

class NDPluginRefusal {
public:
    /* Called with the port lock held. droppedIndex is the port's DROPPED_OUTPUT_ARRAYS. */
    void refuse(asynPortDriver *port, int droppedIndex, const char *driverName, int uniqueId,
                const char *why)
    {
        int dropped = 0;
        port->getIntegerParam(droppedIndex, &dropped);
        port->setIntegerParam(droppedIndex, static_cast<int>(static_cast<unsigned>(dropped) + 1u));
        if (last_ == why) return;
        last_ = why;
        asynPrint(port->pasynUserSelf, ASYN_TRACE_ERROR,
                  "%s: %s: array %d not passed on: %s (the drops of this reason are counted in "
                  "DROPPED_OUTPUT_ARRAYS and not said again)\n",
                  driverName, port->portName, uniqueId, why);
    }
    /* An array was passed on: the next refusal is said again. */
    void passed() { last_.clear(); }

private:
    std::string last_;
};

#endif
