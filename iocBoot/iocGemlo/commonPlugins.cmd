# The plugins a beamline loads behind every camera, as the platform's common plugins script sets
# them up: regions of interest with statistics on each, background and flat-field processing, a
# transform, colour conversions, overlays, a pre-trigger circular buffer, compression, attributes
# and JPEG files. They start disabled (ENABLED defaults to 0), as there; enable one with its
# EnableCallbacks record. Included by st.cmd after the camera, with PREFIX, PORT, QSIZE, XSIZE,
# YSIZE, NCHANS and ADCORE_DB set.
epicsEnvSet("MAX_THREADS", "$(MAX_THREADS=5)")
epicsEnvSet("CBUFFS", "$(CBUFFS=500)")

# JPEG files, one an array.
NDFileJPEGConfigure("FileJPEG1", "$(QSIZE)", 0, "$(PORT)", 0)
dbLoadRecords("$(ADCORE_DB)/NDArrayBase.template", "P=$(PREFIX),R=JPEG1:,PORT=FileJPEG1,ADDR=0,TIMEOUT=1")
dbLoadRecords("$(ADCORE_DB)/NDPluginBase.template", "P=$(PREFIX),R=JPEG1:,PORT=FileJPEG1,ADDR=0,TIMEOUT=1,NDARRAY_PORT=$(PORT)")
dbLoadRecords("$(ADCORE_DB)/NDFileJPEG.template", "P=$(PREFIX),R=JPEG1:,PORT=FileJPEG1,ADDR=0,TIMEOUT=1")

