// The page's view of the camera: read-backs kept from parameter callbacks, writes through the
// camera port's asyn clients.
#include "ffmpegControls.h"

#include <errno.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "asynPortClient.h"

namespace {

// Gives JSON text for a double, with nine significant digits: 0.1 gives 0.1 and 1234567890.5 gives
// 1.23456789e+09. JSON has no form for NaN or infinity, so those become null.
std::string number(double v)
{
    if (!std::isfinite(v)) return "null";
    char text[32];
    snprintf(text, sizeof text, "%.9g", v);
    return text;
}

enum class ControlType { Int, Float };

// The label is both the key the page sees and the name write() matches; drvInfo finds the
// parameter in the port, and type picks how the text is parsed and which asyn client carries it.
struct Control {
    const char *label;
    const char *drvInfo;
    ControlType type;
};

// What the page may write, and nothing else.
const Control controlTable[] = {
    {"Acquire", "ACQUIRE", ControlType::Int},
    {"ImageMode", "IMAGE_MODE", ControlType::Int},
    {"AcquireTime", "ACQ_TIME", ControlType::Float},
    {"Gain", "GAIN", ControlType::Float},
    {"MinX", "MIN_X", ControlType::Int},
    {"MinY", "MIN_Y", ControlType::Int},
    {"SizeX", "SIZE_X", ControlType::Int},
    {"SizeY", "SIZE_Y", ControlType::Int},
};

// Shown beside the controls.
const ffmpegParamWatch::Name cameraExtras[] = {
    {"ArrayCounter", "ARRAY_COUNTER"},
    {"DetectorState", "STATUS"},
    {"MaxSizeX", "MAX_SIZE_X"},
    {"MaxSizeY", "MAX_SIZE_Y"},
};

const ffmpegParamWatch::Name statsNames[] = {
    {"MinValue", "MIN_VALUE"},   {"MaxValue", "MAX_VALUE"}, {"MeanValue", "MEAN_VALUE"},
    {"Sigma", "SIGMA_VALUE"},    {"HistMin", "HIST_MIN"},   {"HistMax", "HIST_MAX"},
    {"ComputeStatistics", "COMPUTE_STATISTICS"}, {"ComputeHistogram", "COMPUTE_HISTOGRAM"},
};

// How often a view looks again for the ports around its source (a statistics plugin made later).
constexpr std::chrono::seconds rescanPeriod(5);

// Most histogram bins kept for the page.
constexpr size_t maxHistogram = 4096;

// False covers both a port without the parameter and a parameter that cannot be read, so callers
// test the result before they look at value.
bool stringParam(asynPortDriver *port, const char *drvInfo, std::string &value)
{
    int index;
    if (port->findParam(drvInfo, &index) != asynSuccess) return false;
    return port->getStringParam(index, value) == asynSuccess;
}

const char *statusName(asynStatus s)
{
    switch (s) {
    case asynSuccess: return "asynSuccess";
    case asynTimeout: return "asynTimeout";
    case asynOverflow: return "asynOverflow";
    case asynError: return "asynError";
    case asynDisconnected: return "asynDisconnected";
    case asynDisabled: return "asynDisabled";
    }
    return "asynError";
}

// The read-back and before arguments are pasted in as they stand, so they must already be JSON
// text, and outcome is quoted but not escaped. Only name and message go through ffmpegJsonString.
// The defaults suit a request turned down before any port was touched.
ffmpegControlResult answer(unsigned int status, bool ok, const std::string &name,
                           const std::string &message, const std::string &readback = "null",
                           const char *outcome = "refused", const std::string &before = "null")
{
    ffmpegControlResult r;
    r.httpStatus = status;
    r.json = std::string("{\"ok\":") + (ok ? "true" : "false") + ",\"outcome\":\"" + outcome +
             "\",\"name\":" + ffmpegJsonString(name) + ",\"value\":" + readback +
             ",\"before\":" + before + ",\"message\":" + ffmpegJsonString(message) + "}";
    return r;
}

// One overload for each value type lets writeThrough serve both; the same holds for same() below.
std::string text(epicsInt32 v) { return std::to_string(v); }
std::string text(epicsFloat64 v) { return number(v); }

bool same(epicsInt32 a, epicsInt32 b) { return a == b; }
// A value through the camera's units and back may differ in its last bits.
bool same(epicsFloat64 a, epicsFloat64 b)
{
    // The exact test comes first because two equal infinities differ by NaN. The tolerance is
    // relative: near 0.1 it is 1e-10, so 0.1 and 0.1 + 1e-12 match, while 0 and 1e-12 do not.
    return a == b || std::fabs(a - b) <= 1e-9 * std::max(std::fabs(a), std::fabs(b));
}

// One write as dbpf makes it: through the port's client under its lock, with the value before
// and the read-back after, so that a value the driver changed on the way is told from one it
// would not take. A driver that clamps a value commonly returns an error and keeps the clamped
// value: the write was applied, adjusted, and the page says so.
template <class Client, class Value>
ffmpegControlResult writeThrough(const std::string &port, const Control &control, Value v)
{
    Client client(port.c_str(), 0, control.drvInfo);
    if (client.connectStatus() != asynSuccess)
        return answer(503, false, control.label, client.user()->errorMessage);
    Value before{}, rbv{};
    // This read may fail, for instance on a parameter not yet set; the write goes ahead all the
    // same and before is reported as null.
    const bool hadBefore = client.read(&before) == asynSuccess;
    // Cleared so that a message left by the read above is not taken for the write's.
    client.user()->errorMessage[0] = '\0';
    const asynStatus status = client.write(v);
    // Copied at once, because the read-back below uses the same asynUser and may overwrite its
    // message.
    const std::string said = client.user()->errorMessage;
    // A refusal always has a reason to show, if only the status.
    const std::string reason = status != asynSuccess && said.empty() ? statusName(status) : said;
    const bool haveRbv = client.read(&rbv) == asynSuccess;
    const std::string readback = haveRbv ? text(rbv) : "null";
    const std::string was = hadBefore ? text(before) : "null";
    // With no earlier value to compare, a successful read-back counts as a change.
    const bool changed = haveRbv && (!hadBefore || !same(rbv, before));
    if (haveRbv && same(rbv, v)) {
        // Taken as written; a failure after that (a start that then failed) is still told.
        if (status == asynSuccess) return answer(200, true, control.label, "", readback, "accepted", was);
        return answer(200, false, control.label, reason, readback, "failed", was);
    }
    // An error with the old value still in place is a refusal: before 100, write -1, error,
    // read-back 100.
    if (status != asynSuccess && !changed)
        return answer(200, false, control.label, reason, readback, "refused", was);
    // Without a read-back there is nothing to compare, so the outcome follows the status.
    if (!haveRbv)
        return answer(200, status == asynSuccess, control.label, reason, readback,
                      status == asynSuccess ? "accepted" : "refused", was);
    // The driver holds something other than what was asked: before 512, write 2000, read-back
    // 1024. A write that reports success but leaves a different old value in place also ends here.
    return answer(200, true, control.label, said, readback, "adjusted", was);
}

} // namespace

