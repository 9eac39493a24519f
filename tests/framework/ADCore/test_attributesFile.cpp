// Attributes files on an array port: each kind of source and when its value is taken, the files
// that are refused (with the line and the reason, the attributes in use kept), attributes from
// records of the IOC, and attributes carried through a plugin onto its output.
#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "NDAttributesFile.h"
#include "asynNDArrayDriver.h"
#include "dbAccess.h"
#include "iocsh.h"
#include "epicsStdio.h"
#include "pluginTestSupport.h"
#include "ConsoleCapture.h"

using namespace plugintest;

namespace {

/* An array port with a few parameters of each type, on two addresses. */
class AttrPort : public asynNDArrayDriver {
public:
    // The port gets addresses 0 and 1. The second one lets an attribute's addr be told from the
    // default, and address 5 in the BadAddress case lies outside the range.
    explicit AttrPort(const char *name) : asynNDArrayDriver(name, 2, 0, 0, 0, 0, 0, 1, 0, 0)
    {
        createParam("GAIN", asynParamInt32, &gain);
        createParam("EXPOSURE", asynParamFloat64, &exposure);
        createParam("CAMERA_MODEL", asynParamOctet, &model);  // MODEL is every array port's own
        createParam("NEVER_SET", asynParamInt32, &neverSet);
        createParam("TEXT", asynParamInt8Array, &textArray);
        // GAIN differs by address, 3 on 0 and 7 on 1, so a value read from the wrong address
        // shows. NEVER_SET is created but given no value on purpose, for the attribute named
        // Fresh.
        setIntegerParam(0, gain, 3);
        setIntegerParam(1, gain, 7);
        setDoubleParam(exposure, 0.25);
        setStringParam(model, "Fake camera");
    }
    /* The attributes an array would get now. */
    void sample(NDAttributeList *list)
    {
        // The lock keeps parameters from changing while their values are gathered into the list.
        lock();
        getAttributes(list);
        unlock();
    }
    int arrayData() const { return NDArrayData; }
    int gain, exposure, model, neverSet, textArray;
};

// A file that exists as long as the object does, so the object has to outlive every load or reload
// of its path. The process id and a running number in the name keep test programs running side by
// side, and several files within one test, from sharing a path.
class TempFile {
public:
    explicit TempFile(const std::string &text, const char *suffix = ".xml")
    {
        path_ = (std::filesystem::temp_directory_path() /
                 ("gemloAttr" + std::to_string(getpid()) + "_" + std::to_string(counter()++) + suffix))
                    .string();
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file. A reader finds the whole text as soon as the constructor returns.
        std::ofstream(path_) << text;
    }
    ~TempFile() { std::remove(path_.c_str()); }
    const std::string &path() const { return path_; }

private:
    // The number is shared by all TempFile objects of the process and goes up by one with each
    // file, so a name is not repeated within a run.
    static int &counter()
    {
        static int n = 0;
        return n;
    }
    std::string path_;
};

// The outcome of one write. The error text is a copy, because the client that held it is gone when
// writeFile returns.
struct Written {
    asynStatus status;
    std::string error;
};

// Writes any octet parameter at address 0, not just the file name: the tests also pass
// ND_ATTRIBUTES_MACROS to set the macros. The value for the file parameter may be a path, the XML
// itself or an empty string. Without an asynUser the error text is empty.
Written writeFile(const char *port, const std::string &value, const char *drvInfo = "ND_ATTRIBUTES_FILE")
{
    asynOctetClient c(port, 0, drvInfo);
    asynStatus st = c.write(value);
    return {st, c.user() ? c.user()->errorMessage : ""};
}

// Gives NaN when the attribute is missing or cannot be read as a double. NaN equals nothing,
// itself included, so a comparison with the expected value fails and a waitFor condition stays
// false.
double number(NDAttributeList &list, const char *name)
{
    NDAttribute *a = list.find(name);
    double v = NAN;
    if (!a || a->getValue(NDAttrFloat64, &v) != 0) return NAN;
    return v;
}

std::string text(NDAttributeList &list, const char *name)
{
    NDAttribute *a = list.find(name);
    char buf[256] = "";
    if (!a || a->getValue(NDAttrString, buf, sizeof buf) != 0) return "<none>";
    return buf;
}

// Runs on over all tests in the process and is not reset between them, so a test can compare two
// samples but cannot expect a certain number.
int calls = 0;
// An attribute function whose value is the number of calls so far times its param. With param "10"
// the first call gives 10 and the second 20; a null or empty param counts as 1. The pointer kept
// in *pvt leads to the counter.
int countCalls(const char *param, void **pvt, NDAttribute *attr)
{
    // The state pointer is the function's own from one call to the next.
    if (!*pvt) *pvt = &calls;
    ++*static_cast<int *>(*pvt);
    epicsInt32 v = calls * (param && *param ? atoi(param) : 1);
    attr->setValue(NDAttrInt32, &v);
    return 0;
}

// The file that is good in all its parts, and the one that has to survive each bad case. HUTCH has
// no default, so it must be defined before this is loaded, while STEP falls back to 10. The tests
// expect 8 attributes, so adding or removing one here changes those counts too.
const char *goodFile = R"XML(<?xml version="1.0" standalone="no" ?>
<Attributes>
  <Attribute name="Gain" type="PARAM" source="GAIN" datatype="INT" description="Gain"/>
  <Attribute name="Gain1" type="PARAM" source="GAIN" addr="0x1" datatype="INT64"/>
  <Attribute name="Exposure" type="PARAM" source="EXPOSURE" datatype="DOUBLE"/>
  <Attribute name="Model" type="PARAM" source="CAMERA_MODEL" datatype="STRING"/>
  <Attribute name="Fresh" type="PARAM" source="NEVER_SET" datatype="INT"/>
  <Attribute name="NoType" type="PARAM" source="GAIN"/>
  <Attribute name="Hutch" type="CONST" source="$(HUTCH)" description="where" unknown="ignored"/>
  <Attribute name="Calls" type="FUNCTION" source="countCalls" param="$(STEP=10)"/>
</Attributes>
)XML";

