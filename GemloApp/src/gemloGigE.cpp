/* gemloCamera: GigE Vision stream tuning. The packet size (fixed, or negotiated by the camera
 * and the library), the inter-packet delay, the receive path (packet socket or plain socket)
 * and the plain socket's receive buffer: checked when written, applied when a stream is made,
 * shown by the report. Nothing here touches a camera that is not GigE Vision.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <linux/if_ether.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "epicsStdio.h"
#include "gemloCameraPvt.h"

/* The receive path a new stream takes, decided as the library decides it: the packet socket
   unless it is switched off or this process cannot open one. */
static void describeReceivePath(bool packetSocket, char *text, size_t size)
{
#if ARAVIS_HAS_PACKET_SOCKET
    if (!packetSocket) {
        snprintf(text, size, "plain socket (packet socket off)");
        return;
    }
    int fd = socket(PF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
    if (fd >= 0) {
        close(fd);
        snprintf(text, size, "packet socket");
        return;
    }
    snprintf(text, size, "plain socket (no packet socket for this process: %s)",
             strerror(errno));
#else
    snprintf(text, size, "plain socket (%s)",
             packetSocket ? "this Aravis has no packet socket" : "packet socket off");
#endif
}

/* The camera fires test packets, which negotiation needs (the library's own test). */
static bool canNegotiate(ArvDevice *device)
{
    ArvGcNode *node = arv_device_get_feature(device, "GevSCPSFireTestPacket");
    return node != NULL && (ARV_IS_GC_COMMAND(node) || ARV_IS_GC_BOOLEAN(node));
}

/* Packet size, inter-packet delay and receive path, before the stream is made. */
void gemloCamera::applyPacketSettings()
{
    static const char *functionName = "applyPacketSettings";
    GError *error = NULL;

    streamSetup = gemloStreamSetup();
    if (camera == NULL || device == NULL || !ARV_IS_GV_DEVICE(device))
        return;
    ArvGvDevice *gv = ARV_GV_DEVICE(device);
    int size = 1500, delay = -1, packetSocket = 1;
    getIntegerParam(GemloPktSize, &size);
    getIntegerParam(GemloPktDelay, &delay);
    getIntegerParam(GemloPacketSocket, &packetSocket);
    streamSetup.gige = true;

    if (size == 0) {
        if (canNegotiate(device)) {
            guint chosen = arv_camera_gv_auto_packet_size(camera, &error);
            if (!cameraFailed(functionName, &error) && chosen > 0) {
                size = static_cast<int>(chosen);
                streamSetup.negotiated = true;
            }
        } else {
            epicsStdoutPrintf("gemloCamera: %s: camera '%s' cannot negotiate a packet size (it "
                              "fires no test packets); keeping %d bytes\n",
                              portName, cameraName, packetSizeInUse);
        }
        if (!streamSetup.negotiated)
            size = packetSizeInUse;
    }
    if (!streamSetup.negotiated) {
        arv_gv_device_set_packet_size(gv, size, &error);
        cameraFailed(functionName, &error);
    }
    guint inUse = arv_gv_device_get_packet_size(gv, &error);
    if (!cameraFailed(functionName, &error) && inUse > 0) {
        packetSizeInUse = static_cast<int>(inUse);
        /* the read-back: what a negotiation chose, or what the camera took */
        setIntegerParam(GemloPktSize, packetSizeInUse);
    }
    streamSetup.packetSize = packetSizeInUse;

    if (hasFeature("GevSCPD")) {
        if (delay >= 0) {
            writeIntegerFeature(device, "GevSCPD", delay, &error);
            streamSetup.delayWritten = !cameraFailed(functionName, &error);
        }
        gint64 v = readIntegerFeature(device, "GevSCPD", &error);
        if (!cameraFailed(functionName, &error)) {
            streamSetup.delay = low32(v);
            if (delay >= 0)
                setIntegerParam(GemloPktDelay, streamSetup.delay);
        }
    } else if (delay >= 0) {
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR,
                  "%s:%s: camera '%s' has no GevSCPD: no inter-packet delay\n", driverName,
                  functionName, cameraName);
    }

    const unsigned int off = ARV_GV_STREAM_OPTION_PACKET_SOCKET_DISABLED;
    unsigned int options = static_cast<unsigned int>(arv_gv_device_get_stream_options(gv));
    options = packetSocket ? (options & ~off) : (options | off);
    arv_gv_device_set_stream_options(gv, static_cast<ArvGvStreamOption>(options));
    streamSetup.packetSocket = packetSocket != 0;
    describeReceivePath(streamSetup.packetSocket, streamSetup.receivePath,
                        sizeof streamSetup.receivePath);
}

