/* Per-frame cost: CPU time of the driver's own work for one frame, without a camera.
 *
 * A driver port is connected to Fake_1 but the IOC is never marked running, so its thread stays
 * parked and this thread plays both of the frame path's threads on the driver's own queue:
 * send the buffer pointer (the stream thread's hand-off), receive it, processBuffer under the
 * port lock with one counting array consumer, then the buffer turnover that the driver's thread
 * does per frame: ending a buffer (its array goes back to the pool) and making the replacement
 * (an array from the pool and an ArvBuffer over it). The frame itself is drawn once by Aravis's
 * simulated camera (arv_fake_camera_fill_buffer) and reused; the shifted row shifts it again
 * each time, which costs the same whatever the samples.
 *
 * Reference: one memcpy of the same payload, which is what a single copy of the pixels would
 * add per frame.
 */
#include <string.h>

#include <vector>

#include "ADDriver.h"
#include "benchCommon.h"
#include "benchMain.h"
#include "driverRig.h"
#include "driverTestSupport.h"
#include "epicsMessageQueue.h"

namespace bench {

namespace {

ArvBuffer *newArrayBuffer(gemloCamera *d, size_t size)
{
    size_t dims[2] = {1, 1};
    NDArray *array = d->pNDArrayPool->alloc(2, dims, NDInt8, size, nullptr);
    return array ? arv_buffer_new_full(size, array->pData, array, destroyBuffer) : nullptr;
}

void keepSamples(ArvBuffer *, void *, guint32, guint32, ArvPixelFormat) {}

/* One frame of the fake camera's format and size. The simulator sets a buffer's data size only
   where it draws the samples itself, which it does not for every format (Mono12 among them): a
   Mono8 ramp of the payload primes the size, then a fill that leaves the samples as they are
   gives the frame its format and region. */
void fillFrame(ArvFakeCamera *fake, ArvBuffer *frame, size_t payload)
{
    const guint32 addr[3] = {ARV_FAKE_CAMERA_REGISTER_WIDTH, ARV_FAKE_CAMERA_REGISTER_HEIGHT,
                             ARV_FAKE_CAMERA_REGISTER_PIXEL_FORMAT};
    guint32 regs[3] = {0, 0, 0};
    for (int i = 0; i < 3; i++)
        arv_fake_camera_read_register(fake, addr[i], &regs[i]);
    arv_fake_camera_write_register(fake, addr[0], static_cast<guint32>(payload));
    arv_fake_camera_write_register(fake, addr[1], 1);
    arv_fake_camera_write_register(fake, addr[2], ARV_PIXEL_FORMAT_MONO_8);
    arv_fake_camera_set_fill_pattern(fake, nullptr, nullptr);
    arv_fake_camera_fill_buffer(fake, frame, nullptr);
    for (int i = 0; i < 3; i++)
        arv_fake_camera_write_register(fake, addr[i], regs[i]);
    arv_fake_camera_set_fill_pattern(fake, keepSamples, nullptr);
    arv_fake_camera_fill_buffer(fake, frame, nullptr);
    arv_fake_camera_set_fill_pattern(fake, nullptr, nullptr);
}

/* Median over rounds of the thread CPU seconds per iteration of body. */
template <class Body> double cpuPerIteration(int rounds, int iterations, Body body)
{
    std::vector<double> perIteration;
    for (int r = 0; r < rounds; r++) {
        double t0 = threadCpuSeconds();
        for (int i = 0; i < iterations; i++)
            body();
        perIteration.push_back((threadCpuSeconds() - t0) / iterations);
    }
    return median(perIteration);
}

} // namespace

int benchFrameCost()
{
    ConsoleCounter console;
    DriverRig rig("COST", "Fake_1");
    if (!rig.ok()) {
        row("per-frame cost", "failed: " + rig.error(), "-", "-", "-", "-");
        return 1;
    }
    gemloCamera *d = rig.driver();
    rig.writeInt(NDArrayCallbacksString, 1);
    rig.writeInt(ADImageModeString, ADImageContinuous);

    ArvFakeCamera *fake = arv_fake_camera_new_full("BENCHCOST", nullptr);
    const int width = 1024, height = 1024;
    arv_fake_camera_write_register(fake, ARV_FAKE_CAMERA_REGISTER_WIDTH, width);
    arv_fake_camera_write_register(fake, ARV_FAKE_CAMERA_REGISTER_HEIGHT, height);

    struct Case {
        const char *label;
        ArvPixelFormat format;
        int shift;
    } const cases[] = {
        {"Mono8", ARV_PIXEL_FORMAT_MONO_8, 0},
        {"Mono16, no shift", ARV_PIXEL_FORMAT_MONO_16, 0},
        /* Mono16 fills the word already: the shift is measured on Mono12, 4 bits up */
        {"Mono12, shift 4", ARV_PIXEL_FORMAT_MONO_12, 1},
    };
    const int rounds = smoke ? 1 : 7;
    const int iterations = smoke ? 50 : 500;
    int status = 0;
    for (const Case &c : cases) {
        std::string name = fmt("per-frame cost %dx%d %s", width, height, c.label);
        arv_fake_camera_write_register(fake, ARV_FAKE_CAMERA_REGISTER_PIXEL_FORMAT, c.format);
        const size_t payload = arv_fake_camera_get_payload(fake);
        rig.writeInt(GemloLeftShiftString, c.shift);

        ArvBuffer *frame = newArrayBuffer(d, payload);
        ArvBuffer *spare = frame ? newArrayBuffer(d, payload) : nullptr;
        if (!spare) {
            if (frame)
                g_object_unref(frame);
            row(name, "failed: the port's pool refused an array", "-", "-", "-", "-");
            status = 1;
            continue;
        }
        fillFrame(fake, frame, payload);
        long before = rig.sink().count.load();
        asynStatus processed = asynSuccess;

        double driverCost = cpuPerIteration(rounds, iterations, [&] {
            ArvBuffer *sent = frame, *received = nullptr;
            epicsMessageQueueTrySend(d->msgQId, &sent, sizeof sent);
            epicsMessageQueueReceiveWithTimeout(d->msgQId, &received, sizeof received, 0.005);
            d->lock();
            processed = static_cast<asynStatus>(
                processed | gemloCameraTestAccess::processBuffer(d, received));
            /* the turnover: end one buffer, make its replacement */
            if (spare)
                g_object_unref(spare);
            spare = newArrayBuffer(d, payload);
            d->unlock();
        });
        long arrays = rig.sink().count.load() - before;

        std::vector<unsigned char> src(payload, 1), dst(payload, 0);
        double copyCost = cpuPerIteration(rounds, iterations, [&] {
            memcpy(dst.data(), src.data(), payload);
            consume(dst.data());
        });

        if (spare)
            g_object_unref(spare);
        g_object_unref(frame);
        if (processed != asynSuccess || arrays != static_cast<long>(rounds) * iterations) {
            row(name, fmt("failed: processBuffer status %d, %ld arrays", processed, arrays), "-",
                "-", "-", "-");
            status = 1;
            continue;
        }
        row(name, fmt("%.1f us", driverCost * 1e6), fmt("%.1f us (memcpy)", copyCost * 1e6),
            fmt("%.3f", driverCost / copyCost), "-", "-");
    }
    g_object_unref(fake);
    return status;
}

} // namespace bench