// Each test gets a port of its own, built with the fixture object before SetUp runs. The function
// is registered in SetUp because goodFile names it, and a file that names an unknown function is
// refused.
class AttributesFile : public ::testing::Test {
protected:
    void SetUp() override { NDAttributeFunctionRegister("countCalls", countCalls); }
    AttrPort port{"ATTRPORT"};
};

TEST_F(AttributesFile, EverySourceGivesItsValueWhenSampled)
{
    TempFile f(goodFile);
    // The macros go first: with HUTCH undefined, the file would be refused with a macro error.
    ASSERT_EQ(writeFile("ATTRPORT", "HUTCH=B2", "ND_ATTRIBUTES_MACROS").status, asynSuccess);
    Written w = writeFile("ATTRPORT", f.path());
    ASSERT_EQ(w.status, asynSuccess) << w.error;
    EXPECT_EQ(readInt("ATTRPORT", "ND_ATTRIBUTES_STATUS"), NDAttributesFileOK);
    EXPECT_EQ(readString("ATTRPORT", "ND_ATTRIBUTES_MESSAGE"), "");

    NDAttributeList list;
    port.sample(&list);
    EXPECT_EQ(list.count(), 8);
    EXPECT_EQ(number(list, "Gain"), 3);
    EXPECT_EQ(list.find("Gain")->getDataType(), NDAttrInt32);
    EXPECT_STREQ(list.find("Gain")->getDescription(), "Gain");
    EXPECT_EQ(number(list, "Gain1"), 7) << "addr 0x1 is address 1";
    EXPECT_EQ(list.find("Gain1")->getDataType(), NDAttrInt64);
    EXPECT_EQ(number(list, "Exposure"), 0.25);
    EXPECT_EQ(text(list, "Model"), "Fake camera");
    EXPECT_EQ(number(list, "Fresh"), 0) << "a parameter never set gives 0";
    ASSERT_NE(list.find("NoType"), nullptr);
    EXPECT_EQ(list.find("NoType")->getDataType(), NDAttrUndefined)
        << "without datatype the attribute has no value";
    EXPECT_EQ(text(list, "Hutch"), "B2");
    EXPECT_EQ(list.find("Hutch")->getDataType(), NDAttrString);
    // What each came from, as file writers store it.
    const struct {
        const char *name, *info, *source;
    } sources[] = {{"Gain", "NDAttrSourceParam", "GAIN"},
                   {"Hutch", "NDAttrSourceConst", "B2"},
                   {"Calls", "NDAttrSourceFunct", "countCalls"}};
    for (const auto &s : sources) {
        EXPECT_STREQ(list.find(s.name)->getSourceInfo(), s.info) << s.name;
        EXPECT_STREQ(list.find(s.name)->getSource(), s.source) << s.name;
    }
    // The counter may already have moved in an earlier test, so what is checked is a multiple of
    // 10 here and a step of exactly 10 at the next sample.
    double firstCalls = number(list, "Calls");
    EXPECT_GT(firstCalls, 0);
    EXPECT_EQ(fmod(firstCalls, 10.0), 0.0) << "the param text reaches the function";

    // Values are those of the moment of sampling, not of loading.
    port.lock();
    // The file is not written again and no callParamCallbacks follows, so the new values can only
    // come from reading the parameters at the next sample.
    port.setIntegerParam(port.gain, 12);
    port.setDoubleParam(port.exposure, 1.5);
    port.setStringParam(port.model, "Other");
    port.unlock();
    NDAttributeList later;
    port.sample(&later);
    EXPECT_EQ(number(later, "Gain"), 12);
    EXPECT_EQ(number(later, "Exposure"), 1.5);
    EXPECT_EQ(text(later, "Model"), "Other");
    EXPECT_EQ(number(later, "Calls"), firstCalls + 10) << "the function is called at each sample";

    // The XML itself in place of a file name; an empty name leaves no attributes.
    ASSERT_EQ(writeFile("ATTRPORT", "<Attributes><Attribute name=\"Only\" type=\"CONST\" source=\"x\"/></Attributes>").status,
              asynSuccess);
    // The new definition replaces the old set instead of adding to it: 1 attribute, not 9.
    NDAttributeList inl;
    port.sample(&inl);
    EXPECT_EQ(inl.count(), 1);
    EXPECT_EQ(text(inl, "Only"), "x");
    ASSERT_EQ(writeFile("ATTRPORT", "").status, asynSuccess);
    NDAttributeList none;
    port.sample(&none);
    EXPECT_EQ(none.count(), 0);
}