// ---------------------------------------------------------------------------------------------

ffmpegParamWatch::ffmpegParamWatch(asynPortDriver *port, const std::vector<Name> &names,
                                   const char *arrayDrvInfo, const char *arrayLabel)
    : port_(port), arrayLabel_(arrayLabel ? arrayLabel : "")
{
    // Names the port lacks are skipped. The map is complete before the listener is added and does
    // not change afterwards, which is why the callback may search it without mutex_.
    for (const Name &n : names) {
        int index;
        if (port->findParam(n.drvInfo, &index) == asynSuccess) labels_[index] = n.label;
    }
    // Subscribed before the first reads, so that no change falls between the two.
    paramListener_ = port->addParamListener([this](const asynParamUpdate &u) {
        // Only address 0 is followed, the same address writeThrough uses.
        if (u.addr != 0) return;
        auto it = labels_.find(u.index);
        if (it == labels_.end()) return;
        switch (u.type) {
        case asynParamInt32: store(u.index, std::to_string(u.ival)); break;
        case asynParamFloat64: store(u.index, number(u.dval)); break;
        case asynParamOctet: store(u.index, ffmpegJsonString(u.sval ? u.sval : "")); break;
        default: break;
        }
    });
    int arrayIndex;
    if (arrayDrvInfo && port->findParam(arrayDrvInfo, &arrayIndex) == asynSuccess) {
        arrayListener_ = port->addArrayListener(arrayIndex, [this](const asynArrayUpdate &u) {
            // The element type has to be checked before the cast, since data comes untyped.
            if (u.addr != 0 || u.type != asynParamFloat64Array) return;
            const double *d = static_cast<const double *>(u.data);
            std::lock_guard<std::mutex> guard(mutex_);
            // Copies the elements, so nothing points into the update after the callback returns.
            // An array of 10000 bins keeps its first 4096.
            array_.assign(d, d + std::min(u.nElements, maxHistogram));
            haveArray_ = true;
        });
    }
    // Seeds the values already set, which might otherwise stay absent until their next callback.
    // Each read depends on the type the port reports for the parameter.
    for (auto &entry : labels_) {
        asynParamType type;
        if (port->getParamType(entry.first, &type) != asynSuccess) continue;
        epicsInt32 i;
        double d;
        std::string s;
        std::string text;
        if (type == asynParamInt32 && port->getIntegerParam(entry.first, &i) == asynSuccess)
            text = std::to_string(i);
        else if (type == asynParamFloat64 && port->getDoubleParam(entry.first, &d) == asynSuccess)
            text = number(d);
        else if (type == asynParamOctet && port->getStringParam(entry.first, s) == asynSuccess)
            text = ffmpegJsonString(s);
        // A parameter that could not be read, or is of another type, stays out of the JSON until a
        // callback brings a value. An empty string is still stored, since its JSON text has
        // quotes.
        if (text.empty()) continue;
        // Taken only for the insert, after the port has been read: a callback can arrive with the
        // port's lock held and then wait for mutex_, so asking the port under mutex_ could
        // deadlock.
        std::lock_guard<std::mutex> guard(mutex_);
        values_.emplace(entry.second, text); // a callback's newer value stays
    }
}

