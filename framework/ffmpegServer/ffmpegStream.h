#ifndef INC_ffmpegStream_H
#define INC_ffmpegStream_H

#include <memory>
#include <string>
#include <vector>

#include "asynParamTable.h"
#include "NDPluginDriver.h"
#include "ffmpegControls.h"
#include "ffmpegJpeg.h"
#include "ffmpegServer.h"

#define ffmpegQualityString   "FFMPEG_QUALITY"
#define ffmpegFalseColString  "FFMPEG_FALSE_COL"
#define ffmpegAlwaysOnString  "FFMPEG_ALWAYS_ON"
#define ffmpegMaxWString      "FFMPEG_MAXW"
#define ffmpegMaxHString      "FFMPEG_MAXH"
#define ffmpegSetWString      "FFMPEG_SETW"
#define ffmpegSetHString      "FFMPEG_SETH"
#define ffmpegHttpPortString  "FFMPEG_HTTP_PORT"
#define ffmpegHostString      "FFMPEG_HOST"
#define ffmpegClientsString   "FFMPEG_CLIENTS"
#define ffmpegJpgUrlString    "FFMPEG_JPG_URL"
#define ffmpegMjpgUrlString   "FFMPEG_MJPG_URL"

class ffmpegStreamChannel;

/* A plugin that compresses its input to JPEG for the IOC's HTTP server: only while someone
   watches (or ALWAYS_ON), and at most as fast as the viewers take the frames. */
class ffmpegStream : public NDPluginDriver {
    static const asynParamRow<ffmpegStream> streamParams[];
public:
    ffmpegStream(const char *portName, int queueSize, int blockingCallbacks,
                 const char *NDArrayPort, int NDArrayAddr, int maxBuffers, size_t maxMemory,
                 int priority, int stackSize);
    ~ffmpegStream();

    void processCallbacks(NDArray *pArray) override;
    /* The URL parameters also read as NUL-terminated character arrays, for UCHAR waveforms. */
    asynStatus readInt8Array(asynUser *pasynUser, epicsInt8 *value, size_t nElements,
                             size_t *nIn) override;

    /* The server's address for the URL read-backs. */
    void setServer(const std::string &host, int port);
    /* Passes the URLs to the URL arrays' listeners (their waveforms). */
    void publishUrls();
    std::shared_ptr<ffmpegChannel> channel() const;

protected:
    int ffmpegQuality;
#define FIRST_FFMPEG_PARAM ffmpegQuality
    int ffmpegFalseCol;
    int ffmpegAlwaysOn;
    int ffmpegMaxW;
    int ffmpegMaxH;
    int ffmpegSetW;
    int ffmpegSetH;
    int ffmpegHttpPort;
    int ffmpegHost;
    int ffmpegClients;
    int ffmpegJpgUrl;
    int ffmpegMjpgUrl;

private:
    friend class ffmpegStreamChannel;
    std::string statusJson();
    void clientsChanged(int clients);
    std::string sourcePort();

    std::shared_ptr<ffmpegStreamChannel> channel_;
    ffmpegJpegEncoder encoder_;
    /* Frames handed to the server; one is reused once only this list holds it. */
    std::vector<std::shared_ptr<ffmpegFrame>> frames_;
    ffmpegCameraView camera_;
    std::unique_ptr<ffmpegParamWatch> status_;
    std::mutex textMutex_;   /* the texts the server's threads read, without the port lock */
    std::string note_;       /* why the last array was not shown, "" when it was */
    std::string jpgUrl_, mjpgUrl_;
    size_t jpegWidth_ = 0, jpegHeight_ = 0;
};

#endif
