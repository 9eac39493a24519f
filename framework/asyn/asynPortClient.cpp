/*
 * Lets code outside a driver read and write one parameter of a port through typed clients. The
 * constructor looks up the port by name and has the driver resolve the drvInfo string into its
 * asynUser, after which the typed clients pass that user to the port's virtual read and write
 * calls. Requests are refused with asynError until that connection has succeeded, and each call
 * into the port runs with its lock held. The scalar and array clients are templates that pick the
 * port method from a table by value type.
 */
#include "asynPortClient.h"

#include <stdio.h>

#include <tuple>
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

// Does not throw when connecting fails: port_ and connectStatus_ are assigned only at the very
// end, so an early return leaves the client unconnected with the reason in its asynUser.
asynPortClient::asynPortClient(const char *portName, int addr, const char *drvInfo,
                               double timeout)
    : drvInfo_(drvInfo ? drvInfo : "")
{
    asynPortDriver *port = findAsynPortDriver(portName);
    if (!port) {
        // The user is created even without a port, because its own buffer holds the error text and
        // the destructor frees it unconditionally.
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
        // drvUserCreate runs driver code, so it needs the port lock like any other request.
        PortLock guard(port);
        status = port->drvUserCreate(pasynUser_, drvInfo_.c_str(), nullptr, nullptr);
    }
    if (status != asynSuccess) return;
    port_ = port;
    connectStatus_ = asynSuccess;
}

// port_ is set only after drvUserCreate succeeded, so drvUserDestroy is called just for users that
// were resolved. The port must still exist at this point, since it is locked through a plain
// pointer.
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

namespace {

// Pointer-to-member types that serve as lookup keys: std::get finds the tuple entry by type, so a
// value type may appear only once in each table.
template <class T>
using ReadScalar = asynStatus (asynPortDriver::*)(asynUser *, T *);
template <class T>
using WriteScalar = asynStatus (asynPortDriver::*)(asynUser *, T);

// The port's scalar calls, picked by value type.
const std::tuple<ReadScalar<epicsInt32>, ReadScalar<epicsInt64>, ReadScalar<epicsFloat64>>
    readScalarCalls{&asynPortDriver::readInt32, &asynPortDriver::readInt64,
                    &asynPortDriver::readFloat64};
const std::tuple<WriteScalar<epicsInt32>, WriteScalar<epicsInt64>, WriteScalar<epicsFloat64>>
    writeScalarCalls{&asynPortDriver::writeInt32, &asynPortDriver::writeInt64,
                     &asynPortDriver::writeFloat64};

} // namespace

template <class T>
asynStatus asynScalarClient<T>::read(T *value)
{
    // Tested before locking because port_ is not set on an unconnected client.
    if (connectStatus_ != asynSuccess) return asynError;
    if (!value) return asynError;
    PortLock guard(port_);
    return (port_->*std::get<ReadScalar<T>>(readScalarCalls))(pasynUser_, value);
}

template <class T>
asynStatus asynScalarClient<T>::write(T value)
{
    if (connectStatus_ != asynSuccess) return asynError;
    PortLock guard(port_);
    return (port_->*std::get<WriteScalar<T>>(writeScalarCalls))(pasynUser_, value);
}

// The template bodies are visible only here, so other sources link against these instantiations. A
// new value type needs an entry in both tables and a line here.
template class asynScalarClient<epicsInt32>;
template class asynScalarClient<epicsInt64>;
template class asynScalarClient<epicsFloat64>;

asynStatus asynUInt32DigitalClient::read(epicsUInt32 *value, epicsUInt32 mask)
{
    if (connectStatus_ != asynSuccess || !value) return asynError;
    PortLock guard(port_);
    return port_->readUInt32Digital(pasynUser_, value, mask);
}

asynStatus asynUInt32DigitalClient::write(epicsUInt32 value, epicsUInt32 mask)
{
    if (connectStatus_ != asynSuccess) return asynError;
    PortLock guard(port_);
    return port_->writeUInt32Digital(pasynUser_, value, mask);
}

// Leaves value untouched on failure. Each retry reads the whole string again, with the lock
// released in between, so the result comes from the last read alone. The buffer grows from 256 by
// fours to 1048576 bytes; at that size the text is accepted even if cut. With 256 bytes, 254
// characters are accepted but 255 cause another read, since a driver may have kept the last byte
// for a terminator.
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
        // Keeps the assign below inside the buffer if the driver reports the full length of a
        // longer string.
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

template <class T>
using ReadArray = asynStatus (asynPortDriver::*)(asynUser *, T *, size_t, size_t *);
template <class T>
using WriteArray = asynStatus (asynPortDriver::*)(asynUser *, T *, size_t);

// The port's array calls, picked by element type.
const std::tuple<ReadArray<epicsInt8>, ReadArray<epicsInt16>, ReadArray<epicsInt32>,
                 ReadArray<epicsFloat32>, ReadArray<epicsFloat64>>
    readArrayCalls{&asynPortDriver::readInt8Array, &asynPortDriver::readInt16Array,
                   &asynPortDriver::readInt32Array, &asynPortDriver::readFloat32Array,
                   &asynPortDriver::readFloat64Array};
const std::tuple<WriteArray<epicsInt8>, WriteArray<epicsInt16>, WriteArray<epicsInt32>,
                 WriteArray<epicsFloat32>, WriteArray<epicsFloat64>>
    writeArrayCalls{&asynPortDriver::writeInt8Array, &asynPortDriver::writeInt16Array,
                    &asynPortDriver::writeInt32Array, &asynPortDriver::writeFloat32Array,
                    &asynPortDriver::writeFloat64Array};

} // namespace

// nIn is optional and is zeroed first, so an unconnected client reports no elements. After a
// driver error it still carries the count the driver gave, limited to nElements.
template <class T>
asynStatus asynArrayClient<T>::read(T *value, size_t nElements, size_t *nIn)
{
    size_t n = 0;
    if (nIn) *nIn = 0;
    if (connectStatus_ != asynSuccess) return asynError;
    asynStatus status;
    {
        PortLock guard(port_);
        status = (port_->*std::get<ReadArray<T>>(readArrayCalls))(pasynUser_, value, nElements, &n);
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
    return (port_->*std::get<WriteArray<T>>(writeArrayCalls))(pasynUser_, value, nElements);
}

template class asynArrayClient<epicsInt8>;
template class asynArrayClient<epicsInt16>;
template class asynArrayClient<epicsInt32>;
template class asynArrayClient<epicsFloat32>;
template class asynArrayClient<epicsFloat64>;