struct BadCase;
// GoogleTest prints a case through this operator when it reports it. Without it the struct would
// be shown as raw bytes.
std::ostream &operator<<(std::ostream &os, const BadCase &c);

// One input that must be refused, with the status and the part of the message it must produce.
struct BadCase {
    // Also becomes the end of the test's name, so it has to be unique and made of letters and
    // digits.
    const char *name;
    const char *xml;      // nullptr: a file that does not exist
    // "HUTCH=B2" means that the case is about the file. Any other text is itself what the test
    // writes, in place of a file.
    const char *macros;
    int status;
    const char *lineAndWhy; // in the message after the file's name
};

std::ostream &operator<<(std::ostream &os, const BadCase &c) { return os << c.name; }

const BadCase badCases[] = {
    {"MissingFile", nullptr, "HUTCH=B2", NDAttributesFileNotFound, "cannot read it"},
    {"NotXml", "<Attributes>\n  <Attribute name=\"A\" type=\"CONST\" source=\"1\"/>\n  <Attribute name=\"B\" source=1/>\n</Attributes>\n",
     "HUTCH=B2", NDAttributesFileSyntaxError, ":3: "},
    {"WrongRoot", "<Attribs>\n</Attribs>\n", "HUTCH=B2", NDAttributesFileSyntaxError, ":1: the root element is not <Attributes>"},
    {"UnknownType", "<Attributes>\n<Attribute name=\"A\" type=\"CONST\" source=\"1\"/>\n<Attribute name=\"B\" type=\"param\" source=\"GAIN\"/>\n</Attributes>\n",
     "HUTCH=B2", NDAttributesFileSyntaxError, ":3: attribute B: unknown type \"param\""},
    {"UnknownParam", "<Attributes>\n<Attribute name=\"A\" type=\"PARAM\" source=\"NO_SUCH\" datatype=\"INT\"/>\n</Attributes>\n",
     "HUTCH=B2", NDAttributesFileSyntaxError, ":2: attribute A: port ATTRPORT has no parameter \"NO_SUCH\""},
    {"BadAddress", "<Attributes>\n<Attribute name=\"A\" type=\"PARAM\" source=\"GAIN\" addr=\"5\" datatype=\"INT\"/>\n</Attributes>\n",
     "HUTCH=B2", NDAttributesFileSyntaxError, ":2: attribute A: address 5"},
    {"UnknownDatatype", "<Attributes>\n<Attribute name=\"A\" type=\"PARAM\" source=\"GAIN\" datatype=\"int\"/>\n</Attributes>\n",
     "HUTCH=B2", NDAttributesFileSyntaxError, ":2: attribute A: unknown datatype \"int\""},
    {"NoName", "<Attributes>\n\n<Attribute type=\"CONST\" source=\"1\"/>\n</Attributes>\n", "HUTCH=B2",
     NDAttributesFileSyntaxError, ":3: an Attribute without a name"},
    {"NoSource", "<Attributes>\n<Attribute name=\"A\" type=\"CONST\"/>\n</Attributes>\n", "HUTCH=B2",
     NDAttributesFileSyntaxError, ":2: attribute A has no source"},
    {"UnknownDbrType", "<Attributes>\n<Attribute name=\"T\" source=\"X:Temp\" dbrtype=\"DBR_TIME_DOUBLE\"/>\n</Attributes>\n",
     "HUTCH=B2", NDAttributesFileSyntaxError, ":2: attribute T: unknown dbrtype"},
    {"UnknownFunction", "<Attributes>\n<Attribute name=\"F\" type=\"FUNCTION\" source=\"nowhere\"/>\n</Attributes>\n",
     "HUTCH=B2", NDAttributesFileSyntaxError, ":2: attribute F: no function \"nowhere\""},
    {"UndefinedMacro", "<Attributes>\n<Attribute name=\"A\" type=\"CONST\" source=\"$(WHERE)\"/>\n</Attributes>\n",
     "HUTCH=B2", NDAttributesFileMacroError, "line 2: macro \"WHERE\" is undefined"},
    {"BadMacroDefinition", "<Attributes/>", "HUTCH", NDAttributesFileMacroError, "has no '='"},
};