# Four regions of interest, each with a statistics plugin of its own (Stats2: on ROI1 ... Stats5:
# on ROI4) and the time series of its results (Stats2:TS: ...), whose port is made before the
# statistics records that read it.
NDROIConfigure("ROI1", "$(QSIZE)", 0, "$(PORT)", 0, 0, 0, 0, 0, "$(MAX_THREADS)")
dbLoadRecords("$(ADCORE_DB)/NDArrayBase.template", "P=$(PREFIX),R=ROI1:,PORT=ROI1,ADDR=0,TIMEOUT=1")
dbLoadRecords("$(ADCORE_DB)/NDPluginBase.template", "P=$(PREFIX),R=ROI1:,PORT=ROI1,ADDR=0,TIMEOUT=1,NDARRAY_PORT=$(PORT)")
dbLoadRecords("$(ADCORE_DB)/NDROI.template", "P=$(PREFIX),R=ROI1:,PORT=ROI1,ADDR=0,TIMEOUT=1")
NDROIConfigure("ROI2", "$(QSIZE)", 0, "$(PORT)", 0, 0, 0, 0, 0, "$(MAX_THREADS)")
dbLoadRecords("$(ADCORE_DB)/NDArrayBase.template", "P=$(PREFIX),R=ROI2:,PORT=ROI2,ADDR=0,TIMEOUT=1")
dbLoadRecords("$(ADCORE_DB)/NDPluginBase.template", "P=$(PREFIX),R=ROI2:,PORT=ROI2,ADDR=0,TIMEOUT=1,NDARRAY_PORT=$(PORT)")
dbLoadRecords("$(ADCORE_DB)/NDROI.template", "P=$(PREFIX),R=ROI2:,PORT=ROI2,ADDR=0,TIMEOUT=1")
NDROIConfigure("ROI3", "$(QSIZE)", 0, "$(PORT)", 0, 0, 0, 0, 0, "$(MAX_THREADS)")
dbLoadRecords("$(ADCORE_DB)/NDArrayBase.template", "P=$(PREFIX),R=ROI3:,PORT=ROI3,ADDR=0,TIMEOUT=1")
dbLoadRecords("$(ADCORE_DB)/NDPluginBase.template", "P=$(PREFIX),R=ROI3:,PORT=ROI3,ADDR=0,TIMEOUT=1,NDARRAY_PORT=$(PORT)")
dbLoadRecords("$(ADCORE_DB)/NDROI.template", "P=$(PREFIX),R=ROI3:,PORT=ROI3,ADDR=0,TIMEOUT=1")
NDROIConfigure("ROI4", "$(QSIZE)", 0, "$(PORT)", 0, 0, 0, 0, 0, "$(MAX_THREADS)")
dbLoadRecords("$(ADCORE_DB)/NDArrayBase.template", "P=$(PREFIX),R=ROI4:,PORT=ROI4,ADDR=0,TIMEOUT=1")
dbLoadRecords("$(ADCORE_DB)/NDPluginBase.template", "P=$(PREFIX),R=ROI4:,PORT=ROI4,ADDR=0,TIMEOUT=1,NDARRAY_PORT=$(PORT)")
dbLoadRecords("$(ADCORE_DB)/NDROI.template", "P=$(PREFIX),R=ROI4:,PORT=ROI4,ADDR=0,TIMEOUT=1")
NDStatsConfigure("STATS2", "$(QSIZE)", 0, "ROI1", 0, 0, 0, 0, 0, "$(MAX_THREADS)")
dbLoadRecords("$(ADCORE_DB)/NDArrayBase.template", "P=$(PREFIX),R=Stats2:,PORT=STATS2,ADDR=0,TIMEOUT=1")
dbLoadRecords("$(ADCORE_DB)/NDPluginBase.template", "P=$(PREFIX),R=Stats2:,PORT=STATS2,ADDR=0,TIMEOUT=1,NDARRAY_PORT=ROI1")
NDTimeSeriesConfigure("STATS2_TS", "$(QSIZE)", 0, "STATS2", 1, 23, 0, 0, 0, 0)
dbLoadRecords("$(ADCORE_DB)/NDArrayBase.template", "P=$(PREFIX),R=Stats2:TS:,PORT=STATS2_TS,ADDR=0,TIMEOUT=1")
dbLoadRecords("$(ADCORE_DB)/NDPluginBase.template", "P=$(PREFIX),R=Stats2:TS:,PORT=STATS2_TS,ADDR=0,TIMEOUT=1,NDARRAY_PORT=STATS2,NDARRAY_ADDR=1")
dbLoadRecords("$(ADCORE_DB)/NDStats.template", "P=$(PREFIX),R=Stats2:,PORT=STATS2,ADDR=0,TIMEOUT=1,NDARRAY_PORT=ROI1,HIST_SIZE=256,XSIZE=$(XSIZE),YSIZE=$(YSIZE),NCHANS=$(NCHANS)")
NDStatsConfigure("STATS3", "$(QSIZE)", 0, "ROI2", 0, 0, 0, 0, 0, "$(MAX_THREADS)")
dbLoadRecords("$(ADCORE_DB)/NDArrayBase.template", "P=$(PREFIX),R=Stats3:,PORT=STATS3,ADDR=0,TIMEOUT=1")
dbLoadRecords("$(ADCORE_DB)/NDPluginBase.template", "P=$(PREFIX),R=Stats3:,PORT=STATS3,ADDR=0,TIMEOUT=1,NDARRAY_PORT=ROI2")
NDTimeSeriesConfigure("STATS3_TS", "$(QSIZE)", 0, "STATS3", 1, 23, 0, 0, 0, 0)
dbLoadRecords("$(ADCORE_DB)/NDArrayBase.template", "P=$(PREFIX),R=Stats3:TS:,PORT=STATS3_TS,ADDR=0,TIMEOUT=1")
dbLoadRecords("$(ADCORE_DB)/NDPluginBase.template", "P=$(PREFIX),R=Stats3:TS:,PORT=STATS3_TS,ADDR=0,TIMEOUT=1,NDARRAY_PORT=STATS3,NDARRAY_ADDR=1")
dbLoadRecords("$(ADCORE_DB)/NDStats.template", "P=$(PREFIX),R=Stats3:,PORT=STATS3,ADDR=0,TIMEOUT=1,NDARRAY_PORT=ROI2,HIST_SIZE=256,XSIZE=$(XSIZE),YSIZE=$(YSIZE),NCHANS=$(NCHANS)")
NDStatsConfigure("STATS4", "$(QSIZE)", 0, "ROI3", 0, 0, 0, 0, 0, "$(MAX_THREADS)")
dbLoadRecords("$(ADCORE_DB)/NDArrayBase.template", "P=$(PREFIX),R=Stats4:,PORT=STATS4,ADDR=0,TIMEOUT=1")
dbLoadRecords("$(ADCORE_DB)/NDPluginBase.template", "P=$(PREFIX),R=Stats4:,PORT=STATS4,ADDR=0,TIMEOUT=1,NDARRAY_PORT=ROI3")
NDTimeSeriesConfigure("STATS4_TS", "$(QSIZE)", 0, "STATS4", 1, 23, 0, 0, 0, 0)
dbLoadRecords("$(ADCORE_DB)/NDArrayBase.template", "P=$(PREFIX),R=Stats4:TS:,PORT=STATS4_TS,ADDR=0,TIMEOUT=1")
dbLoadRecords("$(ADCORE_DB)/NDPluginBase.template", "P=$(PREFIX),R=Stats4:TS:,PORT=STATS4_TS,ADDR=0,TIMEOUT=1,NDARRAY_PORT=STATS4,NDARRAY_ADDR=1")
dbLoadRecords("$(ADCORE_DB)/NDStats.template", "P=$(PREFIX),R=Stats4:,PORT=STATS4,ADDR=0,TIMEOUT=1,NDARRAY_PORT=ROI3,HIST_SIZE=256,XSIZE=$(XSIZE),YSIZE=$(YSIZE),NCHANS=$(NCHANS)")
NDStatsConfigure("STATS5", "$(QSIZE)", 0, "ROI4", 0, 0, 0, 0, 0, "$(MAX_THREADS)")
dbLoadRecords("$(ADCORE_DB)/NDArrayBase.template", "P=$(PREFIX),R=Stats5:,PORT=STATS5,ADDR=0,TIMEOUT=1")
dbLoadRecords("$(ADCORE_DB)/NDPluginBase.template", "P=$(PREFIX),R=Stats5:,PORT=STATS5,ADDR=0,TIMEOUT=1,NDARRAY_PORT=ROI4")
NDTimeSeriesConfigure("STATS5_TS", "$(QSIZE)", 0, "STATS5", 1, 23, 0, 0, 0, 0)
dbLoadRecords("$(ADCORE_DB)/NDArrayBase.template", "P=$(PREFIX),R=Stats5:TS:,PORT=STATS5_TS,ADDR=0,TIMEOUT=1")
dbLoadRecords("$(ADCORE_DB)/NDPluginBase.template", "P=$(PREFIX),R=Stats5:TS:,PORT=STATS5_TS,ADDR=0,TIMEOUT=1,NDARRAY_PORT=STATS5,NDARRAY_ADDR=1")
dbLoadRecords("$(ADCORE_DB)/NDStats.template", "P=$(PREFIX),R=Stats5:,PORT=STATS5,ADDR=0,TIMEOUT=1,NDARRAY_PORT=ROI4,HIST_SIZE=256,XSIZE=$(XSIZE),YSIZE=$(YSIZE),NCHANS=$(NCHANS)")

