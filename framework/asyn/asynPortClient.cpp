#include "asynPortClient.h"

#include <stdio.h>

#include <vector>

#include "asynInternal.h"

namespace {

// Holds the port lock for one request.
class PortLock {
public:
    explicit PortLock(asynPortDriver *port) : port_(port) { port_->lock(); }
    ~PortLock() { port_->unlock(); }
    PortLock(const PortLock &) = delete;
    PortLock &operator=(const PortLock &) = delete;

private:
    asynPortDriver *port_;
};

// Octet reads grow their buffer up to this size before they accept a truncated value.
constexpr size_t maxOctetRead = 1u << 20;

} // namespace

asynPortClient::asynPortClient(const char *portName, int addr, const char *drvInfo,
                               double timeout)
    : drvInfo_(drvInfo ? drvInfo : "")
{
    asynPortDriver *port = findAsynPortDriver(portName);
    if (!port) {
        pasynUser_ = asynUserNew(nullptr, addr);
        pasynUser_->timeout = timeout;
        snprintf(pasynUser_->errorMessage, static_cast<size_t>(pasynUser_->errorMessageSize),
                 "port %s not found", portName ? portName : "(null)");
        return;
    }
    pasynUser_ = port->createAsynUser(addr);
    pasynUser_->timeout = timeout;
    if (!drvInfo) {
        snprintf(pasynUser_->errorMessage, static_cast<size_t>(pasynUser_->errorMessageSize),
                 "no drvInfo for port %s", portName);
        return;
    }
    asynStatus status;
    {
        PortLock guard(port);
        status = port->drvUserCreate(pasynUser_, drvInfo_.c_str(), nullptr, nullptr);
    }
    if (status != asynSuccess) return;
    port_ = port;
    connectStatus_ = asynSuccess;
}

asynPortClient::~asynPortClient()
{
    if (port_) {
        PortLock guard(port_);
        port_->drvUserDestroy(pasynUser_);
    }
    asynPortDriver::freeAsynUser(pasynUser_);
}

int asynPortClient::reason() const
{
    return connectStatus_ == asynSuccess ? pasynUser_->reason : -1;
}

asynStatus asynInt32Client::read(epicsInt32 *value)
{
    if (connectStatus_ != asynSuccess) return asynError;
    if (!value) return asynError;
    PortLock guard(port_);
    return port_->readInt32(pasynUser_, value);
}

asynStatus asynInt32Client::write(epicsInt32 value)
{
    if (connectStatus_ != asynSuccess) return asynError;
    PortLock guard(port_);
    return port_->writeInt32(pasynUser_, value);
}

asynStatus asynFloat64Client::read(epicsFloat64 *value)
{
    if (connectStatus_ != asynSuccess) return asynError;
    if (!value) return asynError;
    PortLock guard(port_);
    return port_->readFloat64(pasynUser_, value);
}

asynStatus asynFloat64Client::write(epicsFloat64 value)
{
    if (connectStatus_ != asynSuccess) return asynError;
    PortLock guard(port_);
    return port_->writeFloat64(pasynUser_, value);
}

asynStatus asynOctetClient::read(std::string &value)
{
    if (connectStatus_ != asynSuccess) return asynError;
    std::vector<char> buffer(256);
    for (;;) {
        size_t nActual = 0;
        int eomReason = 0;
        asynStatus status;
        {
            PortLock guard(port_);
            status = port_->readOctet(pasynUser_, buffer.data(), buffer.size(), &nActual,
                                      &eomReason);
        }
        if (status != asynSuccess) return status;
        if (nActual > buffer.size()) nActual = buffer.size();
        // A value that filled the buffer may have been cut: read again with more room.
        if (nActual + 1 < buffer.size() || buffer.size() >= maxOctetRead) {
            value.assign(buffer.data(), nActual);
            return asynSuccess;
        }
        buffer.resize(buffer.size() * 4);
    }
}

asynStatus asynOctetClient::write(const std::string &value)
{
    if (connectStatus_ != asynSuccess) return asynError;
    size_t nActual = 0;
    PortLock guard(port_);
    return port_->writeOctet(pasynUser_, value.c_str(), value.size(), &nActual);
}

namespace {

asynStatus readArray(asynPortDriver *p, asynUser *u, epicsInt8 *v, size_t n, size_t *nIn)
{
    return p->readInt8Array(u, v, n, nIn);
}
asynStatus readArray(asynPortDriver *p, asynUser *u, epicsInt16 *v, size_t n, size_t *nIn)
{
    return p->readInt16Array(u, v, n, nIn);
}
asynStatus readArray(asynPortDriver *p, asynUser *u, epicsInt32 *v, size_t n, size_t *nIn)
{
    return p->readInt32Array(u, v, n, nIn);
}
asynStatus readArray(asynPortDriver *p, asynUser *u, epicsFloat32 *v, size_t n, size_t *nIn)
{
    return p->readFloat32Array(u, v, n, nIn);
}
asynStatus readArray(asynPortDriver *p, asynUser *u, epicsFloat64 *v, size_t n, size_t *nIn)
{
    return p->readFloat64Array(u, v, n, nIn);
}
asynStatus writeArray(asynPortDriver *p, asynUser *u, epicsInt8 *v, size_t n)
{
    return p->writeInt8Array(u, v, n);
}
asynStatus writeArray(asynPortDriver *p, asynUser *u, epicsInt16 *v, size_t n)
{
    return p->writeInt16Array(u, v, n);
}
asynStatus writeArray(asynPortDriver *p, asynUser *u, epicsInt32 *v, size_t n)
{
    return p->writeInt32Array(u, v, n);
}
asynStatus writeArray(asynPortDriver *p, asynUser *u, epicsFloat32 *v, size_t n)
{
    return p->writeFloat32Array(u, v, n);
}
asynStatus writeArray(asynPortDriver *p, asynUser *u, epicsFloat64 *v, size_t n)
{
    return p->writeFloat64Array(u, v, n);
}

} // namespace

template <class T>
asynStatus asynArrayClient<T>::read(T *value, size_t nElements, size_t *nIn)
{
    size_t n = 0;
    if (nIn) *nIn = 0;
    if (connectStatus_ != asynSuccess) return asynError;
    asynStatus status;
    {
        PortLock guard(port_);
        status = readArray(port_, pasynUser_, value, nElements, &n);
    }
    // A driver that claims more than there was room for is held to the room.
    if (nIn) *nIn = n < nElements ? n : nElements;
    return status;
}

template <class T>
asynStatus asynArrayClient<T>::write(T *value, size_t nElements)
{
    if (connectStatus_ != asynSuccess) return asynError;
    PortLock guard(port_);
    return writeArray(port_, pasynUser_, value, nElements);
}

template class asynArrayClient<epicsInt8>;
template class asynArrayClient<epicsInt16>;
template class asynArrayClient<epicsInt32>;
template class asynArrayClient<epicsFloat32>;
template class asynArrayClient<epicsFloat64>;