// Adds the case to the fixture, so each case starts with a fresh port and with countCalls
// registered.
class BadAttributesFile : public AttributesFile, public ::testing::WithParamInterface<BadCase> {};

TEST_P(BadAttributesFile, IsRefusedWithItsLineAndTheAttributesStay)
{
    const BadCase &c = GetParam();
    ASSERT_EQ(writeFile("ATTRPORT", "HUTCH=B2", "ND_ATTRIBUTES_MACROS").status, asynSuccess);
    // Loaded first so that there is a set of attributes to keep. The object lives to the end of
    // the test because the case with bad macros makes the port read this file again.
    TempFile good(goodFile);
    ASSERT_EQ(writeFile("ATTRPORT", good.path()).status, asynSuccess);

    // Held by pointer so that the file outlasts the block that creates it, and so that a case
    // without xml creates none and uses the path in a directory that does not exist.
    std::unique_ptr<TempFile> bad;
    std::string name = "/nonexistent/dir/attributes.xml";
    if (c.xml) {
        bad.reset(new TempFile(c.xml));
        name = bad->path();
    }
    // An empty hook drops what is printed during the write that is meant to fail. It is taken away
    // again before the checks, so their output is shown.
    epicsStdoutSetHook([](void *, const char *) {}, nullptr);
    Written w;
    // BadMacroDefinition goes this way: it writes "HUTCH", which has no '='. Its own xml is put in
    // a file that the port is never told about, so the message has to name the good file instead.
    if (strcmp(c.macros, "HUTCH=B2") != 0) {
        // New macros reload the file in use.
        name = good.path();
        w = writeFile("ATTRPORT", c.macros, "ND_ATTRIBUTES_MACROS");
    } else {
        w = writeFile("ATTRPORT", name);
    }
    epicsStdoutSetHook(nullptr, nullptr);
    EXPECT_EQ(w.status, asynError);
    EXPECT_NE(w.error.find(c.lineAndWhy), std::string::npos) << w.error;
    EXPECT_EQ(readInt("ATTRPORT", "ND_ATTRIBUTES_STATUS"), c.status);
    std::string message = readString("ATTRPORT", "ND_ATTRIBUTES_MESSAGE");
    // Searching backwards from position 0 can only match at position 0, so this tests for a
    // prefix.
    EXPECT_EQ(message.rfind(name, 0), 0u) << "names the file first: " << message;
    EXPECT_NE(message.find(c.lineAndWhy), std::string::npos) << message;

    NDAttributeList list;
    port.sample(&list);
    EXPECT_EQ(list.count(), 8) << "the attributes of the good file stay";
    EXPECT_EQ(number(list, "Gain"), 3);
    // The macro's value stays as well, which matters most in the case where the macros themselves
    // were refused.
    EXPECT_EQ(text(list, "Hutch"), "B2");
}

