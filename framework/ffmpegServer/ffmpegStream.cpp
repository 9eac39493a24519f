// The stream plugin and the two shell commands of the live view. The plugin compresses in its
// own worker thread with the port unlocked, only when a viewer waits for a frame (or always-on
// is set), so the camera and the other plugins never wait for a browser.
#include "asynParamTable.h"
#include "ffmpegStream.h"

#include <string.h>

#include <algorithm>
#include <mutex>

#include "epicsExit.h"
#include "epicsExport.h"
#include "epicsStdio.h"
#include "initHooks.h"
#include "iocsh.h"

// Turns the arrays of an upstream port into JPEG frames for the live view, and sets up the HTTP
// server and its streams from the IOC shell. An array enters processCallbacks, is encoded into a
// pooled frame when wanted, and is published to the stream's channel; the server's threads come
// back through the channel for status, controls and viewer counts. Server and streams may be
// configured in either order, because a shared list of streams lets a later server hand out its
// address. Locks nest in one order: streamsMutex, then the port lock, then textMutex_.
static const char *driverName = "ffmpegStream";

// Forwards the server's calls to the plugin. The plugin owns the channel through a shared_ptr, so
// the pointer back is a plain one; an owning pointer would make a cycle.
class ffmpegStreamChannel : public ffmpegChannel {
public:
    ffmpegStreamChannel(const std::string &name, ffmpegStream *stream)
        : ffmpegChannel(name), stream_(stream) {}
    std::string statusJson() override { return stream_->statusJson(); }
    // Runs on the server's control thread. The source port is looked up on every write, so a
    // control follows a source changed at run time.
    ffmpegControlResult control(const std::string &name, const std::string &value) override
    {
        // A stopped camera sends no arrays, so the view may not have looked for it yet.
        stream_->camera_.attach(stream_->sourcePort());
        ffmpegControlResult r = stream_->camera_.write(name, value);
        asynPrint(stream_->pasynUserSelf, ASYN_TRACE_FLOW, "%s:control: %s: %s=%s: %u %s\n",
                  driverName, stream_->portName, name.c_str(), value.c_str(), r.httpStatus,
                  r.json.c_str());
        return r;
    }
    void clientsChanged(int clients) override { stream_->clientsChanged(clients); }

private:
    ffmpegStream *stream_; /* plugins live as long as the IOC */
};

namespace {

// Guards streams(). It is held while setServer takes the port lock, so it must not be taken by
// code that already holds a port lock.
std::mutex streamsMutex;
// Call with streamsMutex held. The list is built on first use, which keeps it independent of the
// order in which static objects are constructed.
std::vector<ffmpegStream *> &streams()
{
    static std::vector<ffmpegStream *> list;
    return list;
}
// Empty until ffmpegServerConfigure succeeds, and empty again once the exit handler has run.
std::unique_ptr<ffmpegServer> theServer;

// What /<s>.json shows of the plugin's own parameters.
const ffmpegParamWatch::Name statusNames[] = {
    {"NDArrayPort", "NDARRAY_PORT"}, {"enabled", "ENABLE_CALLBACKS"},
    {"arrayCounter", "ARRAY_COUNTER"}, {"uniqueId", "UNIQUE_ID"},
    {"sizeX", "ARRAY_SIZE_X"}, {"sizeY", "ARRAY_SIZE_Y"},
    {"dataType", "DATA_TYPE"}, {"colorMode", "COLOR_MODE"},
    {"bitsPerElement", "BITS_PER_ELEMENT"}, {"droppedArrays", "DROPPED_ARRAYS"},
    {"quality", ffmpegQualityString}, {"alwaysOn", ffmpegAlwaysOnString},
    {"maxWidth", ffmpegMaxWString}, {"maxHeight", ffmpegMaxHString},
    {"clients", ffmpegClientsString},
};

// "{...}" without its braces, for splicing into a larger object.
std::string members(const std::string &object)
{
    // The trailing comma lets the caller append its next member directly: {"a":1} has 7 characters
    // and becomes "a":1 plus a comma. An empty {} gives nothing, so no stray comma appears.
    return object.size() > 2 ? object.substr(1, object.size() - 2) + "," : "";
}

} // namespace

