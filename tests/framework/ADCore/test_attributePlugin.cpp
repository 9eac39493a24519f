// NDPluginAttribute: the value and running sum of the attribute each address watches, the
// array's own fields by name, what leaves a slot alone, the reset, and the values on address 1.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "NDPluginAttribute.h"
#include "dbAccess.h"
#include "epicsExport.h"
#include "epicsStdio.h"
#include "iocsh.h"
#include "pluginTestSupport.h"

using namespace plugintest;

namespace {

// Opens a new Float64 client on port ATTR for each read. A failed connection and a failed read
// both come back as -999, a value that no expectation here uses, so a failure cannot pass for the
// 0 of a slot that was left alone.
double readAt(const char *drvInfo, int addr)
{
    asynFloat64Client c("ATTR", addr, drvInfo);
    double v = -999;
    if (c.connectStatus() != asynSuccess || c.read(&v) != asynSuccess) return -999;
    return v;
}

// Chooses the attribute that the slot at this address watches, by writing its name through the
// octet interface. The status of the write is returned, so that a test can stop at once when a
// name is refused.
asynStatus nameAt(int addr, const char *name)
{
    asynOctetClient c("ATTR", addr, "ATTR_ATTRNAME");
    return c.write(name);
}

TEST(AttributePlugin, ValuesSumsAndTheArrayOnAddressOne)
{
    // Declared ahead of the plugin, so it is destroyed after it: the plugin takes its arrays from
    // this port by name.
    TestSource src("ASRC");
    // The 4 gives the plugin four slots, at addresses 0 to 3. Blocking callbacks (the 1 after the
    // queue size) process an array inside the source's doCallbacksGenericPointer, which is why the
    // reads further down need no wait.
    std::unique_ptr<NDPluginAttribute> plugin(
        new NDPluginAttribute("ATTR", 10, 1, "ASRC", 0, 4, 0, 0, 0, 0));
    plugin->start();
    ASSERT_EQ(writeInt("ATTR", "ENABLE_CALLBACKS", 1), asynSuccess);
    ASSERT_EQ(nameAt(0, "NDArrayUniqueId"), asynSuccess);
    ASSERT_EQ(nameAt(1, "Gain"), asynSuccess);
    ASSERT_EQ(nameAt(2, "Missing"), asynSuccess);
    ASSERT_EQ(nameAt(3, "Label"), asynSuccess);

    // What goes out on address 1, and that no image goes out on address 0.
    int reason = -1;
    ASSERT_EQ(plugin->findParam(NDArrayDataString, &reason), asynSuccess);
    std::mutex m;
    std::vector<std::vector<double>> series;
    std::vector<int> ids;
    int images = 0;
    // Listens on address 1 alone. The values are copied into a vector of their own because the
    // array may be reused once it is released, while the series is compared at the end of the
    // test. The mutex guards series and ids against a callback on another thread.
    int c1 = plugin->addGenericPointerListener(reason, 1, [&](void *p) {
        NDArray *a = static_cast<NDArray *>(p);
        std::lock_guard<std::mutex> g(m);
        const double *v = static_cast<const double *>(a->pData);
        series.emplace_back(v, v + a->dims[0].size);
        ids.push_back(a->uniqueId);
        EXPECT_EQ(a->dataType, NDFloat64);
        EXPECT_EQ(a->ndims, 1);
    });
    int c0 = plugin->addGenericPointerListener(reason, 0, [&](void *) { ++images; });

    epicsInt32 gain = 3;
    // Only array 6 carries Gain. Slot 0 therefore ends at value 6 with sum 5 + 6 = 11, while slot
    // 1 has value 3 and sum 3, one array's worth.
    for (int id : {5, 6}) {
        NDArray *a = src.make(id);
        a->timeStamp = 100.0 + id;
        if (id == 6) a->pAttributeList->add("Gain", "", NDAttrInt32, &gain);
        a->pAttributeList->add("Label", "", NDAttrString, "text");
        src.doCallbacksGenericPointer(a, src.NDArrayData, 0);
        a->release();
    }
    EXPECT_EQ(readAt("ATTR_VAL", 0), 6);
    EXPECT_EQ(readAt("ATTR_VAL_SUM", 0), 11);
    EXPECT_EQ(readAt("ATTR_VAL", 1), 3.0) << "an Int32 attribute as a double";
    EXPECT_EQ(readAt("ATTR_VAL_SUM", 1), 3.0) << "the first array lacked it: its slot was left";
    EXPECT_EQ(readAt("ATTR_VAL", 2), 0) << "a missing attribute leaves the value";
    EXPECT_EQ(readAt("ATTR_VAL", 3), 0) << "a string is not a value";

    // The time stamp and the EPICS seconds by their names.
    ASSERT_EQ(nameAt(2, "NDArrayTimeStamp"), asynSuccess);
    // This array has neither Gain nor Label. Slot 1 has to keep its 3, and slot 2, now renamed,
    // takes the time stamp, which gives the row {7, 3, 123.5, 0} checked at the end.
    NDArray *a = src.make(7);
    a->timeStamp = 123.5;
    src.doCallbacksGenericPointer(a, src.NDArrayData, 0);
    a->release();
    EXPECT_EQ(readAt("ATTR_VAL", 2), 123.5);
    EXPECT_EQ(readAt("ATTR_VAL", 1), 3.0) << "kept while Gain is missing";

    ASSERT_EQ(writeInt("ATTR", "ATTR_RESET", 1), asynSuccess);
    // Slots 0 to 2 held nonzero values before the reset, so reading 0 there shows that both the
    // value and the sum were cleared.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(readAt("ATTR_VAL", i), 0);
        EXPECT_EQ(readAt("ATTR_VAL_SUM", i), 0);
    }