ffmpegParamWatch::~ffmpegParamWatch()
{
    // Both listeners capture this, so they must be gone before the members are destroyed. An
    // arrayListener_ of -1 means none was added.
    port_->removeParamListener(paramListener_);
    if (arrayListener_ >= 0) port_->removeArrayListener(arrayListener_);
}

// Called from the parameter listener, which has already found index in labels_, so at() does not
// throw. Unlike the constructor's emplace, it overwrites: the latest callback wins.
void ffmpegParamWatch::store(int index, const std::string &value)
{
    std::lock_guard<std::mutex> guard(mutex_);
    values_[labels_.at(index)] = value;
}

// Stored values are already JSON text and are joined unchanged, in label order:
// {"Gain":1.5,"MinX":0}. With nothing known yet the result is {}.
std::string ffmpegParamWatch::json()
{
    std::lock_guard<std::mutex> guard(mutex_);
    std::string out = "{";
    bool first = true;
    for (auto &v : values_) {
        out += (first ? "" : ",") + ffmpegJsonString(v.first) + ":" + v.second;
        first = false;
    }
    // The array is not read at construction, so its key is absent until the first array callback;
    // after an empty one it is [].
    if (!arrayLabel_.empty() && haveArray_) {
        out += (first ? "" : ",") + ffmpegJsonString(arrayLabel_) + ":[";
        for (size_t i = 0; i < array_.size(); ++i) out += (i ? "," : "") + number(array_[i]);
        out += "]";
    }
    return out + "}";
}

// ---------------------------------------------------------------------------------------------

const std::vector<ffmpegParamWatch::Name> &ffmpegCameraView::controls()
{
    // Built once, on first use, from the same table write() searches, so the list shown and the
    // list accepted cannot drift apart.
    static const std::vector<ffmpegParamWatch::Name> names = [] {
        std::vector<ffmpegParamWatch::Name> v;
        for (const Control &c : controlTable) v.push_back({c.label, c.drvInfo});
        return v;
    }();
    return names;
}

ffmpegCameraView::ffmpegCameraView() = default;
ffmpegCameraView::~ffmpegCameraView() = default;

