# gemloCamera IOC on Aravis's in-process simulated camera "Fake_1": no hardware needed.
#
# Run it from this directory, with the gemloApp of your build:
#     cd iocBoot/iocGemlo && ../../build/GemloApp/src/gemloApp st.cmd
# Paths below start at TOP, the top of the source tree: "../.." from here. To run from
# elsewhere, set TOP in the environment to the tree's absolute path.
epicsEnvSet("TOP", "$(TOP=../..)")
epicsEnvSet("PREFIX", "13GEM1:")
epicsEnvSet("PORT", "CAM1")

# Channel Access: the demo serves on loopback only and sends its beacons there, since a demo has
# no business on the site's network. A client on this machine finds it with
#     EPICS_CA_ADDR_LIST=127.0.0.1 EPICS_CA_AUTO_ADDR_LIST=NO
epicsEnvSet("EPICS_CAS_INTF_ADDR_LIST", "127.0.0.1")
epicsEnvSet("EPICS_CAS_AUTO_BEACON_ADDR_LIST", "NO")
epicsEnvSet("EPICS_CAS_BEACON_ADDR_LIST", "127.0.0.1")

# Port name, camera name, maxBuffers, maxMemory (0: no limit), priority, stackSize (0: default)
gemloCameraConfig("$(PORT)", "Fake_1", 0, 0, 0, 0)

# Templates include others (ADBase.template includes NDArrayBase.template, ...), found on the
# database search path.
epicsEnvSet("ADCORE_DB", "$(TOP)/framework/ADCore/Db")
epicsEnvSet("EPICS_DB_INCLUDE_PATH", "$(ADCORE_DB):$(TOP)/GemloApp/Db")
# The detector: ADBase's records and the driver's own. The attributes every frame carries
# (cameraAttributes.xml, beside this script: settings of the camera when the frame was taken,
# written into the HDF5 and TIFF files with it). Settings given by macros here are where the IOC
# starts when autosave has nothing to restore: what it restores wins.
dbLoadRecords("$(TOP)/GemloApp/Db/gemloDetector.template", "P=$(PREFIX),R=cam1:,PORT=$(PORT),ND_ATTRIBUTES_FILE=$(TOP)/iocBoot/iocGemlo/cameraAttributes.xml,ND_ATTRIBUTES_MACROS='P=$(PREFIX)'")
dbLoadRecords("$(TOP)/GemloApp/Db/gemloCamera.template", "P=$(PREFIX),R=cam1:,PORT=$(PORT)")
# Feature records; they name features of the simulated cameras.
dbLoadRecords("$(TOP)/GemloApp/Db/gemloFeatures.template", "P=$(PREFIX),R=cam1:,PORT=$(PORT)")
# The camera's trigger features (TriggerSelector, GCTriggerMode, TriggerSource, TriggerSoftware,
# ...); ADBase's TriggerMode (Internal/External) is mapped onto them by the driver.
dbLoadRecords("$(TOP)/GemloApp/Db/gemloTrigger.template", "P=$(PREFIX),R=cam1:,PORT=$(PORT)")

# Plugins behind the camera, as the platform's common plugins script sets them up: the image as
# a waveform for viewers (image1:) and statistics (Stats1:). Each takes port, queue size,
# blocking callbacks, source port and address, maxBuffers, maxMemory, priority, stackSize (0:
# defaults) and maxThreads. Each plugin's template includes the plugin and array base templates.
# Mono8 and 8-bit Bayer / RGB8 suit an Int8 / UCHAR
# waveform; for Mono16 use TYPE=Int16, FTVL=USHORT. NELEMENTS holds RGB8 at the full sensor.
epicsEnvSet("QSIZE", "20")
epicsEnvSet("XSIZE", "2048")
epicsEnvSet("YSIZE", "2048")
epicsEnvSet("NCHANS", "2048")
NDStdArraysConfigure("Image1", "$(QSIZE)", 0, "$(PORT)", 0, 0, 0, 0, 0, 1)
dbLoadRecords("$(ADCORE_DB)/NDStdArrays.template", "P=$(PREFIX),R=image1:,PORT=Image1,NDARRAY_PORT=$(PORT),ENABLED=1,TYPE=Int8,FTVL=UCHAR,NELEMENTS=12582912")
NDStatsConfigure("STATS1", "$(QSIZE)", 0, "$(PORT)", 0, 0, 0, 0, 0, 5)
# The time series of the statistics (Stats1:TSMinValue ...): the 23 results of each array, sent
# on the statistics port's address 1, with its controls (Stats1:TS:TSAcquire ...); the port is
# made before the records that read it.
NDTimeSeriesConfigure("STATS1_TS", "$(QSIZE)", 0, "STATS1", 1, 23, 0, 0, 0, 0)
dbLoadRecords("$(ADCORE_DB)/NDPluginBase.template", "P=$(PREFIX),R=Stats1:TS:,PORT=STATS1_TS,NDARRAY_PORT=STATS1,NDARRAY_ADDR=1,ENABLED=1")
dbLoadRecords("$(ADCORE_DB)/NDTimeSeries.template", "P=$(PREFIX),R=Stats1:TS:,PORT=STATS1_TS,NCHANS=$(NCHANS)")
dbLoadRecords("$(ADCORE_DB)/NDStats.template", "P=$(PREFIX),R=Stats1:,PORT=STATS1,NDARRAY_PORT=$(PORT),ENABLED=1,XSIZE=$(XSIZE),YSIZE=$(YSIZE),HIST_SIZE=256,NCHANS=$(NCHANS)")