// The caller gets a borrowed pointer; ownership stays with theServer.
ffmpegServer *ffmpegTheServer() { return theServer.get(); }

/* The ffmpegStream parameters, each with its starting value. */
const asynParamRow<ffmpegStream> ffmpegStream::streamParams[] = {
    asynParam(ffmpegQualityString, asynParamInt32, &ffmpegStream::ffmpegQuality, 100),
    asynParam(ffmpegFalseColString, asynParamInt32, &ffmpegStream::ffmpegFalseCol, 0),
    asynParam(ffmpegAlwaysOnString, asynParamInt32, &ffmpegStream::ffmpegAlwaysOn, 0),
    asynParam(ffmpegMaxWString, asynParamInt32, &ffmpegStream::ffmpegMaxW, 1600),
    asynParam(ffmpegMaxHString, asynParamInt32, &ffmpegStream::ffmpegMaxH, 1200),
    asynParam(ffmpegSetWString, asynParamInt32, &ffmpegStream::ffmpegSetW, 0),
    asynParam(ffmpegSetHString, asynParamInt32, &ffmpegStream::ffmpegSetH, 0),
    asynParam(ffmpegHttpPortString, asynParamInt32, &ffmpegStream::ffmpegHttpPort, 0),
    asynParam(ffmpegHostString, asynParamOctet, &ffmpegStream::ffmpegHost, ""),
    asynParam(ffmpegClientsString, asynParamInt32, &ffmpegStream::ffmpegClients, 0),
    // The URLs are character arrays, as the UCHAR waveforms of the screens read them.
    asynParam(ffmpegJpgUrlString, asynParamInt8Array, &ffmpegStream::ffmpegJpgUrl),
    asynParam(ffmpegMjpgUrlString, asynParamInt8Array, &ffmpegStream::ffmpegMjpgUrl),
};

ffmpegStream::ffmpegStream(const char *portName, int queueSize, int blockingCallbacks,
                           const char *NDArrayPort, int NDArrayAddr, int maxBuffers,
                           size_t maxMemory, int priority, int stackSize)
    // One address, one worker thread (the encoder is one thread's), not compression-aware.
    : NDPluginDriver(portName, queueSize, blockingCallbacks, NDArrayPort, NDArrayAddr, 1,
                     maxBuffers, maxMemory, 0, 0, 0, 1, priority, stackSize, 1)
{
    // Creates the parameters before setServer below writes the port and host into them.
    asynCreateParamTable(this, streamParams, sizeof streamParams / sizeof streamParams[0], 1);
    setStringParam(NDPluginDriverPluginType, driverName);
    // With no server yet, the URLs stay empty until ffmpegServerConfigure finds this stream in the
    // list.
    if (ffmpegServer *server = ffmpegTheServer()) setServer(server->host(), server->port());

    // Must exist before the channel is registered, because statusJson dereferences it.
    status_.reset(new ffmpegParamWatch(
        this, std::vector<ffmpegParamWatch::Name>(std::begin(statusNames), std::end(statusNames)),
        nullptr, nullptr));
    channel_ = std::make_shared<ffmpegStreamChannel>(portName, this);
    // From here on the server's threads can find the stream and call statusJson, so status_ and
    // channel_ are both set by now.
    ffmpegRegisterChannel(channel_);
    {
        std::lock_guard<std::mutex> guard(streamsMutex);
        streams().push_back(this);
    }
    connectToArrayPort();
    // Found now, so that the page has the camera's controls before the first array.
    camera_.attach(NDArrayPort);
}

std::string ffmpegStream::sourcePort()
{
    std::string source;
    getStringParam(NDPluginDriverArrayPort, source);
    return source;
}