    // The callbacks refer to locals that are declared after the plugin and so are destroyed before
    // it. They are removed while those locals still exist.
    plugin->removeGenericPointerListener(c1);
    plugin->removeGenericPointerListener(c0);
    std::lock_guard<std::mutex> g(m);
    EXPECT_EQ(images, 0);
    // One series for each of the three arrays: the reset in between sent none of its own.
    ASSERT_EQ(series.size(), 3u);
    EXPECT_EQ(ids, (std::vector<int>{5, 6, 7}));
    // A row holds the value of each slot in address order. For array 6 that is its id, Gain, the
    // missing attribute and the string, the last two still at 0.
    EXPECT_EQ(series[1], (std::vector<double>{6, 3, 0, 0}));
    EXPECT_EQ(series[2], (std::vector<double>{7, 3, 123.5, 0}));
    EXPECT_EQ(readString("ATTR", "PLUGIN_TYPE"), "NDPluginAttribute");
}

TEST(AttributePlugin, TakesCompressedArrays)
{
    TestSource src("ASRC2");
    std::unique_ptr<NDPluginAttribute> plugin(
        new NDPluginAttribute("ATTR", 10, 1, "ASRC2", 0, 1, 0, 0, 0, 0));
    plugin->start();
    ASSERT_EQ(writeInt("ATTR", "ENABLE_CALLBACKS", 1), asynSuccess);
    ASSERT_EQ(nameAt(0, "NDArrayUniqueId"), asynSuccess);
    // The codec name and size only mark the array as compressed; its data is not really lz4. That
    // is enough, as the plugin needs the array's fields and not its pixels. A plugin that did not
    // accept compressed arrays would count this one as dropped.
    NDArray *a = src.make(9);
    a->codec.name = "lz4";
    a->compressedSize = 5;
    src.doCallbacksGenericPointer(a, src.NDArrayData, 0);
    a->release();
    EXPECT_EQ(readAt("ATTR_VAL", 0), 9);
    EXPECT_EQ(readInt("ATTR", "DROPPED_ARRAYS"), 0);
}

} // namespace