# Live view in a web browser: one HTTP server for the IOC and an MJPEG stream of the camera.
# The page is at http://127.0.0.1:8081/, the stream at /FfmStream1.mjpg, a snapshot at
# /FfmStream1.jpg. The server binds 127.0.0.1 unless a second argument names another address
# ("any" for all); GEMLO_HTTP_PORT picks another port. The stream takes port, queue size,
# blocking callbacks, source port and address, maxBuffers, maxMemory, priority and stackSize.
epicsEnvSet("FFMPEG_DB", "$(TOP)/framework/ffmpegServer/Db")
ffmpegServerConfigure("$(GEMLO_HTTP_PORT=8081)")
ffmpegStreamConfigure("FfmStream1", 2, 0, "$(PORT)", 0, -1, 0, 0, 0)
dbLoadRecords("$(ADCORE_DB)/NDPluginBase.template", "P=$(PREFIX),R=ffmstream1:,PORT=FfmStream1,NDARRAY_PORT=$(PORT),ENABLED=1")
dbLoadRecords("$(FFMPEG_DB)/ffmpegStream.template", "P=$(PREFIX),R=ffmstream1:,PORT=FfmStream1,QUALITY=90")

# The plugins a beamline loads behind every camera, disabled until enabled.
< $(TOP)/iocBoot/iocGemlo/commonPlugins.cmd

# File writers behind the camera: TIFF (one file an array) and HDF5 (one file a capture or
# stream), both under DATA_DIR, made at iocInit when missing (CREATE_DIR -2: the last two levels
# of the path). They start disabled.
epicsEnvSet("DATA_DIR", "$(DATA_DIR=/tmp/gemloData)")
# Port name, queue size, blocking callbacks, source port, source address (priority and stack
# size left to their defaults)
NDFileTIFFConfigure("FileTIFF1", 20, 0, "$(PORT)", 0)
dbLoadRecords("$(ADCORE_DB)/NDFileTIFF.template", "P=$(PREFIX),R=TIFF1:,PORT=FileTIFF1,NDARRAY_PORT=$(PORT),FILE_PATH=$(DATA_DIR)/tiff,FILE_NAME=image,FILE_TEMPLATE=%s%s_%3.3d.tif,CREATE_DIR=-2")
NDFileHDF5Configure("FileHDF1", 20, 0, "$(PORT)", 0)
dbLoadRecords("$(ADCORE_DB)/NDFileHDF5.template", "P=$(PREFIX),R=HDF1:,PORT=FileHDF1,NDARRAY_PORT=$(PORT),FILE_PATH=$(DATA_DIR)/hdf5,FILE_NAME=scan,FILE_TEMPLATE=%s%s_%3.3d.h5,CREATE_DIR=-2")

# Autosave: the settings of auto_settings.req are saved 5 s after a change into AUTOSAVE_DIR
# (this folder's autosave/ unless the environment names another; it must exist) and restored
# at the next start, before and after record initialisation.
epicsEnvSet("AUTOSAVE_DIR", "$(AUTOSAVE_DIR=$(TOP)/iocBoot/iocGemlo/autosave)")
set_requestfile_path("$(TOP)/iocBoot/iocGemlo")
set_requestfile_path("$(TOP)/GemloApp/Db")
set_requestfile_path("$(ADCORE_DB)")
set_savefile_path("$(AUTOSAVE_DIR)")
set_pass0_restoreFile("auto_settings.sav")
set_pass1_restoreFile("auto_settings.sav")
save_restoreSet_status_prefix("$(PREFIX)")
dbLoadRecords("$(TOP)/framework/autosave/Db/save_restoreStatus.db", "P=$(PREFIX)")

iocInit

create_monitor_set("auto_settings.req", 5, "P=$(PREFIX)")