// Works in three steps: decide whether a look is due, search the ports, then swap in new watches
// if something moved. mutex_ is released before ports are asked or watches built, so json() does
// not wait behind them.
void ffmpegCameraView::attach(const std::string &sourcePort)
{
    const auto tick = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // With the same source and a known camera, a call 3 s after the last scan returns here and
        // one after 5 s scans again. Without a camera, no call is held back.
        if (sourcePort == source_ && camera_ && tick - lastScan_ < rescanPeriod) return;
        lastScan_ = tick;
    }
    // The camera: up the chain of plugins to the first port with an acquire control.
    asynPortDriver *camera = nullptr;
    std::string name = sourcePort;
    // The source itself may be the camera; otherwise each NDARRAY_PORT names the next port up. The
    // limit of 16 ends a loop such as A to B to A, which the test for a port naming itself does
    // not catch.
    for (int depth = 0; depth < 16 && !name.empty(); ++depth) {
        asynPortDriver *port = findAsynPortDriver(name.c_str());
        if (!port) break;
        int index;
        if (port->findParam("ACQUIRE", &index) == asynSuccess) {
            camera = port;
            break;
        }
        std::string up;
        if (!stringParam(port, "NDARRAY_PORT", up) || up == name) break;
        name = up;
    }
    // Statistics of the same source.
    asynPortDriver *stats = nullptr;
    // The first match in registration-list order is used. It must take its input from sourcePort
    // itself, so a statistics plugin fed by another port of the chain does not count.
    for (asynPortDriver *port : asynRegisteredPorts()) {
        std::string type, input;
        if (stringParam(port, "PLUGIN_TYPE", type) && type == "NDPluginStats" &&
            stringParam(port, "NDARRAY_PORT", input) && input == sourcePort) {
            stats = port;
            break;
        }
    }
    {
        // Nothing moved since the last look: keep the watches and what they have seen.
        std::lock_guard<std::mutex> guard(mutex_);
        // Compares port pointers, with null for none, so a source that still has no camera and no
        // statistics also leaves here.
        if (sourcePort == source_ && (camera_ ? camera_->port() : nullptr) == camera &&
            (stats_ ? stats_->port() : nullptr) == stats)
            return;
    }
    std::shared_ptr<ffmpegParamWatch> cameraWatch, statsWatch;
    if (camera) {
        // A copy, so that the extras can be added without touching the shared list; both then
        // appear together under "controls".
        std::vector<ffmpegParamWatch::Name> names = controls();
        for (const auto &n : cameraExtras) names.push_back(n);
        cameraWatch = std::make_shared<ffmpegParamWatch>(camera, names, nullptr, nullptr);
    }
    if (stats) {
        std::vector<ffmpegParamWatch::Name> names(std::begin(statsNames), std::end(statsNames));
        statsWatch = std::make_shared<ffmpegParamWatch>(stats, names, "HIST_ARRAY", "Histogram");
    }
    // Declared outside the locked block so that the old watches are destroyed after mutex_ is
    // released: their destructors take the port's lock.
    std::shared_ptr<ffmpegParamWatch> oldCamera, oldStats;
    {
        // Everything is replaced under one lock, so json() cannot pair the new camera with the old
        // statistics.
        std::lock_guard<std::mutex> guard(mutex_);
        source_ = sourcePort;
        cameraName_ = camera ? camera->portName : "";
        oldCamera.swap(camera_);
        oldStats.swap(stats_);
        camera_ = cameraWatch;
        stats_ = statsWatch;
    }
    // The old watches go here, on this thread, unless json() still holds one for a moment.
}

std::string ffmpegCameraView::json()
{
    std::shared_ptr<ffmpegParamWatch> camera, stats;
    std::string cameraName;
    {
        // The copied pointers keep the watches alive if attach() swaps them meanwhile, and let
        // their JSON be built without this mutex.
        std::lock_guard<std::mutex> guard(mutex_);
        camera = camera_;
        stats = stats_;
        cameraName = cameraName_;
    }
    // With nothing attached the whole answer is {"camera":null,"controls":{},"stats":null}.
    std::string out = "{\"camera\":" + (camera ? ffmpegJsonString(cameraName) : std::string("null"));
    out += ",\"controls\":" + (camera ? camera->json() : std::string("{}"));
    out += ",\"stats\":";
    if (stats)
        out += "{\"port\":" + ffmpegJsonString(stats->port()->portName) + ",\"values\":" +
               stats->json() + "}";
    else
        out += "null";
    return out + "}";
}

ffmpegControlResult ffmpegCameraView::write(const std::string &name, const std::string &value)
{
    const Control *control = nullptr;
    // The match is exact and case-sensitive: "Gain" is found, "gain" is answered with 400.
    for (const Control &c : controlTable)
        if (name == c.label) control = &c;
    if (!control) return answer(400, false, name, "not a control of this page");
    std::string cameraName;
    {
        // Only the name is taken out; the lock is released before the write, which may wait long
        // for the port.
        std::lock_guard<std::mutex> guard(mutex_);
        cameraName = camera_ ? cameraName_ : "";
    }
    if (cameraName.empty()) return answer(503, false, name, "no camera behind this stream");

    if (control->type == ControlType::Int) {
        char *end = nullptr;
        // strtol sets errno only on failure, so an old value must be cleared first.
        errno = 0;
        long v = strtol(value.c_str(), &end, 10);
        // Rejects empty text, trailing characters ("12a", "1.5") and values outside 32 bits. For
        // 3000000000 the INT32 limits catch it where long has 64 bits, ERANGE where it has 32.
        if (value.empty() || *end != '\0' || errno == ERANGE || v < INT32_MIN || v > INT32_MAX)
            return answer(400, false, name, "\"" + value + "\" is not an integer");
        return writeThrough<asynInt32Client, epicsInt32>(cameraName, *control,
                                                         static_cast<epicsInt32>(v));
    }
    char *end = nullptr;
    errno = 0;
    double v = strtod(value.c_str(), &end);
    // strtod accepts "nan" and "inf" without an error, so finiteness is tested separately; 1e999
    // is caught as out of range.
    if (value.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(v))
        return answer(400, false, name, "\"" + value + "\" is not a number");
    return writeThrough<asynFloat64Client, epicsFloat64>(cameraName, *control, v);
}
