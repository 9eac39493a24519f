/* The in-place left shift of 16-bit samples beside memcpy on the same 8 MiB buffer: bytes of
 * the buffer per second. Before every timed pass the buffer is written afresh (untimed), so each
 * pass starts from the same data and the same cache state; rounds alternate and the medians are
 * compared.
 */
#include <string.h>

#include <vector>

#include "benchCommon.h"
#include "benchMain.h"
#include "gemloCamera.h"

namespace bench {

int benchShift()
{
    const size_t bytes = smoke ? (1u << 20) : (8u << 20);
    const size_t samples = bytes / 2;
    const int rounds = smoke ? 5 : 101;
    std::vector<epicsUInt16> buffer(samples), copy(samples);
    std::vector<double> shiftSeconds, copySeconds;

    auto refill = [&] {
        for (size_t i = 0; i < samples; i++)
            buffer[i] = static_cast<epicsUInt16>(i * 2654435761u >> 20);
    };
    bool shifted = true;
    for (int r = 0; r < rounds; r++) {
        refill();
        const epicsUInt16 last = buffer[samples - 1];
        double t0 = monoSeconds();
        gemloShiftSamplesLeft(buffer.data(), samples, 4);
        shiftSeconds.push_back(monoSeconds() - t0);
        shifted = shifted && buffer[samples - 1] == static_cast<epicsUInt16>(last << 4);

        refill();
        t0 = monoSeconds();
        memcpy(copy.data(), buffer.data(), bytes);
        copySeconds.push_back(monoSeconds() - t0);
        consume(copy.data());
    }
    if (!shifted) {
        row("left shift in place", "failed: samples not shifted", "-", "-", ">= 0.8", "-");
        return 1;
    }
    double shiftRate = static_cast<double>(bytes) / median(shiftSeconds) / 1e9;
    double copyRate = static_cast<double>(bytes) / median(copySeconds) / 1e9;
    row(fmt("left shift in place, %zu MiB", bytes >> 20), fmt("%.2f GB/s", shiftRate),
        fmt("%.2f GB/s (memcpy)", copyRate), fmt("%.3f", shiftRate / copyRate), ">= 0.8",
        yesNo(shiftRate >= 0.8 * copyRate));
    return 0;
}

} // namespace bench