ffmpegStream::~ffmpegStream()
{
    // Stops the plugin's worker while the encoder, the frame pool and the overridden
    // processCallbacks still exist; the members are destroyed only after this body ends.
    shutdownPlugin();
    std::lock_guard<std::mutex> guard(streamsMutex);
    auto &list = streams();
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
}

std::shared_ptr<ffmpegChannel> ffmpegStream::channel() const { return channel_; }

// Takes the port lock itself and releases it before publishUrls, so that the listeners are not
// called under it. For a port named LIVE the URLs end in /LIVE.jpg and /LIVE.mjpg.
void ffmpegStream::setServer(const std::string &host, int port)
{
    std::string base = "http://" + host + ":" + std::to_string(port) + "/" + portName;
    std::string jpg = base + ".jpg", mjpg = base + ".mjpg";
    lock();
    setIntegerParam(ffmpegHttpPort, port);
    setStringParam(ffmpegHost, host);
    callParamCallbacks();
    unlock();
    {
        std::lock_guard<std::mutex> guard(textMutex_);
        jpgUrl_ = jpg;
        mjpgUrl_ = mjpg;
    }
    publishUrls();
}

// Sends copies, with textMutex_ released first: a listener that answers by calling readInt8Array
// takes the same mutex, which is not recursive.
void ffmpegStream::publishUrls()
{
    std::string jpg, mjpg;
    {
        std::lock_guard<std::mutex> guard(textMutex_);
        jpg = jpgUrl_;
        mjpg = mjpgUrl_;
    }
    // Array listeners are called without the port lock, as for every array callback.
    doCallbacksInt8Array(const_cast<epicsInt8 *>(reinterpret_cast<const epicsInt8 *>(jpg.c_str())),
                         jpg.size() + 1, ffmpegJpgUrl, 0);
    // The length includes the terminating zero: a URL of 30 characters goes out as 31 elements.
    doCallbacksInt8Array(const_cast<epicsInt8 *>(reinterpret_cast<const epicsInt8 *>(mjpg.c_str())),
                         mjpg.size() + 1, ffmpegMjpgUrl, 0);
}

// Answers reads of the two URL parameters from the stored text and passes other reasons to the
// base class.
asynStatus ffmpegStream::readInt8Array(asynUser *pasynUser, epicsInt8 *value, size_t nElements,
                                       size_t *nIn)
{
    int function = pasynUser->reason;
    if (function != ffmpegJpgUrl && function != ffmpegMjpgUrl)
        return NDPluginDriver::readInt8Array(pasynUser, value, nElements, nIn);
    std::string url;
    {
        std::lock_guard<std::mutex> guard(textMutex_);
        url = function == ffmpegJpgUrl ? jpgUrl_ : mjpgUrl_;
    }
    // Without this exit nElements - 1 would wrap to a huge value, and the copy would run past an
    // empty buffer.
    if (nElements == 0) {
        *nIn = 0;
        return asynSuccess;
    }
    // Leaves room for the terminator and cuts a URL that is too long. With 30 characters and 20
    // elements, 19 are copied, the zero goes to index 19 and *nIn is 20; with 40 elements *nIn is
    // 31.
    size_t n = std::min(url.size(), nElements - 1);
    memcpy(value, url.data(), n);
    value[n] = 0;
    *nIn = n + 1;
    return asynSuccess;
}

// Called on a server thread, which does not hold the port lock, so it is taken here for the
// parameter library.
void ffmpegStream::clientsChanged(int clients)
{
    lock();
    setIntegerParam(ffmpegClients, clients);
    callParamCallbacks();
    unlock();
}

