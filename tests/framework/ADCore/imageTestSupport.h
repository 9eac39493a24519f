/* What the tests of the image plugins (ROI, Process, Transform, ColorConvert, Overlay) share:
 * arrays made from a list of values, the values read back, and a rig that feeds a plugin with
 * blocking callbacks from a TestSource and keeps what it passes on.
 */
#ifndef INC_imageTestSupport_H
#define INC_imageTestSupport_H

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "NDTypeDispatch.h"
#include "pluginTestSupport.h"

namespace imagetest {

using plugintest::TestSource;

inline asynStatus setInt(const char *port, const char *drvInfo, epicsInt32 value, int addr = 0)
{
    asynInt32Client c(port, addr, drvInfo);
    return c.connectStatus() != asynSuccess ? c.connectStatus() : c.write(value);
}

inline epicsInt32 getInt(const char *port, const char *drvInfo, int addr = 0)
{
    return plugintest::readInt(port, drvInfo, addr);
}

/* An array of type with the dimension sizes and values (dims[0] fastest); colorMode < 0: no
   ColorMode attribute. */
inline NDArray *makeArray(NDArrayPool *pool, NDDataType_t type, std::vector<size_t> dims,
                          const std::vector<double> &values, int colorMode = -1)
{
    size_t n = 1;
    for (size_t d : dims) n *= d;
    EXPECT_EQ(n, values.size()) << "the case gives every element";
    NDArray *a = pool->alloc(static_cast<int>(dims.size()), dims.data(), type,
                             n * static_cast<size_t>(NDBytesPerElement(type)), nullptr);
    if (!a) return nullptr;
    ndWithType(type, [&](auto tag) {
        typedef decltype(tag) T;
        T *d = static_cast<T *>(a->pData);
        for (size_t i = 0; i < n && i < values.size(); ++i) d[i] = static_cast<T>(values[i]);
    });
    if (colorMode >= 0) {
        epicsInt32 mode = colorMode;
        a->pAttributeList->add("ColorMode", "", NDAttrInt32, &mode);
    }
    return a;
}

/* value(i) for each element of an array of n. */
template <class Fn>
std::vector<double> valuesFrom(size_t n, Fn fn)
{
    std::vector<double> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = fn(i);
    return v;
}

inline std::vector<double> valuesOf(NDArray *a)
{
    std::vector<double> out;
    if (!a) return out;
    size_t n = a->ndims > 0 ? 1 : 0;
    for (int i = 0; i < a->ndims; ++i) n *= a->dims[i].size;
    ndWithType(a->dataType, [&](auto tag) {
        typedef decltype(tag) T;
        const T *d = static_cast<const T *>(a->pData);
        for (size_t i = 0; i < n; ++i) out.push_back(static_cast<double>(d[i]));
    });
    return out;
}

inline std::vector<size_t> dimsOf(NDArray *a)
{
    std::vector<size_t> out;
    for (int i = 0; a && i < a->ndims; ++i) out.push_back(a->dims[i].size);
    return out;
}

inline int colorModeOf(NDArray *a)
{
    epicsInt32 mode = -1;
    NDAttribute *attr = a ? a->pAttributeList->find("ColorMode") : nullptr;
    if (attr) attr->getValue(NDAttrInt32, &mode);
    return mode;
}

/* A source, the plugin under test (blocking callbacks: each send is processed before it returns)
   and the arrays the plugin passed on. */
template <class Plugin>
class Rig {
public:
    template <class Make>
    explicit Rig(Make make)
    {
        plugin.reset(make());
        plugin->start();
        EXPECT_EQ(setInt("PLUG", "ENABLE_CALLBACKS", 1), asynSuccess);
        EXPECT_EQ(setInt("PLUG", "ARRAY_CALLBACKS", 1), asynSuccess);
        consumer_ = plugin->addArrayConsumer([this](NDArray *a) {
            a->reserve();
            std::lock_guard<std::mutex> guard(mutex_);
            outputs_.push_back(a);
        });
    }
    ~Rig()
    {
        plugin->removeArrayConsumer(consumer_);
        for (NDArray *a : outputs_) a->release();
        plugin.reset();
    }
    Rig(const Rig &) = delete;
    Rig &operator=(const Rig &) = delete;

    /* Sends the array (and lets go of it); the plugin's output, or NULL when it passed none. */
    NDArray *send(NDArray *a)
    {
        size_t before = count();
        src.doCallbacksGenericPointer(a, src.NDArrayData, 0);
        a->release();
        std::lock_guard<std::mutex> guard(mutex_);
        return outputs_.size() > before ? outputs_.back() : nullptr;
    }
    NDArray *send(NDDataType_t type, std::vector<size_t> dims, const std::vector<double> &values,
                  int colorMode = -1)
    {
        return send(makeArray(src.pNDArrayPool, type, dims, values, colorMode));
    }
    size_t count()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return outputs_.size();
    }

    TestSource src{"SRC"};
    std::unique_ptr<Plugin> plugin;

private:
    std::mutex mutex_;
    std::vector<NDArray *> outputs_;
    int consumer_ = -1;
};

} // namespace imagetest

#endif