// The case's own name replaces the index GoogleTest would use, so a test ends in /MissingFile and
// can be picked by that name.
INSTANTIATE_TEST_SUITE_P(Cases, BadAttributesFile, ::testing::ValuesIn(badCases),
                         [](const ::testing::TestParamInfo<BadCase> &i) { return std::string(i.param.name); });

/* ---- attributes from records of this IOC ---- */

TEST_F(AttributesFile, RecordValuesArriveAsTheRecordsChange)
{
    // The records with SCAN "I/O Intr" process when the port publishes their parameter.
    // AT:Gain_RBV and AT:Mode_RBV both read GAIN, so a gain of 4 must show as the number 4 in one
    // and as the state "Four" in the other. AT:Mode and AT:Open have no link to the port and keep
    // the VAL given here.
    TempFile db(R"DB(
record(ai, "AT:Exposure_RBV") { field(DTYP, "asynFloat64") field(INP, "@asyn(ATTRPORT,0,1)EXPOSURE") field(SCAN, "I/O Intr") }
record(longin, "AT:Gain_RBV") { field(DTYP, "asynInt32") field(INP, "@asyn(ATTRPORT,0,1)GAIN") field(SCAN, "I/O Intr") }
record(stringin, "AT:Model_RBV") { field(DTYP, "asynOctetRead") field(INP, "@asyn(ATTRPORT,0,1)CAMERA_MODEL") field(SCAN, "I/O Intr") }
record(waveform, "AT:Text") { field(DTYP, "asynInt8ArrayIn") field(INP, "@asyn(ATTRPORT,0,1)TEXT") field(SCAN, "I/O Intr")
    field(FTVL, "CHAR") field(NELM, "64") }
record(mbbi, "AT:Mode_RBV") { field(DTYP, "asynInt32") field(INP, "@asyn(ATTRPORT,0,1)GAIN") field(SCAN, "I/O Intr")
    field(ZRST, "Zero") field(ZRVL, "0") field(ONST, "One") field(ONVL, "1") field(TWST, "Two") field(TWVL, "2")
    field(THST, "Three") field(THVL, "3") field(FRST, "Four") field(FRVL, "4") }
record(mbbo, "AT:Mode") { field(VAL, "1") field(ZRST, "Single") field(ONST, "Multiple") field(TWST, "Continuous") }
record(bi, "AT:Open") { field(VAL, "1") field(ZNAM, "Closed") field(ONAM, "Open") }
)DB", ".db");
    // Started before the load so that it catches what is said about the missing record, and held
    // by pointer so that it can be ended before the test is over.
    auto capture = std::make_unique<gemlo_test::ConsoleCapture>();
    ASSERT_EQ(dbLoadRecords(db.path().c_str(), nullptr), 0);
    ASSERT_EQ(iocshCmd("iocInit"), 0); // the records start and follow their port from here
    // ExposureNative has no type, which makes it a record attribute, and no dbrtype, which gives
    // the record's native type. AT:NotThere is deliberately not among the records loaded above.
    TempFile f(R"XML(<Attributes>
  <Attribute name="Exposure" type="EPICS_PV" source="AT:Exposure_RBV" dbrtype="DBR_DOUBLE"/>
  <Attribute name="ExposureNative" source="AT:Exposure_RBV"/>
  <Attribute name="ExposureText" type="EPICS_PV" source="AT:Exposure_RBV" dbrtype="DBR_STRING"/>
  <Attribute name="Gain" type="EPICS_PV" source="AT:Gain_RBV" dbrtype="DBR_NATIVE"/>
  <Attribute name="GainShort" type="EPICS_PV" source="AT:Gain_RBV" dbrtype="DBR_SHORT"/>
  <Attribute name="Model" type="EPICS_PV" source="AT:Model_RBV"/>
  <Attribute name="Mode" type="EPICS_PV" source="AT:Mode_RBV"/>
  <Attribute name="ModeText" type="EPICS_PV" source="AT:Mode_RBV" dbrtype="DBR_STRING"/>
  <Attribute name="ImageMode" type="EPICS_PV" source="AT:Mode" dbrtype="DBR_STRING"/>
  <Attribute name="Shutter" type="EPICS_PV" source="AT:Open" dbrtype="DBR_STRING"/>
  <Attribute name="Text" type="EPICS_PV" source="AT:Text" dbrtype="DBR_STRING"/>
  <Attribute name="TextChar" type="EPICS_PV" source="AT:Text"/>
  <Attribute name="Missing" type="EPICS_PV" source="AT:NotThere"/>
</Attributes>)XML");
    // Succeeds although one record does not exist. Unlike an unknown parameter or function, a
    // missing record does not refuse the file; its attribute just stays undefined.
    ASSERT_EQ(writeFile("ATTRPORT", f.path()).status, asynSuccess);

    // The records post what the port publishes.
    port.lock();
    // Setting a parameter only stores it. The records hear of the three values through
    // callParamCallbacks, while the array goes out by its own callback.
    port.setDoubleParam(port.exposure, 0.5);
    port.setIntegerParam(port.gain, 4);
    port.setStringParam(port.model, "Cam A");
    port.callParamCallbacks();
    char hello[] = "hello camera";
    // sizeof counts the closing null too, 13 characters in all, well within the waveform's 64.
    port.doCallbacksInt8Array(reinterpret_cast<epicsInt8 *>(hello), sizeof hello, port.textArray, 0);
    port.unlock();
    NDAttributeList list;
    // The records process on other threads, so the values arrive some time after the callbacks and
    // the list is sampled until they do. It is declared outside the lambda so that the failure
    // message can show the last sample.
    ASSERT_TRUE(waitFor([&] {
        list.clear();
        port.sample(&list);
        return number(list, "Exposure") == 0.5 && number(list, "Gain") == 4 &&
               text(list, "Model") == "Cam A" && number(list, "Mode") == 4 &&
               text(list, "Text") == "hello camera" &&
               // Each attribute follows its record on its own: wait for all of them.
               text(list, "ExposureText") == "0.5" && number(list, "GainShort") == 4 &&
               text(list, "ModeText") == "Four" && number(list, "TextChar") == 'h';
    })) << "Exposure " << number(list, "Exposure") << " Gain " << number(list, "Gain") << " Model "
         << text(list, "Model") << " Mode " << number(list, "Mode");
    EXPECT_EQ(list.find("Exposure")->getDataType(), NDAttrFloat64);
    EXPECT_EQ(list.find("Exposure")->getSourceType(), NDAttrSourceEPICSPV);
    EXPECT_STREQ(list.find("Exposure")->getSource(), "AT:Exposure_RBV");
    EXPECT_EQ(list.find("ExposureNative")->getDataType(), NDAttrFloat64);
    EXPECT_EQ(text(list, "ExposureText"), "0.5");
    EXPECT_EQ(list.find("Gain")->getDataType(), NDAttrInt32);
    // The record is a longin, whose native type gives Int32 above. The 16-bit type comes from
    // asking for DBR_SHORT.
    EXPECT_EQ(list.find("GainShort")->getDataType(), NDAttrInt16);
    EXPECT_EQ(list.find("Mode")->getDataType(), NDAttrInt16) << "an enum gives its index";
    // Asked as strings, menus give their states' text, not the index.
    EXPECT_EQ(text(list, "ModeText"), "Four");
    EXPECT_EQ(text(list, "ImageMode"), "Multiple");
    EXPECT_EQ(text(list, "Shutter"), "Open");
    EXPECT_EQ(list.find("Model")->getDataType(), NDAttrString);
    // A character array: one string when asked as DBR_STRING, else its first element.
    EXPECT_EQ(list.find("TextChar")->getDataType(), NDAttrInt8);
    EXPECT_EQ(number(list, "TextChar"), 'h');
    ASSERT_NE(list.find("Missing"), nullptr);
    EXPECT_EQ(list.find("Missing")->getDataType(), NDAttrUndefined);

    // The newest value, whenever it came.
    port.lock();
    // A second change shows that the attributes keep following their records after the first
    // value. Both the number and its text are waited for, as the two are updated separately.
    port.setDoubleParam(port.exposure, 2.0);
    port.callParamCallbacks();
    port.unlock();
    ASSERT_TRUE(waitFor([&] {
        list.clear();
        port.sample(&list);
        return number(list, "Exposure") == 2.0 && text(list, "ExposureText") == "2";
    }));
    EXPECT_EQ(text(list, "ExposureText"), "2");
    // The text is copied out before the capture ends, and the capture ends before the checks so
    // that their messages reach the console.
    const std::string console = capture->text();
    capture.reset();
    // The missing record is said once, naming the attribute and the record.
    size_t at = console.find("attribute Missing: no record \"AT:NotThere\"");
    EXPECT_NE(at, std::string::npos) << console;
    // The record's name starts 30 characters into the message, so a search from 40 on passes over
    // that mention and finds only a second one. The list was sampled at least twice by now, which
    // must not have repeated the message.
    EXPECT_EQ(console.find("AT:NotThere", at + 40), std::string::npos) << console;
}