// Entered and left with the port lock held, as the base class expects. Everything the encoder
// needs is copied into locals first, since parameters may change while the lock is released.
void ffmpegStream::processCallbacks(NDArray *pArray)
{
    static const char *functionName = "processCallbacks";
    // Comes before the reads below because the base class sets the colour mode and Bayer pattern
    // parameters from this array.
    NDPluginDriver::beginProcessCallbacks(pArray);

    ffmpegEncodeSettings settings;
    int alwaysOn = 0, falseColour = 0, colorMode = NDColorModeMono, bayer = NDBayerRGGB;
    getIntegerParam(ffmpegQuality, &settings.quality);
    getIntegerParam(ffmpegFalseCol, &falseColour);
    getIntegerParam(ffmpegAlwaysOn, &alwaysOn);
    getIntegerParam(ffmpegMaxW, &settings.maxWidth);
    getIntegerParam(ffmpegMaxH, &settings.maxHeight);
    getIntegerParam(ffmpegSetW, &settings.setWidth);
    getIntegerParam(ffmpegSetH, &settings.setHeight);
    getIntegerParam(NDColorMode, &colorMode);
    getIntegerParam(NDBayerPattern, &bayer);
    settings.falseColour = falseColour != 0;
    std::string source;
    getStringParam(NDPluginDriverArrayPort, source);

    // Sizes as the array has them, for the page; the base class leaves these to plugins.
    size_t xDim = colorMode == NDColorModeRGB1 ? 1 : 0;
    // An RGB1 array has colour as its first dimension, so 3 x 640 x 480 gives X 640 and Y 480 from
    // dimensions 1 and 2. A mono array of 640 x 480 starts at dimension 0, and one with a single
    // dimension reports Y as 0.
    setIntegerParam(NDArraySizeX, pArray->ndims > int(xDim) ? int(pArray->dims[xDim].size) : 0);
    setIntegerParam(NDArraySizeY, pArray->ndims > int(xDim + 1) ? int(pArray->dims[xDim + 1].size) : 0);
    setIntegerParam(NDBitsPerElement, pArray->bitsPerElement);

    // Told of every array, including those not compressed, because a snapshot request decides from
    // it whether waiting for a new frame makes sense.
    channel_->arrived();
    const bool wanted = alwaysOn || channel_->wanted();
    std::shared_ptr<ffmpegFrame> frame;
    if (wanted) {
        // A count of 1 means only the pool holds the frame; the channel's newest frame and those
        // still held by readers count higher and must not be overwritten. Copying the pointer into
        // frame raises the count again. The pool grows only when every frame is in use, so its
        // size follows the most frames held at one time.
        for (auto &f : frames_)
            if (f.use_count() == 1) frame = f;
        if (!frame) {
            frame = std::make_shared<ffmpegFrame>();
            frames_.push_back(frame);
        }
    }

    // Unlocked while compressing: the base class holds its reference to pArray until we
    // return, and nothing below touches the parameter library. The camera and the page's
    // status go on meanwhile.
    unlock();
    // Uses the name copied under the lock, since the parameter library must not be read here.
    camera_.attach(source);
    std::string error;
    bool shown = false;
    if (wanted) {
        ffmpegSource src;
        // Encoding is tried only if the array could be described. On failure the frame is not
        // published and becomes free for reuse once the local pointer is gone.
        shown = ffmpegDescribeArray(pArray, colorMode, bayer, src, error) &&
                encoder_.encode(src, settings, *frame, error);
        if (shown) {
            // Set before publish, because readers may use the frame from then on and it must no
            // longer change.
            frame->uniqueId = pArray->uniqueId;
            channel_->publish(frame);
        }
    }
    // Needed for the parameter callbacks below and for the base class, which expects the lock on
    // return.
    lock();

    // An array nobody wanted says nothing about success, so it leaves the last message alone. An
    // error is printed only when its text changes: 100 arrays failing alike give one line, and a
    // success in between clears the note so that the next failure is printed again.
    if (wanted) {
        std::lock_guard<std::mutex> guard(textMutex_);
        if (!shown && error != note_)
            asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: %s: array %d not shown: %s\n",
                      driverName, functionName, portName, pArray->uniqueId, error.c_str());
        note_ = shown ? "" : error;
    }
    callParamCallbacks();
}

