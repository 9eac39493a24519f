# gemloCamera IOC on Aravis's in-process simulated camera "Fake_1": no hardware needed.
#
# Run it from this directory, with the gemloApp of your build:
#     cd iocBoot/iocGemlo && ../../build/GemloApp/src/gemloApp st.cmd
# Paths below start at TOP, the top of the source tree: "../.." from here. To run from
# elsewhere, set TOP in the environment to the tree's absolute path.
epicsEnvSet("TOP", "$(TOP=../..)")
epicsEnvSet("PREFIX", "13GEM1:")
epicsEnvSet("PORT", "CAM1")

# Port name, camera name, maxBuffers, maxMemory (0: no limit), priority, stackSize (0: default)
gemloCameraConfig("$(PORT)", "Fake_1", 0, 0, 0, 0)

dbLoadRecords("$(TOP)/GemloApp/Db/gemloDetector.template", "P=$(PREFIX),R=cam1:,PORT=$(PORT)")
dbLoadRecords("$(TOP)/GemloApp/Db/gemloCamera.template", "P=$(PREFIX),R=cam1:,PORT=$(PORT)")
# Feature records; they name features of the simulated cameras.
dbLoadRecords("$(TOP)/GemloApp/Db/gemloFeatures.template", "P=$(PREFIX),R=cam1:,PORT=$(PORT)")

# Plugins behind the camera, as the platform's common plugins script sets them up: the image as
# a waveform for viewers (image1:) and statistics (Stats1:). Each takes port, queue size,
# blocking callbacks, source port and address, maxBuffers, maxMemory, priority, stackSize (0:
# defaults) and maxThreads. The loader reads no include lines, so each plugin loads the array
# and plugin base templates beside its own. Mono8 and 8-bit Bayer / RGB8 suit an Int8 / UCHAR
# waveform; for Mono16 use TYPE=Int16, FTVL=USHORT. NELEMENTS holds RGB8 at the full sensor.
epicsEnvSet("ADCORE_DB", "$(TOP)/framework/ADCore/Db")
epicsEnvSet("QSIZE", "20")
epicsEnvSet("XSIZE", "2048")
epicsEnvSet("YSIZE", "2048")
NDStdArraysConfigure("Image1", "$(QSIZE)", 0, "$(PORT)", 0, 0, 0, 0, 0, 1)
dbLoadRecords("$(ADCORE_DB)/NDArrayBase.template", "P=$(PREFIX),R=image1:,PORT=Image1")
dbLoadRecords("$(ADCORE_DB)/NDPluginBase.template", "P=$(PREFIX),R=image1:,PORT=Image1,NDARRAY_PORT=$(PORT),ENABLED=1")
dbLoadRecords("$(ADCORE_DB)/NDStdArrays.template", "P=$(PREFIX),R=image1:,PORT=Image1,TYPE=Int8,FTVL=UCHAR,NELEMENTS=12582912")
NDStatsConfigure("STATS1", "$(QSIZE)", 0, "$(PORT)", 0, 0, 0, 0, 0, 5)
dbLoadRecords("$(ADCORE_DB)/NDArrayBase.template", "P=$(PREFIX),R=Stats1:,PORT=STATS1")
dbLoadRecords("$(ADCORE_DB)/NDPluginBase.template", "P=$(PREFIX),R=Stats1:,PORT=STATS1,NDARRAY_PORT=$(PORT),ENABLED=1")
dbLoadRecords("$(ADCORE_DB)/NDStats.template", "P=$(PREFIX),R=Stats1:,PORT=STATS1,XSIZE=$(XSIZE),YSIZE=$(YSIZE),HIST_SIZE=256")

# Live view in a web browser: one HTTP server for the IOC and an MJPEG stream of the camera.
# The page is at http://127.0.0.1:8081/, the stream at /FfmStream1.mjpg, a snapshot at
# /FfmStream1.jpg. The server binds 127.0.0.1 unless a second argument names another address
# ("any" for all); GEMLO_HTTP_PORT picks another port. The stream takes port, queue size,
# blocking callbacks, source port and address, maxBuffers, maxMemory, priority and stackSize.
epicsEnvSet("FFMPEG_DB", "$(TOP)/framework/ffmpegServer/Db")
ffmpegServerConfigure("$(GEMLO_HTTP_PORT=8081)")
ffmpegStreamConfigure("FfmStream1", 2, 0, "$(PORT)", 0, -1, 0, 0, 0)
dbLoadRecords("$(ADCORE_DB)/NDArrayBase.template", "P=$(PREFIX),R=ffmstream1:,PORT=FfmStream1")
dbLoadRecords("$(ADCORE_DB)/NDPluginBase.template", "P=$(PREFIX),R=ffmstream1:,PORT=FfmStream1,NDARRAY_PORT=$(PORT),ENABLED=1")
dbLoadRecords("$(FFMPEG_DB)/ffmpegStream.template", "P=$(PREFIX),R=ffmstream1:,PORT=FfmStream1,QUALITY=90")

iocInit