/* ---- through a chain ---- */

TEST_F(AttributesFile, ArraysCarryTheSourcesAndThePluginsAttributes)
{
    // Where is defined here and again in the plugin's file, which is how the override is shown.
    // Gain is defined here alone and has to pass through.
    TempFile camera("<Attributes><Attribute name=\"Gain\" type=\"PARAM\" source=\"GAIN\" datatype=\"INT\"/>"
                    "<Attribute name=\"Where\" type=\"CONST\" source=\"camera\"/></Attributes>");
    ASSERT_EQ(writeFile("ATTRPORT", camera.path()).status, asynSuccess);
    // The chain is ATTRPORT to ATTRPLUG to ATTRNEXT. The last plugin is there to show that the
    // arrays travel on past the one that adds attributes.
    TestPlugin plugin("ATTRPLUG", "ATTRPORT", 5, 1);
    TestPlugin next("ATTRNEXT", "ATTRPLUG", 5, 1);
    ASSERT_EQ(writeInt("ATTRPLUG", "ENABLE_CALLBACKS", 1), asynSuccess);
    ASSERT_EQ(writeInt("ATTRNEXT", "ENABLE_CALLBACKS", 1), asynSuccess);
    // The plugin's own file adds its attribute and overrides one of the same name.
    ASSERT_EQ(writeFile("ATTRPLUG", "<Attributes><Attribute name=\"Stage\" type=\"CONST\" source=\"plugin\"/>"
                                     "<Attribute name=\"Where\" type=\"CONST\" source=\"plugin\"/></Attributes>")
                  .status,
              asynSuccess);

    int seen = -1;
    NDAttributeList got;
    // The attribute list belongs to the array, which can go back to its pool once this returns, so
    // the contents are copied. Clearing first keeps attributes of the array before from lingering
    // in the copy.
    int consumer = plugin.addArrayConsumer([&](NDArray *a) {
        seen = a->uniqueId;
        got.clear();
        a->pAttributeList->copy(&got);
    });
    // Gain is 21 for the first array and 22 for the second. The copy is that of the last array,
    // hence the 22 expected below.
    for (int id = 1; id <= 2; ++id) {
        port.lock();
        port.setIntegerParam(port.gain, 20 + id);
        NDArray *a = port.pNDArrayPool->alloc(1, std::vector<size_t>{4}.data(), NDUInt8, 4, nullptr);
        ASSERT_NE(a, nullptr);
        a->uniqueId = id;
        // Done under the same lock as the change of Gain, so the array gets the value set for it,
        // and before the callback, so the attributes are in place when the plugin receives it.
        port.getAttributes(a->pAttributeList);
        port.unlock();
        // Called after the unlock, so that no listener runs while this thread holds the source
        // port's lock.
        port.doCallbacksGenericPointer(a, port.arrayData(), 0);
        a->release();
    }
    // The consumer writes to seen and got, which are destroyed before the plugin is, so it is
    // removed before they are read and go out of scope.
    plugin.removeArrayConsumer(consumer);
    EXPECT_EQ(seen, 2);
    EXPECT_EQ(number(got, "Gain"), 22) << "taken when the source made the array";
    EXPECT_EQ(text(got, "Stage"), "plugin");
    EXPECT_EQ(text(got, "Where"), "plugin");
    EXPECT_STREQ(got.find("Gain")->getSourceInfo(), "NDAttrSourceParam") << "copies keep the source";
    EXPECT_EQ(next.ids(), (std::vector<int>{1, 2}));
}

} // namespace