// Builds the status on a server thread. The texts are copied under textMutex_, which is released
// before the parameters and the camera are asked for their parts.
std::string ffmpegStream::statusJson()
{
    // Holding this pointer keeps the frame's use count above 1, so the worker cannot refill it
    // while its size and id are read. It is null before the first frame; the sizes are then 0 and
    // jpegUniqueId is left out.
    ffmpegFramePtr latest = channel_->latest();
    std::string note, jpgUrl, mjpgUrl;
    {
        std::lock_guard<std::mutex> guard(textMutex_);
        note = note_;
        jpgUrl = jpgUrl_;
        mjpgUrl = mjpgUrl_;
    }
    // The watched parameters are spliced in as members of this object, not nested, and bring their
    // own trailing comma.
    std::string out = "{\"name\":" + ffmpegJsonString(portName) + "," + members(status_->json());
    out += "\"published\":" + std::to_string(channel_->published());
    out += ",\"jpegWidth\":" + std::to_string(latest ? latest->width : 0);
    out += ",\"jpegHeight\":" + std::to_string(latest ? latest->height : 0);
    out += ",\"jpegBytes\":" + std::to_string(latest ? latest->size : 0);
    // The frame in the picture: the plugin's UNIQUE_ID runs ahead of it by frames not encoded.
    if (latest) out += ",\"jpegUniqueId\":" + std::to_string(latest->uniqueId);
    out += ",\"message\":" + ffmpegJsonString(note);
    out += ",\"jpgUrl\":" + ffmpegJsonString(jpgUrl) + ",\"mjpgUrl\":" + ffmpegJsonString(mjpgUrl);
    out += ",\"camera\":" + camera_.json() + "}";
    return out;
}

// ---------------------------------------------------------------------------------------------
// Shell commands

