#ifndef INC_ffmpegJpeg_H
#define INC_ffmpegJpeg_H

#include <stddef.h>

#include <memory>
#include <string>
#include <vector>

#include "NDArray.h"

/* One compressed frame as the HTTP server hands it out. Frames are shared read-only between the
   connections that send them; the encoder reuses a frame's memory once nobody holds it. */
struct ffmpegFrame {
    std::unique_ptr<unsigned char[]> jpeg; /* capacity bytes, kept between uses */
    size_t capacity = 0;
    size_t size = 0;                 /* of the JPEG in jpeg */
    size_t width = 0;                /* of the JPEG */
    size_t height = 0;
    int uniqueId = 0;                /* of the array it was made from */
    unsigned long long sequence = 0; /* per stream, rises by one with each frame published */
};
typedef std::shared_ptr<const ffmpegFrame> ffmpegFramePtr;

/* The pixels of an array as the encoder reads them. */
struct ffmpegSource {
    const void *data = nullptr;
    NDDataType_t dataType = NDUInt8;
    int bitsPerElement = 0; /* significant bits of 16-bit samples; 0: all 16 */
    int colorMode = NDColorModeMono;
    int bayerPattern = NDBayerRGGB;
    size_t width = 0;
    size_t height = 0;
};

/* Fills source from an array of the colour mode given: Mono and Bayer as [X,Y], RGB1 as
   [3,X,Y], 8- or 16-bit integers. false with the reason when the array is not one of those. */
bool ffmpegDescribeArray(const NDArray *pArray, int colorMode, int bayerPattern,
                         ffmpegSource &source, std::string &error);

struct ffmpegEncodeSettings {
    int quality = 100;  /* 1..100 */
    int maxWidth = 0;   /* 0: no limit */
    int maxHeight = 0;
    int setWidth = 0;   /* forced size before the limit; 0: keep (one given keeps the aspect) */
    int setHeight = 0;
    bool falseColour = false; /* mono through a blue-to-red colour map */
};

/* The size a source of width x height is shown at under the settings (each at least 1). */
void ffmpegOutputSize(size_t width, size_t height, const ffmpegEncodeSettings &settings,
                      size_t *outWidth, size_t *outHeight);

/* Converts sources to 8-bit grey or RGB at the output size and compresses them with
   libturbojpeg. Its buffers grow to the largest image seen and are then reused, so a steady
   stream of frames allocates nothing. One thread at a time. */
class ffmpegJpegEncoder {
public:
    ffmpegJpegEncoder();
    ~ffmpegJpegEncoder();
    ffmpegJpegEncoder(const ffmpegJpegEncoder &) = delete;
    ffmpegJpegEncoder &operator=(const ffmpegJpegEncoder &) = delete;

    /* Compresses source into frame (its jpeg, width and height); false with the reason. */
    bool encode(const ffmpegSource &source, const ffmpegEncodeSettings &settings,
                ffmpegFrame &frame, std::string &error);

private:
    void *tj_;
    std::vector<unsigned char> converted_; /* full size, 8 bits, when the source is not */
    std::vector<unsigned char> scaled_;    /* output size */
    std::vector<unsigned long long> sums_; /* one row of box sums while scaling */
    std::vector<size_t> xStart_, xEnd_;    /* source columns of each output column */
};

#endif
