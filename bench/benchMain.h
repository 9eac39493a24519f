/* The benchmarks of gemloBench, one per process (bench/run starts each). Each returns 0 when it
 * ran (whatever its figures) or could not run here for a stated reason, non-zero when it
 * failed to run. */
#ifndef INC_benchMain_H
#define INC_benchMain_H

#include <string>
#include <vector>

namespace bench {

/* Arguments after the benchmark's name (the GigE sides take a camera and a frame count). */
extern std::vector<std::string> args;

int benchShift();
int benchFrameCost();
int benchThroughputFake();
int benchThroughputGigE();
int benchGigERawSide();
int benchGigEDriverSide();
int benchLatency();
int benchIdle();
int benchMemory();
int benchCaRead();
int benchCaMonitor();
int benchCaWaveform();
int benchCaImage();
int benchPluginsThroughput();
int benchStatsCost();
int benchImagePluginsCost();
int benchWaveformConversion();
int benchFiles();
int benchFilesStream();
int benchCodec();
int benchLiveView();
int benchAllAtOnce();
int benchCommonPlugins();
int benchGigETuning();
int benchGigETuneSide();
int benchDatabase();

} // namespace bench

#endif