# Background and flat-field processing, with the TIFF reader of its saved frames.
NDProcessConfigure("PROC1", "$(QSIZE)", 0, "$(PORT)", 0, 0, 0)
dbLoadRecords("$(ADCORE_DB)/NDArrayBase.template", "P=$(PREFIX),R=Proc1:,PORT=PROC1,ADDR=0,TIMEOUT=1")
dbLoadRecords("$(ADCORE_DB)/NDPluginBase.template", "P=$(PREFIX),R=Proc1:,PORT=PROC1,ADDR=0,TIMEOUT=1,NDARRAY_PORT=$(PORT)")
dbLoadRecords("$(ADCORE_DB)/NDProcess.template", "P=$(PREFIX),R=Proc1:,PORT=PROC1,ADDR=0,TIMEOUT=1")
NDFileTIFFConfigure("PROC1TIFF", "$(QSIZE)", 0, "$(PORT)", 0)
dbLoadRecords("$(ADCORE_DB)/NDArrayBase.template", "P=$(PREFIX),R=Proc1:TIFF:,PORT=PROC1TIFF,ADDR=0,TIMEOUT=1,NDARRAY_PORT=$(PORT)")
dbLoadRecords("$(ADCORE_DB)/NDPluginBase.template", "P=$(PREFIX),R=Proc1:TIFF:,PORT=PROC1TIFF,ADDR=0,TIMEOUT=1,NDARRAY_PORT=$(PORT)")
dbLoadRecords("$(ADCORE_DB)/NDFileTIFF.template", "P=$(PREFIX),R=Proc1:TIFF:,PORT=PROC1TIFF,ADDR=0,TIMEOUT=1,NDARRAY_PORT=$(PORT)")

# Rotations and mirrors.
NDTransformConfigure("TRANS1", "$(QSIZE)", 0, "$(PORT)", 0, 0, 0, 0, 0, "$(MAX_THREADS)")
dbLoadRecords("$(ADCORE_DB)/NDArrayBase.template", "P=$(PREFIX),R=Trans1:,PORT=TRANS1,ADDR=0,TIMEOUT=1")
dbLoadRecords("$(ADCORE_DB)/NDPluginBase.template", "P=$(PREFIX),R=Trans1:,PORT=TRANS1,ADDR=0,TIMEOUT=1,NDARRAY_PORT=$(PORT)")
dbLoadRecords("$(ADCORE_DB)/NDTransform.template", "P=$(PREFIX),R=Trans1:,PORT=TRANS1,ADDR=0,TIMEOUT=1")