namespace {

/* The shell commands make each plugin with the platform's arguments, and refuse a port name
   that is taken. */
TEST(PluginCommands, ConfigureEachPluginFromTheShell)
{
    // iocshCmd finds commands by name, so the registrars have to run before the first one is
    // issued.
    registrarCallAll();
    TestSource src("SHSRC", 2);
    std::string console;
    // The hook is a plain function pointer and its lambda can capture nothing, so the string to
    // append to travels as the user argument.
    epicsStdoutSetHook([](void *u, const char *t) { *static_cast<std::string *>(u) += t; }, &console);
    EXPECT_EQ(iocshCmd("NDCircularBuffConfigure(\"CB9\", 7, 0, \"SHSRC\", 1, 30, 0)"), 0);
    EXPECT_EQ(iocshCmd("NDCodecConfigure(\"CODEC9\", 8, 0, \"SHSRC\", 0, 0, 0, 0, 0, 3)"), 0);
    EXPECT_EQ(iocshCmd("NDAttrConfigure(\"ATTR9\", 9, 0, \"SHSRC\", 0, 8, 0, 0, 0, 0)"), 0);
    // Follows address 1 of ATTR9, where that plugin sends its value arrays, with 8 signals for its
    // 8 attributes.
    EXPECT_EQ(iocshCmd("NDTimeSeriesConfigure(\"ATTR9_TS\", 9, 0, \"ATTR9\", 1, 8, 0, 0, 0, 0)"), 0);
    EXPECT_EQ(iocshCmd("NDFileJPEGConfigure(\"JPEG9\", 10, 0, \"SHSRC\", 0)"), 0);
    // The same port name a second time. The refusal is looked for in the printed text, and the
    // command's return value is not checked.
    iocshCmd("NDCodecConfigure(\"CODEC9\", 8, 0, \"SHSRC\", 0, 0, 0, 0, 0, 3)");
    epicsStdoutSetHook(nullptr, nullptr);
    EXPECT_NE(console.find("port CODEC9 already exists"), std::string::npos) << console;

    // The expected queue size and source address repeat the arguments given above, for example 7
    // and 1 for CB9.
    const struct {
        const char *port, *type;
        int queue, addr;
    } made[] = {{"CB9", "NDPluginCircularBuff", 7, 1},
                {"CODEC9", "NDPluginCodec", 8, 0},
                {"ATTR9", "NDPluginAttribute", 9, 0},
                {"JPEG9", "NDFileJPEG", 10, 0}};
    for (const auto &m : made) {
        EXPECT_EQ(readString(m.port, "PLUGIN_TYPE"), m.type);
        EXPECT_EQ(readString(m.port, "NDARRAY_PORT"), "SHSRC");
        EXPECT_EQ(readInt(m.port, "NDARRAY_ADDR"), m.addr);
        EXPECT_EQ(readInt(m.port, "QUEUE_SIZE"), m.queue);
    }
    // The 3 was the last argument of the codec's command. The JPEG quality and the pre-trigger
    // count were not among the arguments, so those two are the plugins' initial values.
    EXPECT_EQ(readInt("CODEC9", "MAX_THREADS"), 3);
    EXPECT_EQ(readInt("JPEG9", "JPEG_QUALITY"), 50);
    EXPECT_EQ(readInt("CB9", "CIRC_BUFF_PRE_TRIGGER"), 100);
    // maxBuffers 30 bounds the pre-trigger count.
    EXPECT_EQ(writeInt("CB9", "CIRC_BUFF_PRE_TRIGGER", 29), asynSuccess);
    // Address 7 is the last of the 8 that ATTR9 was given, since addresses count from 0.
    asynOctetClient name("ATTR9", 7, "ATTR_ATTRNAME");
    EXPECT_EQ(name.write("Gain"), asynSuccess) << "one address per attribute";

    // Their templates load, every record's link resolved.
    const std::string db = GEMLO_ADCORE_DB;
    // Record names count attributes from 1 but ADDR counts from 0, so Attr1:8: goes with ADDR=7.
    const struct {
        const char *file, *macros;
    } loads[] = {
        {"NDArrayBase", "P=T:,R=CB1:,PORT=CB9"},
        {"NDPluginBase", "P=T:,R=CB1:,PORT=CB9,NDARRAY_PORT=SHSRC"},
        {"NDCircularBuff", "P=T:,R=CB1:,PORT=CB9,PRECOUNT=10"},
        {"NDArrayBase", "P=T:,R=Codec1:,PORT=CODEC9"},
        {"NDPluginBase", "P=T:,R=Codec1:,PORT=CODEC9,NDARRAY_PORT=SHSRC"},
        {"NDCodec", "P=T:,R=Codec1:,PORT=CODEC9"},
        {"NDArrayBase", "P=T:,R=Attr1:,PORT=ATTR9"},
        {"NDPluginBase", "P=T:,R=Attr1:,PORT=ATTR9,NDARRAY_PORT=SHSRC"},
        {"NDAttribute", "P=T:,R=Attr1:,PORT=ATTR9"},
        {"NDAttributeN", "P=T:,R=Attr1:1:,PORT=ATTR9,ADDR=0"},
        {"NDAttributeN", "P=T:,R=Attr1:8:,PORT=ATTR9,ADDR=7"},
        {"NDArrayBase", "P=T:,R=JPEG1:,PORT=JPEG9"},
        {"NDPluginBase", "P=T:,R=JPEG1:,PORT=JPEG9,NDARRAY_PORT=SHSRC"},
        {"NDFileJPEG", "P=T:,R=JPEG1:,PORT=JPEG9"},
    };
    // Emptied so that a failed load shows the output of the loads and not that of the earlier
    // commands.
    console.clear();
    epicsStdoutSetHook([](void *u, const char *t) { *static_cast<std::string *>(u) += t; }, &console);
    for (const auto &l : loads)
        EXPECT_EQ(dbLoadRecords((db + "/" + l.file + ".template").c_str(), l.macros), 0)
            << l.file << " " << l.macros << ": " << console;
    epicsStdoutSetHook(nullptr, nullptr);
    // The records start, and read their ports, at iocInit.
    ASSERT_EQ(iocshCmd("iocInit"), 0);
    dbCallbackFlush(); // the read-back records process the PINI writes' callbacks
    char value[64] = "";
    EXPECT_EQ(dbGetValueString("T:CB1:PreCount_RBV", value, sizeof value), 0);
    EXPECT_STREQ(value, "10") << "the template's PRECOUNT, written by PINI at iocInit";
    EXPECT_EQ(dbGetValueString("T:JPEG1:JPEGQuality_RBV", value, sizeof value), 0);
    EXPECT_STREQ(value, "50");
    EXPECT_EQ(dbGetValueString("T:Codec1:NDAttributesStatus", value, sizeof value), 0);
    EXPECT_STREQ(value, "Attributes file OK");
    EXPECT_EQ(dbRecordUsable("T:Attr1:8:AttrName_RBV"), 1);
    EXPECT_EQ(dbRecordUsable("T:Attr1:8:TSArrayValue"), 1) << "the series of the attribute at address 7";
    EXPECT_EQ(dbRecordUsable("T:Codec1:CodecError"), 1);
}

} // namespace
