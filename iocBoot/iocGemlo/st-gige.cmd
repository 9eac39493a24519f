# gemloCamera IOC on a GigE Vision camera, named by the environment variable GEMLO_CAMERA
# (as "arv-tool-0.8" lists it, e.g. "Basler-21234567" or "Aravis-Fake-GV01"):
#     cd iocBoot/iocGemlo && GEMLO_CAMERA=Basler-21234567 ../../build/GemloApp/src/gemloApp st-gige.cmd
# Paths start at TOP, "../.." from here unless TOP is set in the environment.
# The feature records come from GEMLO_FEATURES; the default is the example for Aravis's
# simulated cameras, whose features a real camera may lack (their records then stay unusable,
# with one message each).
epicsEnvSet("TOP", "$(TOP=../..)")
epicsEnvSet("PREFIX", "13GEM1:")
epicsEnvSet("PORT", "CAM1")
# Channel Access keeps the platform's defaults: every interface, port 5064, beacons to each
# interface's broadcast address. Set EPICS_CAS_INTF_ADDR_LIST and friends here to narrow it.

# Shows the camera name, or says that GEMLO_CAMERA is not set; the camera to look for then names
# the problem, so no other camera is opened by mistake.
epicsEnvShow("GEMLO_CAMERA")
gemloCameraConfig("$(PORT)", "$(GEMLO_CAMERA=GEMLO_CAMERA-is-not-set)", 0, 0, 0, 0)

# Templates include others (ADBase.template includes NDArrayBase.template), found on the
# database search path.
epicsEnvSet("EPICS_DB_INCLUDE_PATH", "$(TOP)/framework/ADCore/Db:$(TOP)/GemloApp/Db")
# The detector: ADBase's records and the driver's own.
dbLoadRecords("$(TOP)/GemloApp/Db/gemloDetector.template", "P=$(PREFIX),R=cam1:,PORT=$(PORT)")
dbLoadRecords("$(TOP)/GemloApp/Db/gemloCamera.template", "P=$(PREFIX),R=cam1:,PORT=$(PORT)")
dbLoadRecords("$(GEMLO_FEATURES=$(TOP)/GemloApp/Db/gemloFeatures.template)", "P=$(PREFIX),R=cam1:,PORT=$(PORT)")
# The camera's trigger features (TriggerSelector, GCTriggerMode, TriggerSource, TriggerSoftware,
# ...); ADBase's TriggerMode (Internal/External) is mapped onto them by the driver.
dbLoadRecords("$(TOP)/GemloApp/Db/gemloTrigger.template", "P=$(PREFIX),R=cam1:,PORT=$(PORT)")
# For a camera with "TriggerDelay" (the simulators have none):
#dbLoadRecords("$(TOP)/GemloApp/Db/gemloTriggerDelay.template", "P=$(PREFIX),R=cam1:,PORT=$(PORT)")

iocInit