/* The GigE Vision stream's properties, once it is made and before it receives a frame. */
void gemloCamera::setStreamProperties()
{
    if (stream == NULL || !ARV_IS_GV_STREAM(stream))
        return;
    int frameRetention = 0, pktResend = 0, pktTimeout = 0, socketBuffer = 0, socketBufferSize = 0;
    getIntegerParam(GemloFrameRetention, &frameRetention);
    getIntegerParam(GemloPktResend, &pktResend);
    getIntegerParam(GemloPktTimeout, &pktTimeout);
    getIntegerParam(GemloSocketBuffer, &socketBuffer);
    getIntegerParam(GemloSocketBufferSize, &socketBufferSize);
    /* The parameters take any int; the properties do not: an enumeration value outside the
       type makes GLib refuse the whole call, and a negative time would become hours. */
    ArvGvStreamPacketResend resend =
        pktResend ? ARV_GV_STREAM_PACKET_RESEND_ALWAYS : ARV_GV_STREAM_PACKET_RESEND_NEVER;
    ArvGvStreamSocketBuffer buffer =
        socketBuffer ? ARV_GV_STREAM_SOCKET_BUFFER_AUTO : ARV_GV_STREAM_SOCKET_BUFFER_FIXED;
    /* 0: the system's default size (fixed), or as large as a frame (automatic) */
    const gint bufferSize = socketBufferSize < 0 ? 0 : socketBufferSize;
    g_object_set(G_OBJECT(stream), "packet-resend", resend, "packet-timeout",
                 static_cast<guint>(pktTimeout < 0 ? 0 : pktTimeout), "frame-retention",
                 static_cast<guint>(frameRetention < 0 ? 0 : frameRetention), "socket-buffer",
                 buffer, "socket-buffer-size", bufferSize, NULL);
    streamSetup.socketBuffer = socketBuffer ? 1 : 0;
    streamSetup.socketBufferSize = bufferSize;
}

/* A write of one of the tuning parameters, checked against what the camera takes; the value
   waits for the next stream. A refusal gives its reason with the range. */
asynStatus gemloCamera::checkGigESetting(int function, epicsInt32 value)
{
    static const char *functionName = "checkGigESetting";
    const bool gige = device != NULL && ARV_IS_GV_DEVICE(device);
    const char *feature = NULL;
    epicsInt32 lowest = 0;

    if (function == GemloSocketBuffer || function == GemloPacketSocket) {
        if (value == 0 || value == 1)
            return asynSuccess;
        snprintf(reason, sizeof reason, "%d is neither 0 nor 1", value);
    } else if (function == GemloSocketBufferSize) {
        if (value >= 0)
            return asynSuccess;
        snprintf(reason, sizeof reason,
                 "a socket buffer of %d bytes: 0 (the default) or more", value);
    } else {
        /* packet size: 0 negotiates; delay: -1 leaves the camera's */
        const bool size = function == GemloPktSize;
        feature = size ? "GevSCPSPacketSize" : "GevSCPD";
        lowest = size ? 0 : -1;
        if (value == lowest)
            return asynSuccess;
        ArvGcNode *node = gige ? arv_device_get_feature(device, feature) : NULL;
        if (value < lowest) {
            snprintf(reason, sizeof reason, "%s %d: %d or more", feature, value,
                     lowest);
        } else if (!gige) {
            /* kept for a GigE Vision camera; this one uses no such setting */
            return asynSuccess;
        } else if (node == NULL || !ARV_IS_GC_INTEGER(node)) {
            snprintf(reason, sizeof reason, "camera '%s' has no %s", cameraName,
                     feature);
        } else {
            GError *error = NULL;
            gint64 min = arv_gc_integer_get_min(ARV_GC_INTEGER(node), &error);
            gint64 max = error == NULL ? arv_gc_integer_get_max(ARV_GC_INTEGER(node), &error) : 0;
            gint64 inc = error == NULL ? arv_gc_integer_get_inc(ARV_GC_INTEGER(node), &error) : 1;
            if (cameraFailed(functionName, &error))
                return asynError;
            if (inc < 1)
                inc = 1;
            if (value >= min && value <= max && (value - min) % inc == 0)
                return asynSuccess;
            snprintf(reason, sizeof reason,
                     "%s %d is outside the camera's range: %lld to %lld in steps of %lld%s",
                     feature, value, static_cast<long long>(min), static_cast<long long>(max),
                     static_cast<long long>(inc), size ? ", or 0 to negotiate" : ", or -1");
        }
    }
    asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: %s\n", driverName, functionName,
              reason);
    return asynError;
}