namespace {

// Exit handler; destroying the server closes its connections. The argument is there only for the
// signature epicsAtExit3 requires.
void stopServer(void *)
{
    theServer.reset();
}

// A second call only prints the address already served. After a failed start theServer stays
// empty, so the command can be given again with other arguments.
void ffmpegServerConfigure(int port, const char *networkInterface)
{
    if (theServer) {
        epicsStdoutPrintf("ffmpegServerConfigure: already serving at %s\n",
                          theServer->baseUrl().c_str());
        return;
    }
    ffmpegServerOptions options;
    // The shell passes 0 for an omitted number, so 0 means 8080 here, although the server's own
    // option reads 0 as any free port.
    options.port = port == 0 ? 8080 : port;
    // An omitted string arrives as NULL, from which a std::string must not be constructed.
    options.interface = networkInterface ? networkInterface : "";
    std::string error;
    theServer = ffmpegServer::start(options, error);
    if (!theServer) {
        epicsStdoutPrintf("ffmpegServerConfigure: %s; no live view\n", error.c_str());
        return;
    }
    epicsAtExit3(stopServer, nullptr, "ffmpegServer");
    epicsStdoutPrintf("ffmpegServerConfigure: live view at %s\n", theServer->baseUrl().c_str());
    // Gives the address to streams created earlier; later ones fetch it in their constructor.
    std::lock_guard<std::mutex> guard(streamsMutex);
    for (ffmpegStream *s : streams()) s->setServer(theServer->host(), theServer->port());
}

void ffmpegStreamConfigure(const char *portName, int queueSize, int blockingCallbacks,
                           const char *NDArrayPort, int NDArrayAddr, int maxBuffers,
                           int maxMemory, int priority, int stackSize)
{
    // Arguments omitted in the shell arrive as NULL, so both the pointer and the first character
    // are tested.
    if (!portName || !*portName || !NDArrayPort || !*NDArrayPort) {
        epicsStdoutPrintf("ffmpegStreamConfigure: a port name and the source port are required\n");
        return;
    }
    // Port names are unique within an IOC, so this is checked before anything is constructed.
    if (findAsynPortDriver(portName)) {
        epicsStdoutPrintf("ffmpegStreamConfigure: a port named %s exists already\n", portName);
        return;
    }
    // Only a notice: the stream is created all the same and gets its URLs when a server starts.
    if (!ffmpegTheServer())
        epicsStdoutPrintf("ffmpegStreamConfigure: %s: no HTTP server yet; run ffmpegServerConfigure first\n",
                          portName);
    // A queue size of 0 or less becomes 2. A negative maxMemory becomes 0, because casting -1 to
    // size_t would give an enormous limit. The object is not deleted here; it stays for the life
    // of the IOC.
    ffmpegStream *stream = new ffmpegStream(portName, queueSize > 0 ? queueSize : 2,
                                            blockingCallbacks, NDArrayPort, NDArrayAddr,
                                            maxBuffers, maxMemory < 0 ? 0 : static_cast<size_t>(maxMemory),
                                            priority, stackSize);
    // Started only after construction is complete, because the worker calls the virtual
    // processCallbacks.
    stream->start();
}

// The definitions are static because iocsh keeps pointers to them. Their order fixes the indices
// serverCall uses, and the count in serverDef must match the array.
const iocshArg serverArg0 = {"port", iocshArgInt};
const iocshArg serverArg1 = {"networkInterface", iocshArgString};
const iocshArg *const serverArgs[] = {&serverArg0, &serverArg1};
const iocshFuncDef serverDef = {"ffmpegServerConfigure", 2, serverArgs,
                                "ffmpegServerConfigure port [interface]: serve the live view "
                                "over HTTP (port 0: 8080; interface default 127.0.0.1)\n"};
void serverCall(const iocshArgBuf *args) { ffmpegServerConfigure(args[0].ival, args[1].sval); }

const iocshArg streamArg0 = {"portName", iocshArgString};
const iocshArg streamArg1 = {"queueSize", iocshArgInt};
const iocshArg streamArg2 = {"blockingCallbacks", iocshArgInt};
const iocshArg streamArg3 = {"NDArrayPort", iocshArgString};
const iocshArg streamArg4 = {"NDArrayAddr", iocshArgInt};
const iocshArg streamArg5 = {"maxBuffers", iocshArgInt};
const iocshArg streamArg6 = {"maxMemory", iocshArgInt};
const iocshArg streamArg7 = {"priority", iocshArgInt};
const iocshArg streamArg8 = {"stackSize", iocshArgInt};
const iocshArg *const streamArgs[] = {&streamArg0, &streamArg1, &streamArg2,
                                      &streamArg3, &streamArg4, &streamArg5,
                                      &streamArg6, &streamArg7, &streamArg8};
// The count of 9 must match streamArgs, and streamCall reads the values by the same positions.
const iocshFuncDef streamDef = {"ffmpegStreamConfigure", 9, streamArgs,
                                "ffmpegStreamConfigure port queueSize blocking NDArrayPort "
                                "NDArrayAddr maxBuffers maxMemory priority stackSize: a live "
                                "JPEG/MJPEG stream of NDArrayPort at /<port>.mjpg\n"};
void streamCall(const iocshArgBuf *args)
{
    ffmpegStreamConfigure(args[0].sval, args[1].ival, args[2].ival, args[3].sval, args[4].ival,
                          args[5].ival, args[6].ival, args[7].ival, args[8].ival);
}

} // namespace

// The URL waveforms read on callbacks only: once the records exist, they get the URLs.
static void ffmpegInitHook(initHookState state)
{
    // The hook is called for each stage of IOC start-up, and only this one is acted on. Without a
    // server the URLs are still empty, and a single zero is sent for each.
    if (state != initHookAfterIocRunning) return;
    std::lock_guard<std::mutex> guard(streamsMutex);
    for (ffmpegStream *s : streams()) s->publishUrls();
}

// Runs when the IOC registers its components, which makes both commands available to the startup
// script and installs the hook before iocInit.
static void ffmpegServerRegister(void)
{
    initHookRegister(ffmpegInitHook);
    iocshRegister(&serverDef, serverCall);
    iocshRegister(&streamDef, streamCall);
}
// The name must match the registrar entry in the module's dbd file.
epicsExportRegistrar(ffmpegServerRegister);