# Eight overlays: the four regions' boxes, two cursors and two boxes.
NDOverlayConfigure("OVER1", "$(QSIZE)", 0, "$(PORT)", 0, 8, 0, 0, 0, 0, "$(MAX_THREADS)")
dbLoadRecords("$(ADCORE_DB)/NDArrayBase.template", "P=$(PREFIX),R=Over1:,PORT=OVER1,ADDR=0,TIMEOUT=1")
dbLoadRecords("$(ADCORE_DB)/NDPluginBase.template", "P=$(PREFIX),R=Over1:,PORT=OVER1,ADDR=0,TIMEOUT=1,NDARRAY_PORT=$(PORT)")
dbLoadRecords("$(ADCORE_DB)/NDOverlay.template", "P=$(PREFIX),R=Over1:,PORT=OVER1,ADDR=0,TIMEOUT=1")
dbLoadRecords("$(ADCORE_DB)/NDOverlayN.template", "P=$(PREFIX),R=Over1:1:,NAME=ROI1,SHAPE=1,O=Over1:,PORT=OVER1,ADDR=0,TIMEOUT=1")
dbLoadRecords("$(ADCORE_DB)/NDOverlayN.template", "P=$(PREFIX),R=Over1:2:,NAME=ROI2,SHAPE=1,O=Over1:,PORT=OVER1,ADDR=1,TIMEOUT=1")
dbLoadRecords("$(ADCORE_DB)/NDOverlayN.template", "P=$(PREFIX),R=Over1:3:,NAME=ROI3,SHAPE=1,O=Over1:,PORT=OVER1,ADDR=2,TIMEOUT=1")
dbLoadRecords("$(ADCORE_DB)/NDOverlayN.template", "P=$(PREFIX),R=Over1:4:,NAME=ROI4,SHAPE=1,O=Over1:,PORT=OVER1,ADDR=3,TIMEOUT=1")
dbLoadRecords("$(ADCORE_DB)/NDOverlayN.template", "P=$(PREFIX),R=Over1:5:,NAME=Cursor1,SHAPE=1,O=Over1:,PORT=OVER1,ADDR=4,TIMEOUT=1")
dbLoadRecords("$(ADCORE_DB)/NDOverlayN.template", "P=$(PREFIX),R=Over1:6:,NAME=Cursor2,SHAPE=1,O=Over1:,PORT=OVER1,ADDR=5,TIMEOUT=1")
dbLoadRecords("$(ADCORE_DB)/NDOverlayN.template", "P=$(PREFIX),R=Over1:7:,NAME=Box1,SHAPE=1,O=Over1:,PORT=OVER1,ADDR=6,TIMEOUT=1")
dbLoadRecords("$(ADCORE_DB)/NDOverlayN.template", "P=$(PREFIX),R=Over1:8:,NAME=Box2,SHAPE=1,O=Over1:,PORT=OVER1,ADDR=7,TIMEOUT=1")

# Colour conversions.
NDColorConvertConfigure("CC1", "$(QSIZE)", 0, "$(PORT)", 0, 0, 0, 0, 0, "$(MAX_THREADS)")
dbLoadRecords("$(ADCORE_DB)/NDArrayBase.template", "P=$(PREFIX),R=CC1:,PORT=CC1,ADDR=0,TIMEOUT=1")
dbLoadRecords("$(ADCORE_DB)/NDPluginBase.template", "P=$(PREFIX),R=CC1:,PORT=CC1,ADDR=0,TIMEOUT=1,NDARRAY_PORT=$(PORT)")
dbLoadRecords("$(ADCORE_DB)/NDColorConvert.template", "P=$(PREFIX),R=CC1:,PORT=CC1,ADDR=0,TIMEOUT=1")
NDColorConvertConfigure("CC2", "$(QSIZE)", 0, "$(PORT)", 0, 0, 0, 0, 0, "$(MAX_THREADS)")
dbLoadRecords("$(ADCORE_DB)/NDArrayBase.template", "P=$(PREFIX),R=CC2:,PORT=CC2,ADDR=0,TIMEOUT=1")
dbLoadRecords("$(ADCORE_DB)/NDPluginBase.template", "P=$(PREFIX),R=CC2:,PORT=CC2,ADDR=0,TIMEOUT=1,NDARRAY_PORT=$(PORT)")
dbLoadRecords("$(ADCORE_DB)/NDColorConvert.template", "P=$(PREFIX),R=CC2:,PORT=CC2,ADDR=0,TIMEOUT=1")