/* A number from a file of /proc/sys; -1 when unreadable. */
static long long readSysctl(const char *path)
{
    FILE *f = fopen(path, "r");
    if (f == NULL)
        return -1;
    long long v = -1;
    if (fscanf(f, "%lld", &v) != 1)
        v = -1;
    fclose(f);
    return v;
}

/* The plain socket's receive buffer against one frame, at each start: a buffer that cannot
   hold a frame loses packets at high rates, which the counts show only afterwards. Said once
   for each payload and buffer, with the setting that mends it. The packet socket has a ring of
   its own and needs nothing. */
void gemloCamera::checkReceiveBuffer()
{
    if (!streamSetup.gige || streamSetup.packetSocket || payload <= 0)
        return;
    const long long rmemMax = readSysctl("/proc/sys/net/core/rmem_max");
    const long long rmemDefault = readSysctl("/proc/sys/net/core/rmem_default");
    /* what the stream asks for, as the library sizes it */
    long long asked;
    if (streamSetup.socketBuffer)
        asked = streamSetup.socketBufferSize > 0 && streamSetup.socketBufferSize < payload
                    ? streamSetup.socketBufferSize
                    : payload;
    else
        asked = streamSetup.socketBufferSize > 0 ? streamSetup.socketBufferSize : rmemDefault;
    if (asked < 0)
        return;
    /* the kernel caps a socket's request at net.core.rmem_max */
    const bool capped = rmemMax >= 0 && asked > rmemMax;
    const long long granted = capped ? rmemMax : asked;
    if (granted >= payload) {
        shortfallSaid[0] = shortfallSaid[1] = 0;
        return;
    }
    if (shortfallSaid[0] == payload && shortfallSaid[1] == granted)
        return;
    shortfallSaid[0] = payload;
    shortfallSaid[1] = granted;
    char mend[200];
    if (capped || (streamSetup.socketBuffer && streamSetup.socketBufferSize <= 0))
        snprintf(mend, sizeof mend, "raise net.core.rmem_max to %d or more (sysctl -w "
                 "net.core.rmem_max=%d)", payload, payload);
    else if (streamSetup.socketBuffer)
        snprintf(mend, sizeof mend, "raise GEMLO_SOCKET_BUFFER_SIZE to %d or more, or 0", payload);
    else
        snprintf(mend, sizeof mend, "set GEMLO_SOCKET_BUFFER to 1 (automatic)%s",
                 rmemMax >= 0 && rmemMax < payload ? " and raise net.core.rmem_max" : "");
    epicsStdoutPrintf("gemloCamera: %s: the plain socket's receive buffer holds %lld bytes (%s), "
                      "less than one frame of %d bytes: frames will lose packets at high rates; "
                      "%s\n",
                      portName, granted,
                      capped ? "capped by net.core.rmem_max"
                      : streamSetup.socketBuffer ? "GEMLO_SOCKET_BUFFER_SIZE"
                      : streamSetup.socketBufferSize > 0 ? "GEMLO_SOCKET_BUFFER_SIZE, fixed"
                                                         : "the system's default, fixed",
                      payload, mend);
}

/* The report's lines for the stream settings (details 1 and more): what the current stream was
   made with, and a packet size that waits for the next one. */
void gemloCamera::reportGigE(FILE *fp)
{
    lock();
    const gemloStreamSetup s = streamSetup;
    int wanted = 0;
    getIntegerParam(GemloPktSize, &wanted);
    const bool streaming = stream != NULL;
    unlock();
    if (!s.gige) {
        fprintf(fp, "  GigE Vision:       not a GigE Vision camera; packet and socket settings "
                    "unused\n");
        return;
    }
    char next[64] = "";
    if (wanted == 0)
        snprintf(next, sizeof next, ", negotiated at the next stream");
    else if (wanted != s.packetSize)
        snprintf(next, sizeof next, ", %d at the next stream", wanted);
    fprintf(fp, "  Packet size:       %d bytes%s%s\n", s.packetSize,
            s.negotiated ? " (negotiated)" : "", next);
    if (s.delay < 0)
        fprintf(fp, "  Packet delay:      none (the camera has no GevSCPD)\n");
    else
        fprintf(fp, "  Packet delay:      GevSCPD %d%s\n", s.delay,
                s.delayWritten ? "" : " (the camera's own)");
    if (s.socketBufferSize > 0)
        fprintf(fp, "  Socket buffer:     %s, %d bytes\n",
                s.socketBuffer ? "automatic, at most" : "fixed", s.socketBufferSize);
    else
        fprintf(fp, "  Socket buffer:     %s\n",
                s.socketBuffer ? "automatic, as large as a frame" : "fixed, the system's default");
    fprintf(fp, "  Receive path:      %s%s\n", s.receivePath,
            streaming ? "" : " (of the last stream made)");
}
