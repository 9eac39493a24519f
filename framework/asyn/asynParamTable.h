/* A driver's parameters as one table: driver-info string, type, the member that holds the index,
   and the value it starts with. A driver keeps `static const asynParamRow<Driver> rows[]` beside
   its index members and calls asynCreateParamTable(this, rows) in its constructor, in place of a
   create-and-set line a parameter. */
#ifndef INC_asynParamTable_H
#define INC_asynParamTable_H

#include <stddef.h>

#include "asynPortDriver.h"

/* How a row's starting value is given. */
enum class asynParamStart {
    None,   /* no value until the driver sets one: reads fail and nothing is published */
    Number, /* Int32, Int64, UInt32Digital (all bits) and Float64: the row's number */
    Text    /* Octet: the row's text */
};

template <class Driver>
struct asynParamRow {
    const char *drvInfo;
    asynParamType type;
    int Driver::*index;
    asynParamStart start;
    double number;
    const char *text;
};

/* Rows with and without a starting value, so tables read as a list of names and values. */
template <class Driver>
constexpr asynParamRow<Driver> asynParam(const char *drvInfo, asynParamType type,
                                         int Driver::*index)
{
    return {drvInfo, type, index, asynParamStart::None, 0.0, nullptr};
}
template <class Driver>
constexpr asynParamRow<Driver> asynParam(const char *drvInfo, asynParamType type,
                                         int Driver::*index, double number)
{
    return {drvInfo, type, index, asynParamStart::Number, number, nullptr};
}
/* An integer start of its own, so that 0 is a number and not a null text. */
template <class Driver>
constexpr asynParamRow<Driver> asynParam(const char *drvInfo, asynParamType type,
                                         int Driver::*index, int number)
{
    return {drvInfo, type, index, asynParamStart::Number, static_cast<double>(number), nullptr};
}
template <class Driver>
constexpr asynParamRow<Driver> asynParam(const char *drvInfo, asynParamType type,
                                         int Driver::*index, const char *text)
{
    return {drvInfo, type, index, asynParamStart::Text, 0.0, text};
}

/* Creates every row's parameter on every address list of the port, as createParam does, and gives
   it its starting value on the first nLists lists; asynSuccess, or the first failure (a duplicate
   name) with the rest not made. The count and lists are both required here: a table whose bound
   is not yet known where it is used (a static member defined after the constructor) must not
   pass the list count as its size. */
template <class Driver>
asynStatus asynCreateParamTable(Driver *driver, const asynParamRow<Driver> *rows, size_t nRows,
                                int nLists)
{
    for (size_t i = 0; i < nRows; ++i) {
        const asynParamRow<Driver> &r = rows[i];
        int *index = &(driver->*(r.index));
        asynStatus status = driver->createParam(r.drvInfo, r.type, index);
        if (status != asynSuccess) return status;
        for (int list = 0; list < nLists; ++list) {
            if (r.start == asynParamStart::Number) {
                if (r.type == asynParamFloat64)
                    driver->setDoubleParam(list, *index, r.number);
                else if (r.type == asynParamInt64)
                    driver->setInteger64Param(list, *index, static_cast<epicsInt64>(r.number));
                else if (r.type == asynParamUInt32Digital)
                    driver->setUIntDigitalParam(list, *index, static_cast<epicsUInt32>(r.number),
                                                0xFFFFFFFFu);
                else
                    driver->setIntegerParam(list, *index, static_cast<int>(r.number));
            } else if (r.start == asynParamStart::Text) {
                driver->setStringParam(list, *index, r.text);
            }
        }
    }
    return asynSuccess;
}

template <class Driver, size_t N>
asynStatus asynCreateParamTable(Driver *driver, const asynParamRow<Driver> (&rows)[N],
                                int nLists = 1)
{
    return asynCreateParamTable(driver, rows, N, nLists);
}

#endif
