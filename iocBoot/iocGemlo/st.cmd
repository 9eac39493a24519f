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
# Trigger records (TriggerMode, TriggerSource, TriggerSoftware, ...).
dbLoadRecords("$(TOP)/GemloApp/Db/gemloTrigger.template", "P=$(PREFIX),R=cam1:,PORT=$(PORT)")

iocInit
