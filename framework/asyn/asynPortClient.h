#ifndef INC_asynPortClient_H
#define INC_asynPortClient_H

#include <string>

#include "asynPortDriver.h"

/* A client of one parameter of a port, as records and tests use it. Connecting resolves drvInfo
   through the port's drvUserCreate; every call takes the port lock around the request. */
class asynPortClient {
public:
    asynPortClient(const char *portName, int addr, const char *drvInfo, double timeout = 1.0);
    virtual ~asynPortClient();
    asynPortClient(const asynPortClient &) = delete;
    asynPortClient &operator=(const asynPortClient &) = delete;

    /* asynSuccess when the port exists and drvUserCreate accepted drvInfo. */
    asynStatus connectStatus() const { return connectStatus_; }
    int reason() const;
    asynUser *user() const { return pasynUser_; }
    asynPortDriver *port() const { return port_; }
    const std::string &drvInfo() const { return drvInfo_; }

protected:
    asynPortDriver *port_ = nullptr;
    asynUser *pasynUser_ = nullptr;
    asynStatus connectStatus_ = asynError;
    std::string drvInfo_;
};

/* Scalar clients: Int32, Int64 and Float64. */
template <class T>
class asynScalarClient : public asynPortClient {
public:
    using asynPortClient::asynPortClient;
    asynStatus read(T *value);
    asynStatus write(T value);
};

typedef asynScalarClient<epicsInt32> asynInt32Client;
typedef asynScalarClient<epicsInt64> asynInt64Client;
typedef asynScalarClient<epicsFloat64> asynFloat64Client;

extern template class asynScalarClient<epicsInt32>;
extern template class asynScalarClient<epicsInt64>;
extern template class asynScalarClient<epicsFloat64>;

/* The bits of mask of a digital parameter. */
class asynUInt32DigitalClient : public asynPortClient {
public:
    using asynPortClient::asynPortClient;
    asynStatus read(epicsUInt32 *value, epicsUInt32 mask);
    asynStatus write(epicsUInt32 value, epicsUInt32 mask);
};

class asynOctetClient : public asynPortClient {
public:
    using asynPortClient::asynPortClient;
    asynStatus read(std::string &value);
    asynStatus write(const std::string &value);
};

/* Array clients: read fills at most nElements and says how many in *nIn. */
template <class T>
class asynArrayClient : public asynPortClient {
public:
    using asynPortClient::asynPortClient;
    asynStatus read(T *value, size_t nElements, size_t *nIn);
    asynStatus write(T *value, size_t nElements);
};

typedef asynArrayClient<epicsInt8> asynInt8ArrayClient;
typedef asynArrayClient<epicsInt16> asynInt16ArrayClient;
typedef asynArrayClient<epicsInt32> asynInt32ArrayClient;
typedef asynArrayClient<epicsFloat32> asynFloat32ArrayClient;
typedef asynArrayClient<epicsFloat64> asynFloat64ArrayClient;

extern template class asynArrayClient<epicsInt8>;
extern template class asynArrayClient<epicsInt16>;
extern template class asynArrayClient<epicsInt32>;
extern template class asynArrayClient<epicsFloat32>;
extern template class asynArrayClient<epicsFloat64>;

#endif