# The frames before and after a trigger.
NDCircularBuffConfigure("CB1", "$(QSIZE)", 0, "$(PORT)", 0, "$(CBUFFS)", 0)
dbLoadRecords("$(ADCORE_DB)/NDArrayBase.template", "P=$(PREFIX),R=CB1:,PORT=CB1,ADDR=0,TIMEOUT=1")
dbLoadRecords("$(ADCORE_DB)/NDPluginBase.template", "P=$(PREFIX),R=CB1:,PORT=CB1,ADDR=0,TIMEOUT=1,NDARRAY_PORT=$(PORT)")
dbLoadRecords("$(ADCORE_DB)/NDCircularBuff.template", "P=$(PREFIX),R=CB1:,PORT=CB1,ADDR=0,TIMEOUT=1")

# Eight attributes of the arrays as records.
NDAttrConfigure("ATTR1", "$(QSIZE)", 0, "$(PORT)", 0, 8, 0, 0, 0, 0)
dbLoadRecords("$(ADCORE_DB)/NDArrayBase.template", "P=$(PREFIX),R=Attr1:,PORT=ATTR1,ADDR=0,TIMEOUT=1")
dbLoadRecords("$(ADCORE_DB)/NDPluginBase.template", "P=$(PREFIX),R=Attr1:,PORT=ATTR1,ADDR=0,TIMEOUT=1,NDARRAY_PORT=$(PORT)")
dbLoadRecords("$(ADCORE_DB)/NDAttribute.template", "P=$(PREFIX),R=Attr1:,PORT=ATTR1,ADDR=0,TIMEOUT=1")
dbLoadRecords("$(ADCORE_DB)/NDAttributeN.template", "P=$(PREFIX),R=Attr1:1:,PORT=ATTR1,ADDR=0,TIMEOUT=1")
dbLoadRecords("$(ADCORE_DB)/NDAttributeN.template", "P=$(PREFIX),R=Attr1:2:,PORT=ATTR1,ADDR=1,TIMEOUT=1")
dbLoadRecords("$(ADCORE_DB)/NDAttributeN.template", "P=$(PREFIX),R=Attr1:3:,PORT=ATTR1,ADDR=2,TIMEOUT=1")
dbLoadRecords("$(ADCORE_DB)/NDAttributeN.template", "P=$(PREFIX),R=Attr1:4:,PORT=ATTR1,ADDR=3,TIMEOUT=1")
dbLoadRecords("$(ADCORE_DB)/NDAttributeN.template", "P=$(PREFIX),R=Attr1:5:,PORT=ATTR1,ADDR=4,TIMEOUT=1")
dbLoadRecords("$(ADCORE_DB)/NDAttributeN.template", "P=$(PREFIX),R=Attr1:6:,PORT=ATTR1,ADDR=5,TIMEOUT=1")
dbLoadRecords("$(ADCORE_DB)/NDAttributeN.template", "P=$(PREFIX),R=Attr1:7:,PORT=ATTR1,ADDR=6,TIMEOUT=1")
dbLoadRecords("$(ADCORE_DB)/NDAttributeN.template", "P=$(PREFIX),R=Attr1:8:,PORT=ATTR1,ADDR=7,TIMEOUT=1")

# Compression (and decompression) on the plugins' threads, before the file writers.
NDCodecConfigure("CODEC1", "$(QSIZE)", 0, "$(PORT)", 0, 0, 0, 0, 0, "$(MAX_THREADS)")
dbLoadRecords("$(ADCORE_DB)/NDArrayBase.template", "P=$(PREFIX),R=Codec1:,PORT=CODEC1,ADDR=0,TIMEOUT=1")
dbLoadRecords("$(ADCORE_DB)/NDPluginBase.template", "P=$(PREFIX),R=Codec1:,PORT=CODEC1,ADDR=0,TIMEOUT=1,NDARRAY_PORT=$(PORT)")
dbLoadRecords("$(ADCORE_DB)/NDCodec.template", "P=$(PREFIX),R=Codec1:,PORT=CODEC1,ADDR=0,TIMEOUT=1")
NDCodecConfigure("CODEC2", "$(QSIZE)", 0, "$(PORT)", 0, 0, 0, 0, 0, "$(MAX_THREADS)")
dbLoadRecords("$(ADCORE_DB)/NDArrayBase.template", "P=$(PREFIX),R=Codec2:,PORT=CODEC2,ADDR=0,TIMEOUT=1")
dbLoadRecords("$(ADCORE_DB)/NDPluginBase.template", "P=$(PREFIX),R=Codec2:,PORT=CODEC2,ADDR=0,TIMEOUT=1,NDARRAY_PORT=$(PORT)")
dbLoadRecords("$(ADCORE_DB)/NDCodec.template", "P=$(PREFIX),R=Codec2:,PORT=CODEC2,ADDR=0,TIMEOUT=1")
