// Attributes and attribute lists.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "NDAttributeList.h"
#include "asynTestSupport.h"

namespace {

// The pointers from the first two adds are kept for the whole test and compared after every later
// step: replacing a value, growing the list, and clearing and refilling it must all hand back
// those same objects.
TEST(AttributeList, AddFindReplaceClearKeepsStorage)
{
    NDAttributeList list;
    int bayer = NDBayerGRBG, color = NDColorModeBayer;
    NDAttribute *pBayer = list.add("BayerPattern", "Bayer Pattern", NDAttrInt32, &bayer);
    NDAttribute *pColor = list.add("ColorMode", "Color Mode", NDAttrInt32, &color);
    ASSERT_NE(pBayer, nullptr);
    ASSERT_NE(pColor, nullptr);
    EXPECT_EQ(list.count(), 2);
    EXPECT_EQ(list.at(0), pBayer);
    EXPECT_EQ(list.at(1), pColor);
    // With two attributes the valid indexes are 0 and 1, so 2 is the first one past the end. It
    // and a negative index both give null.
    EXPECT_EQ(list.at(2), nullptr);
    EXPECT_EQ(list.at(-1), nullptr);
    EXPECT_EQ(list.find("ColorMode"), pColor);
    EXPECT_EQ(list.find("Missing"), nullptr);
    EXPECT_STREQ(pColor->getDescription(), "Color Mode");

    // Same name: the value (and type) is replaced in place; nothing is added.
    int newBayer = NDBayerBGGR;
    EXPECT_EQ(list.add("BayerPattern", "Bayer Pattern", NDAttrInt32, &newBayer), pBayer);
    EXPECT_EQ(list.count(), 2);
    epicsInt32 v = -1;
    EXPECT_EQ(pBayer->getValue(NDAttrInt32, &v), 0);
    EXPECT_EQ(v, NDBayerBGGR);
    // The same object changes from a 32-bit integer to a string. Numbers are handed to add by
    // address, a string as the character pointer itself.
    EXPECT_EQ(list.add("ColorMode", "Color Mode", NDAttrString, "Bayer"), pColor);
    EXPECT_EQ(pColor->getDataType(), NDAttrString);
    char text[16];
    EXPECT_EQ(pColor->getValue(NDAttrString, text, sizeof(text)), 0);
    EXPECT_STREQ(text, "Bayer");

    // Attributes returned by add stay put while the list grows.
    for (int k = 0; k < 40; ++k) {
        std::string name = "extra" + std::to_string(k);
        list.add(name.c_str(), "", NDAttrInt32, &k);
    }
    // A list that moved its elements while growing would return another address here and leave
    // pBayer dangling.
    EXPECT_EQ(list.find("BayerPattern"), pBayer);
    // The two first attributes plus 40 extras, since replacing by name added nothing.
    EXPECT_EQ(list.count(), 42);

    EXPECT_EQ(list.clear(), 0);
    EXPECT_EQ(list.count(), 0);
    EXPECT_EQ(list.find("BayerPattern"), nullptr);
    EXPECT_EQ(list.at(0), nullptr);

    // Adding the same attributes again reuses the storage: no allocation, same objects.
    const long before = allocationsOnThisThread();
    // The names come back in their original order, so each one is expected in the object it had
    // before. The allocation counter is compared directly after the two adds, before other work on
    // this thread can change it.
    NDAttribute *again1 = list.add("BayerPattern", "Bayer Pattern", NDAttrInt32, &bayer);
    NDAttribute *again2 = list.add("ColorMode", "Color Mode", NDAttrInt32, &color);
    EXPECT_EQ(allocationsOnThisThread(), before);
    EXPECT_EQ(again1, pBayer);
    EXPECT_EQ(again2, pColor);
    EXPECT_EQ(list.count(), 2);
    // This object last held the string "Bayer", so reuse must reset the type as well as the value.
    EXPECT_EQ(again2->getDataType(), NDAttrInt32);
    EXPECT_EQ(again2->getValue(NDAttrInt32, &v), 0);
    EXPECT_EQ(v, NDColorModeBayer);
}

struct Conversion {
    const char *label;
    NDAttrDataType_t from;
    // Not used for string and undefined sources; the string rows store the text "12" instead.
    double fromValue;
    NDAttrDataType_t to;
    int result;
    // Compared only when result is 0; in a refused row it is just a filler.
    double expected;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the label instead of the
// raw bytes of the row.
void PrintTo(const Conversion &c, std::ostream *os) { *os << c.label; }

class AttributeConversion : public ::testing::TestWithParam<Conversion> {};

// T has to be the C type that belongs to the type tag, because getValue learns only the tag and an
// address. Widening to double is exact for the integer types used here, which have at most 32
// bits.
template <class T>
double readAs(const NDAttribute &a, NDAttrDataType_t type, int *result)
{
    T out{};
    *result = a.getValue(type, &out);
    return static_cast<double>(out);
}

TEST_P(AttributeConversion, GetValueConvertsOrRefuses)
{
    const Conversion &c = GetParam();
    NDAttrValue in{};
    switch (c.from) {
    case NDAttrInt8: in.i8 = static_cast<epicsInt8>(c.fromValue); break;
    case NDAttrUInt16: in.ui16 = static_cast<epicsUInt16>(c.fromValue); break;
    case NDAttrInt32: in.i32 = static_cast<epicsInt32>(c.fromValue); break;
    case NDAttrUInt64: in.ui64 = static_cast<epicsUInt64>(c.fromValue); break;
    case NDAttrFloat32: in.f32 = static_cast<epicsFloat32>(c.fromValue); break;
    case NDAttrFloat64: in.f64 = c.fromValue; break;
    default: break;
    }
    // Both branches are cast to const void * because the conditional operator finds no common type
    // for the two pointers. The text "12" looks like a number, so a refusal comes from the type
    // and not from the content.
    NDAttribute a("A", "", c.from, c.from == NDAttrString ? static_cast<const void *>("12")
                                                          : static_cast<const void *>(&in));
    // Neither 0 nor -1, so a result that was never set cannot match a row.
    int result = 99;
    double got = 0;
    switch (c.to) {
    case NDAttrInt8: got = readAs<epicsInt8>(a, c.to, &result); break;
    case NDAttrUInt8: got = readAs<epicsUInt8>(a, c.to, &result); break;
    case NDAttrInt32: got = readAs<epicsInt32>(a, c.to, &result); break;
    case NDAttrUInt32: got = readAs<epicsUInt32>(a, c.to, &result); break;
    case NDAttrFloat64: got = readAs<epicsFloat64>(a, c.to, &result); break;
    // A row with another target type fails here until it gets a case of its own.
    default: FAIL() << "table uses an untested target type";
    }
    EXPECT_EQ(result, c.result);
    if (c.result == 0) {
        EXPECT_EQ(got, c.expected);
    }
}

// Out-of-range values stop at the limit instead of wrapping: 1000.0 becomes 255 in 8 unsigned bits
// and -5.0 becomes 0. A fraction is dropped, so 2.75 gives 2. Labels also serve as test names, so
// they must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, AttributeConversion,
    ::testing::Values(
        Conversion{"int32ToFloat64", NDAttrInt32, -7, NDAttrFloat64, 0, -7.0},
        Conversion{"float64ToInt32Truncates", NDAttrFloat64, 2.75, NDAttrInt32, 0, 2},
        Conversion{"float64ToUInt8Clamps", NDAttrFloat64, 1000.0, NDAttrUInt8, 0, 255},
        Conversion{"float64NegativeToUInt32Clamps", NDAttrFloat64, -5.0, NDAttrUInt32, 0, 0},
        Conversion{"float32ToFloat64", NDAttrFloat32, 0.5, NDAttrFloat64, 0, 0.5},
        Conversion{"int8ToInt32KeepsSign", NDAttrInt8, -3, NDAttrInt32, 0, -3},
        Conversion{"uint16ToInt32", NDAttrUInt16, 65535, NDAttrInt32, 0, 65535},
        Conversion{"uint64ToFloat64", NDAttrUInt64, 4294967296.0, NDAttrFloat64, 0, 4294967296.0},
        Conversion{"stringToInt32Refused", NDAttrString, 0, NDAttrInt32, -1, 0},
        Conversion{"undefinedRefused", NDAttrUndefined, 0, NDAttrFloat64, -1, 0}),
    [](const ::testing::TestParamInfo<Conversion> &info) { return std::string(info.param.label); });

TEST(Attribute, StringValues)
{
    NDAttribute a("Name", "Description", NDAttrString, "camera");
    char buf[4] = "zzz";
    EXPECT_EQ(a.getValue(NDAttrString, buf, sizeof(buf)), 0);
    // Four bytes hold three characters and the terminator.
    EXPECT_STREQ(buf, "cam") << "cut to the buffer and terminated";
    // A size of zero leaves no room even for the terminator, so the call is refused.
    EXPECT_EQ(a.getValue(NDAttrString, buf, 0), -1);
    NDAttribute n("N", "", NDAttrInt32, nullptr);
    // Starts at 5 so that the zero below must have been written by getValue.
    epicsInt32 v = 5;
    EXPECT_EQ(n.getValue(NDAttrInt32, &v), 0);
    EXPECT_EQ(v, 0) << "no value given: zero";
    EXPECT_EQ(n.getValue(NDAttrString, buf, sizeof(buf)), -1);
}

TEST(AttributeList, CopyAddsOrUpdates)
{
    NDAttributeList from, to;
    int one = 1, two = 2, five = 5;
    from.add("X", "x from", NDAttrInt32, &one);
    from.add("S", "s", NDAttrString, "abc");
    to.add("X", "x to", NDAttrInt32, &five);
    to.add("Y", "y", NDAttrInt32, &two);
    // The source is the object and the destination is the argument. X exists on both sides and
    // goes from 5 to 1, Y stays at 2, and S is new, which makes three.
    EXPECT_EQ(from.copy(&to), 0);
    EXPECT_EQ(to.count(), 3);
    epicsInt32 v = 0;
    ASSERT_NE(to.find("X"), nullptr);
    to.find("X")->getValue(NDAttrInt32, &v);
    EXPECT_EQ(v, 1);
    to.find("Y")->getValue(NDAttrInt32, &v);
    EXPECT_EQ(v, 2);
    char s[8];
    ASSERT_NE(to.find("S"), nullptr);
    to.find("S")->getValue(NDAttrString, s, sizeof(s));
    EXPECT_STREQ(s, "abc");
    EXPECT_EQ(from.count(), 2);
}

} // namespace
