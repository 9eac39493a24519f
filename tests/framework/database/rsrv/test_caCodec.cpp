// The Channel Access codec: headers in both forms, the stream framer's limits, every DBR type's
// size and layout, conversions from the native types, and write payloads.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include <stdlib.h>

#include <functional>

#include "caDbr.h"
#include "caMessage.h"
#include "caServer.h"

using namespace ca;

namespace {

// The parameters are ints so that a literal such as 0xf8 can stand in the braces; as a uint8_t, a
// non-constant value there would be a narrowing error. The cast keeps the low eight bits.
std::vector<uint8_t> bytesOf(std::initializer_list<int> b)
{
    std::vector<uint8_t> v;
    for (int x : b)
        v.push_back(static_cast<uint8_t>(x));
    return v;
}

// Joins two big-endian 32-bit words, high word first, then copies the bits into a double. The
// memcpy avoids an aliasing cast and lets p stand at any alignment.
double getDoubleAt(const uint8_t *p)
{
    uint64_t u = (static_cast<uint64_t>(get32(p)) << 32) | get32(p + 4);
    double d;
    memcpy(&d, &u, 8);
    return d;
}

float getFloatAt(const uint8_t *p)
{
    uint32_t u = get32(p);
    float f;
    memcpy(&f, &u, 4);
    return f;
}

Reading scalarDouble(double v)
{
    Reading r;
    r.type = Elem::Float64;
    r.scalar.f64 = v;
    return r;
}

// Gives dbrEncode a buffer of exactly dbrSize bytes, so the tests can check offsets against the
// real layout. The buffer starts zeroed, and a byte the encoder leaves alone reads as 0. For a
// type dbrSize does not know, such as 39, the vector is empty and the status is the part worth
// reading.
std::vector<uint8_t> encode(uint16_t type, uint32_t n, const Reading &r, uint32_t *status = nullptr)
{
    std::vector<uint8_t> out(dbrSize(type, n), 0);
    uint32_t s = dbrEncode(type, n, r, out.data());
    if (status)
        *status = s;
    return out;
}

// Reads a fixed-width text field that may fill its slot without a NUL, hence strnlen. The caller
// must make sure that a NUL or the whole slot lies within b, since neither at nor slot is checked
// against its size.
std::string stringAt(const std::vector<uint8_t> &b, size_t at, size_t slot = 40)
{
    return std::string(reinterpret_cast<const char *>(&b[at]), strnlen(reinterpret_cast<const char *>(&b[at]), slot));
}

} // namespace

TEST(caHeader, StandardAndExtendedFormsRoundTrip)
{
    uint8_t buf[24];
    // The arguments follow the wire order: command, payload size, type, count and the two
    // parameters. The expected bytes below show that order, with 15 for the command and 20 for the
    // type.
    Header small(cmdReadNotify, 8, 20, 1, 0x01020304, 0x05060708);
    ASSERT_EQ(encodeHeader(buf, small), 16u);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 16),
              bytesOf({0, 15, 0, 8, 0, 20, 0, 1, 1, 2, 3, 4, 5, 6, 7, 8}));
    Header back;
    // Allowing the extended form does not force it: a size of 8 is not the marker, so 16 bytes are
    // consumed and extended stays false.
    ASSERT_EQ(decodeHeader(buf, 16, true, back), 16u);
    EXPECT_EQ(back.command, cmdReadNotify);
    EXPECT_EQ(back.payloadSize, 8u);
    EXPECT_FALSE(back.extended);

    // From 0xffff on, size and count move to the extension and the markers take their places.
    Header big(cmdEventAdd, 0x20000, 6, 0x10000, 1, 2);
    ASSERT_EQ(encodeHeader(buf, big), 24u);
    // The markers are 0xffff in the size field and 0 in the count field. The real values follow
    // the 16 standard bytes as two 32-bit words, which makes 24.
    EXPECT_EQ(get16(buf + 2), 0xffff);
    EXPECT_EQ(get16(buf + 6), 0);
    ASSERT_EQ(decodeHeader(buf, 24, true, back), 24u);
    EXPECT_TRUE(back.extended);
    EXPECT_EQ(back.payloadSize, 0x20000u);
    EXPECT_EQ(back.count, 0x10000u);
    // A result of 0 means that more bytes are needed, not that the header is bad: 20 of the 24
    // bytes are there.
    EXPECT_EQ(decodeHeader(buf, 20, true, back), 0u) << "the extension is still to come";
    // A peer that has not announced 4.9 does not send the extended form.
    ASSERT_EQ(decodeHeader(buf, 24, false, back), 16u);
    // Without the extended form the marker is taken literally, as a payload of 65535 bytes.
    EXPECT_EQ(back.payloadSize, 0xffffu);
}

TEST(caHeader, ErrorCarriesTheRequestHeaderAndText)
{
    std::vector<uint8_t> out;
    Header req(cmdReadNotify, 0, 20, 1, 77, 99);
    // The message is built as a 16-byte error header, the 16-byte request header and then the
    // text. With 15 characters and a NUL the text takes 16 bytes, so the payload is 32 and the
    // whole message 48.
    appendError(out, req, 5, ECA_BADCHID, "Bad Resource ID");
    Header h;
    ASSERT_EQ(decodeHeader(out.data(), out.size(), true, h), 16u);
    EXPECT_EQ(h.command, cmdError);
    EXPECT_EQ(h.param1, 5u);
    EXPECT_EQ(h.param2, static_cast<uint32_t>(ECA_BADCHID));
    EXPECT_EQ(h.payloadSize % 8, 0u);
    ASSERT_EQ(out.size(), 16 + h.payloadSize);
    Header embedded;
    // The request was small, so its copy is in the standard form and 16 bytes are enough to decode
    // it.
    decodeHeader(out.data() + 16, 16, false, embedded);
    EXPECT_EQ(embedded.command, cmdReadNotify);
    EXPECT_EQ(embedded.param2, 99u) << "the client finds its request id here";
    EXPECT_EQ(stringAt(out, 32), "Bad Resource ID");
}

TEST(caFramer, CutsAStreamFedOneByteAtATime)
{
    std::vector<uint8_t> stream;
    appendMessage(stream, Header(cmdVersion, 0, 0, 13, 0, 0), nullptr, 0);
    // The length 6 counts the NUL. appendMessage pads the payload to 8 bytes and puts that size in
    // the header, whatever size the Header argument held; the checks on got[1] rely on this.
    appendMessage(stream, Header(cmdClientName, 0, 0, 0, 0, 0), "alice", 6);
    // 100000 is a multiple of 8, so no padding is added, and it lies above 0xffff, so this message
    // goes out with the extended header.
    std::vector<uint8_t> big(100000, 0xab);
    appendMessage(stream, Header(cmdWrite, 0, 4, 100000, 1, 2), big.data(), big.size());
    Framer f(1u << 20);
    // Must come before the third message arrives; otherwise its size marker would be read as a
    // plain length of 65535.
    f.setExtendedAllowed(true);
    std::vector<Header> got;
    std::vector<std::vector<uint8_t>> payloads;
    for (uint8_t b : stream) {
        f.feed(&b, 1);
        Header h;
        const uint8_t *p;
        // next is called until it has nothing more to give, as a reader of a socket would do,
        // where one read can complete several messages. Here a single byte completes one at the
        // most.
        while (f.next(h, p) == Framer::Message) {
            got.push_back(h);
            // The payload is copied inside the loop, so the checks further down do not depend on
            // how long the framer keeps p valid.
            payloads.emplace_back(p, p + h.payloadSize);
        }
    }
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1].payloadSize, 8u);
    EXPECT_STREQ(reinterpret_cast<const char *>(payloads[1].data()), "alice");
    EXPECT_TRUE(got[2].extended);
    EXPECT_EQ(got[2].payloadSize, 100000u);
    EXPECT_EQ(payloads[2][99999], 0xab);
    // Nothing is left over: the padding of the second message was consumed together with its text.
    EXPECT_EQ(f.pending(), 0u);
}

TEST(caFramer, SkipsAnOversizedPayloadAndGoesOn)
{
    std::vector<uint8_t> stream;
    std::vector<uint8_t> big(4096, 1);
    appendMessage(stream, Header(cmdWrite, 0, 4, 4096, 1, 2), big.data(), big.size());
    appendMessage(stream, Header(cmdEcho, 0, 0, 0, 0, 0), nullptr, 0);
    // The limit of 1024 is below the 4096 bytes of the write but leaves room for the echo behind
    // it.
    Framer f(1024);
    Header h;
    const uint8_t *p;
    f.feed(stream.data(), 100); // the header and part of the payload
    // The verdict needs the header alone: 84 of the 4096 payload bytes have arrived. The header is
    // still handed out, so a caller can tell which request to refuse.
    EXPECT_EQ(f.next(h, p), Framer::Oversized);
    EXPECT_EQ(h.command, cmdWrite);
    // The oversized message is reported once. After that the framer is silent while it discards
    // the rest of the payload.
    EXPECT_EQ(f.next(h, p), Framer::None);
    // These 4028 bytes are the remaining 4012 of the payload and the 16 of the echo. If the skip
    // were off by even one byte, the echo would not be recognised.
    f.feed(stream.data() + 100, stream.size() - 100);
    ASSERT_EQ(f.next(h, p), Framer::Message);
    EXPECT_EQ(h.command, cmdEcho);
}

TEST(caFramer, MisalignedSizeEndsTheStream)
{
    uint8_t buf[32] = {};
    encodeHeader(buf, Header(cmdEcho, 0, 0, 0, 0, 0));
    // Written straight into the size field, because a payload size must be a multiple of 8 and 5
    // is not.
    put16(buf + 2, 5);
    Framer f(1024);
    f.feed(buf, sizeof buf);
    Header h;
    const uint8_t *p;
    EXPECT_EQ(f.next(h, p), Framer::Misaligned);
    EXPECT_EQ(f.next(h, p), Framer::None);
    // The same header again, size 5 included. A framer that had started afresh would answer
    // Misaligned here, so None shows that the stream is over for good.
    f.feed(buf, 16);
    EXPECT_EQ(f.next(h, p), Framer::None) << "nothing more after a misaligned message";
}

// dbr_size of every type, as the client library computes it.
TEST(caFramer, RoomFollowsWhatArrivedNotWhatWasAnnounced)
{
    // A WRITE announcing 96 MB, within a limit that allows it.
    const uint32_t announced = 96u << 20;
    // The limit lies just above the announced size, so the header is accepted and not answered
    // with Oversized.
    Framer f(announced + 64);
    f.setExtendedAllowed(true);
    uint8_t head[extendedHeaderSize];
    ASSERT_EQ(encodeHeader(head, Header(cmdWrite, announced, valChar, announced, 1, 2)), extendedHeaderSize);
    f.feed(head, sizeof head);
    Header h;
    const uint8_t *p;
    EXPECT_EQ(f.next(h, p), Framer::None);
    // The announced size is the peer's word alone. Reserving it at once would let a 24-byte header
    // claim 96 MB of memory.
    EXPECT_LT(f.capacity(), size_t(1) << 20) << "nothing reserved for the announcement";
    uint64_t missing = 0;
    // partial describes the message that next cannot deliver yet: its header and the number of
    // payload bytes still to come. With only the header in, that is the full 96 MB.
    ASSERT_TRUE(f.partial(h, missing));
    EXPECT_EQ(h.command, cmdWrite);
    EXPECT_EQ(missing, announced);
    // 4 MB arrive in socket-sized pieces: the room grows with them, by at most twice.
    std::vector<uint8_t> chunk(64 * 1024, 3);
    // 64 pieces of 64 KiB make the 4 MiB that the checks below count on.
    for (int i = 0; i < 64; i++) {
        size_t room;
        // The pair space and commit lets a reader fill the framer's buffer directly: space returns
        // a place for at least the size asked for, and commit tells how many bytes were really
        // written there.
        uint8_t *to = f.space(chunk.size(), room);
        memcpy(to, chunk.data(), chunk.size());
        f.commit(chunk.size());
    }
    EXPECT_EQ(f.next(h, p), Framer::None);
    EXPECT_GE(f.capacity(), size_t(4) << 20);
    // Doubling may leave up to 8 MiB for 4 MiB of data; the ninth covers the header and rounding.
    EXPECT_LE(f.capacity(), size_t(9) << 20);
    ASSERT_TRUE(f.partial(h, missing));
    // 96 MiB announced less the 4 MiB received leaves 92 MiB.
    EXPECT_EQ(missing, announced - (4u << 20));
    EXPECT_TRUE(f.midMessage());
}

TEST(caFramer, LargeMessageRoomIsGivenBackOnceTaken)
{
    Framer f(8u << 20);
    f.setExtendedAllowed(true);
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> payload(4u << 20, 5);
    appendMessage(bytes, Header(cmdWrite, 0, valChar, static_cast<uint32_t>(payload.size()), 1, 2), payload.data(),
                  payload.size());
    appendMessage(bytes, Header(cmdEcho, 0, 0, 0, 0, 0), nullptr, 0);
    // Both messages go in with one feed, so the echo sits in the buffer behind the large payload
    // while that payload is handed out.
    f.feed(bytes.data(), bytes.size());
    Header h;
    const uint8_t *p;
    ASSERT_EQ(f.next(h, p), Framer::Message);
    EXPECT_EQ(h.payloadSize, payload.size());
    EXPECT_EQ(memcmp(p, payload.data(), payload.size()), 0);
    // trim may be called while bytes are still waiting, and must keep them. The large room
    // therefore stays until the echo has been taken as well.
    f.trim();
    EXPECT_GE(f.capacity(), payload.size()) << "the echo behind it is still held";
    ASSERT_EQ(f.next(h, p), Framer::Message);
    EXPECT_EQ(h.command, cmdEcho);
    EXPECT_FALSE(f.midMessage());
    f.trim();
    // With the buffer empty, trim gives the large room back. Without this, one 4 MiB write would
    // hold its memory for as long as the framer lives.
    EXPECT_LE(f.capacity(), size_t(256) * 1024);
}

TEST(caNames, CommandsAndTypesByTheirProtocolNames)
{
    EXPECT_EQ(commandName(cmdWriteNotify), "WRITE_NOTIFY");
    EXPECT_EQ(commandName(cmdServerDisconn), "SERVER_DISCONN");
    EXPECT_EQ(commandName(cmdEcho), "ECHO");
    // An unknown number still gives a printable name with the number in it, and the type names
    // below do the same.
    EXPECT_EQ(commandName(99), "command 99");
    EXPECT_EQ(dbrTypeName(0), "DBR_STRING");
    EXPECT_EQ(dbrTypeName(20), "DBR_TIME_DOUBLE");
    EXPECT_EQ(dbrTypeName(34), "DBR_CTRL_DOUBLE");
    EXPECT_EQ(dbrTypeName(dbrClassName), "DBR_CLASS_NAME");
    EXPECT_EQ(dbrTypeName(99), "DBR type 99");
}

TEST(caDbr, SizesOfEveryType)
{
    // The index is the DBR type number, so the order of the entries matters. Entry 20 is 24 bytes:
    // status 2, severity 2, stamp 8, padding 4 and the double 8.
    const uint32_t expected[39] = {40, 2,  4,  2,   1,  4,  8,  44, 6,  8,  6,  6,  8,
                                   16, 52, 16, 16,  16, 16, 16, 24, 44, 26, 44, 424, 20,
                                   40, 72, 44, 30,  52, 424, 22, 48, 88, 2, 2, 48, 40};
    for (uint16_t t = 0; t <= dbrLast; t++)
        EXPECT_EQ(dbrSize(t, 1), expected[t]) << "type " << t;
    EXPECT_EQ(dbrSize(20, 0), 24u) << "count 0 still carries one value";
    // The size for one value already includes the first element, so ten doubles add nine times 8
    // bytes, which makes 96.
    EXPECT_EQ(dbrSize(20, 10), 24u + 9 * 8);
    EXPECT_EQ(dbrSize(14, 3), 52u + 2 * 40);
    // 39 is one past the last type, and the size 0 marks it as unknown.
    EXPECT_EQ(dbrSize(39, 1), 0u);
}

TEST(caDbr, TimeDoubleMatchesTheWorkedExample)
{
    Reading r = scalarDouble(1.5);
    r.stamp = {1000000000u, 5};
    // Status and severity take four bytes, then come the seconds, 1000000000 being 0x3b9aca00, and
    // the nanoseconds. Four bytes of padding bring the double to offset 16, where 1.5 is 0x3ff8
    // followed by zeros.
    EXPECT_EQ(encode(20, 1, r), bytesOf({0, 0, 0, 0, 0x3b, 0x9a, 0xca, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0x3f,
                                         0xf8, 0, 0, 0, 0, 0, 0}));
}

TEST(caDbr, CtrlDoubleCarriesEveryLimit)
{
    Reading r = scalarDouble(2.25);
    r.status = 17;
    r.severity = 3;
    auto m = std::make_shared<Meta>();
    m->precision = 3;
    m->units = "seconds!"; // longer than the slot: cut to 7 and terminated
    m->upperDisp = 10;
    m->lowerDisp = -10;
    m->upperAlarm = 9;
    m->upperWarning = 8;
    m->lowerWarning = -8;
    m->lowerAlarm = -9;
    m->upperCtrl = 5;
    m->lowerCtrl = -5;
    r.meta = m;
    std::vector<uint8_t> b = encode(34, 1, r);
    ASSERT_EQ(b.size(), 88u);
    EXPECT_EQ(get16(&b[0]), 17);
    EXPECT_EQ(get16(&b[2]), 3);
    EXPECT_EQ(get16(&b[4]), 3);
    // The units start at 8, after status, severity, precision and two bytes of padding. The slot
    // is 8 bytes wide, and the eighth is the NUL.
    EXPECT_EQ(stringAt(b, 8, 8), "seconds");
    // The wire order is display, alarm and warning, then control. The alarm group runs from the
    // highest to the lowest limit, so the two lower ones come as warning, then alarm.
    const double limits[] = {10, -10, 9, 8, -8, -9, 5, -5};
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(getDoubleAt(&b[16 + 8 * i]), limits[i]) << "limit " << i;
    EXPECT_EQ(getDoubleAt(&b[80]), 2.25);
    // The same limits as a client asking for CTRL_LONG sees them.
    std::vector<uint8_t> l = encode(33, 1, r);
    // Without a precision field the units start at 4 and the limits at 12. Eight limits of 4 bytes
    // end at 44, where the value 2.25 arrives truncated to 2.
    ASSERT_EQ(l.size(), 48u);
    EXPECT_EQ(static_cast<int32_t>(get32(&l[12])), 10);
    EXPECT_EQ(static_cast<int32_t>(get32(&l[40])), -5);
    EXPECT_EQ(static_cast<int32_t>(get32(&l[44])), 2);
}

TEST(caDbr, AlarmLimitsNotSetAreNaN)
{
    // No Meta is attached, so the encoder has to supply the limits itself.
    Reading r = scalarDouble(1);
    std::vector<uint8_t> b = encode(30, 1, r); // CTRL_FLOAT
    // The limits start at 16 in steps of 4. Offset 24 is the third, the upper alarm limit, and 36
    // the sixth, the lower alarm limit.
    EXPECT_TRUE(std::isnan(getFloatAt(&b[24])));
    EXPECT_TRUE(std::isnan(getFloatAt(&b[36])));
    std::vector<uint8_t> s = encode(29, 1, r); // CTRL_SHORT: NaN has no integer form
    EXPECT_EQ(get16(&s[16]), 0);
}

TEST(caDbr, EnumStatesAndTheirStrings)
{
    Reading r;
    r.type = Elem::Enum;
    r.scalar.u16 = 2;
    auto m = std::make_shared<Meta>();
    // The last state exists but has no text. It still counts in the number of states, which is
    // checked as 4.
    m->states = {"Single", "Multiple", "Continuous", ""};
    r.meta = m;
    std::vector<uint8_t> b = encode(31, 1, r); // CTRL_ENUM
    ASSERT_EQ(b.size(), 424u);
    EXPECT_EQ(get16(&b[4]), 4);
    // State n has its slot at 6 + 26 * n, so state 2 starts at 58. Sixteen slots end at 422, where
    // the value itself follows.
    EXPECT_EQ(stringAt(b, 6 + 26 * 2, 26), "Continuous");
    EXPECT_EQ(b[6 + 26 * 4], 0) << "unused slots stay zero";
    EXPECT_EQ(get16(&b[422]), 2);
    EXPECT_EQ(stringAt(encode(14, 1, r), 12), "Continuous"); // TIME_STRING
    r.scalar.u16 = 3;
    EXPECT_EQ(stringAt(encode(0, 1, r), 0), "3") << "a state without a string shows its number";
    // A LONG is four bytes in network order, so the index is in the low half, two bytes in. The
    // temporary vector lives to the end of the full expression, which is long enough for get16.
    EXPECT_EQ(get16(encode(5, 1, r).data() + 2), 3) << "as a number, the index";
    // Text that the reading brings along takes precedence over both the state string and the
    // number.
    r.strings = {"Illegal Value"};
    EXPECT_EQ(stringAt(encode(0, 1, r), 0), "Illegal Value") << "the database's own text comes first";
}

struct NumberCase {
    double value;
    int prec;
    const char *text;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// NumberCase. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const NumberCase &c, std::ostream *os) { *os << c.value << " with " << c.prec << " decimals"; }

class caFormat : public testing::TestWithParam<NumberCase> {};

TEST_P(caFormat, DoubleAsString)
{
    EXPECT_EQ(formatDouble(GetParam().value, GetParam().prec), GetParam().text);
}

// The cases cover where the format changes: 2e17 and a precision of 10 switch to the exponent
// form, and a precision of -3 gives no decimals. -2.25 is exact in binary, so the tie rounds to
// the even digit, -2.2. The names use the index because a test name may not contain dots or signs.
INSTANTIATE_TEST_SUITE_P(Cases, caFormat,
                         testing::Values(NumberCase{1.5, 3, "1.500"}, NumberCase{0.001, 0, "0"},
                                         NumberCase{-2.25, 1, "-2.2"}, NumberCase{12345678.9, 5, "12345678.900"},
                                         NumberCase{2e17, 2, "2.00e+17"}, NumberCase{1.5, 10, "1.5000000000e+00"},
                                         NumberCase{NAN, 2, "nan"}, NumberCase{1.0, -3, "1"}),
                         [](const testing::TestParamInfo<NumberCase> &i) { return "case" + std::to_string(i.index); });

TEST(caDbr, NumericConversionsSaturate)
{
    Reading r = scalarDouble(1e12);
    // A C cast of an out-of-range double is undefined, so the encoder clamps to the limit of the
    // target type. LONG, SHORT and CHAR are checked.
    EXPECT_EQ(static_cast<int32_t>(get32(encode(5, 1, r).data())), INT32_MAX);
    EXPECT_EQ(static_cast<int16_t>(get16(encode(1, 1, r).data())), INT16_MAX);
    r.scalar.f64 = -1e12;
    EXPECT_EQ(encode(4, 1, r)[0], 0) << "CHAR is unsigned";
    r.scalar.f64 = NAN;
    EXPECT_EQ(get32(encode(5, 1, r).data()), 0u);
    r.scalar.f64 = -7.9;
    EXPECT_EQ(static_cast<int32_t>(get32(encode(5, 1, r).data())), -7) << "truncated, as C casts";
    Reading u;
    u.type = Elem::UInt32;
    u.scalar.u32 = 4000000000u;
    EXPECT_EQ(getDoubleAt(encode(6, 1, u).data()), 4e9);
    // 4000000000 does not fit a signed LONG. It is clamped to 2147483647; wrapping round would
    // have given -294967296.
    EXPECT_EQ(static_cast<int32_t>(get32(encode(5, 1, u).data())), INT32_MAX);
}

TEST(caDbr, StringNativeReadAsNumbers)
{
    Reading r;
    r.type = Elem::String;
    // Blanks on both sides of the number are accepted.
    r.strings = {" 42 "};
    uint32_t status;
    EXPECT_EQ(getDoubleAt(encode(6, 1, r, &status).data()), 42.0);
    EXPECT_EQ(status, static_cast<uint32_t>(ECA_NORMAL));
    r.strings = {""};
    // An empty string reads as 0, whereas text that is no number fails the whole request with
    // ECA_GETFAIL.
    EXPECT_EQ(getDoubleAt(encode(6, 1, r, &status).data()), 0.0);
    r.strings = {"Basler"};
    encode(20, 1, r, &status);
    EXPECT_EQ(status, static_cast<uint32_t>(ECA_GETFAIL));
    r.strings = {std::string(60, 'x')};
    std::vector<uint8_t> b = encode(0, 1, r, &status);
    EXPECT_EQ(stringAt(b, 0), std::string(39, 'x')) << "39 characters and the NUL";
}

TEST(caDbr, ArraysShortAndLongOfTheRequest)
{
    std::vector<uint16_t> data = {1, 2, 300};
    Reading r;
    r.type = Elem::UInt16;
    r.count = 3;
    // The reading holds a bare pointer, so data must outlive r, and count must not exceed what it
    // points to.
    r.array = data.data();
    std::vector<uint8_t> b = encode(19, 5, r); // TIME_LONG, 5 elements: 3 then zeros
    // One element is already in the 16 bytes, the other four add 4 each, which makes 32. The
    // elements start at 12, so the two missing ones are at 24 and 28.
    ASSERT_EQ(b.size(), 16u + 4 * 4);
    EXPECT_EQ(get32(&b[12]), 1u);
    EXPECT_EQ(get32(&b[20]), 300u);
    EXPECT_EQ(get32(&b[24]), 0u);
    EXPECT_EQ(get32(&b[28]), 0u);
    std::vector<uint8_t> c = encode(4, 2, r); // CHAR: 300 saturates
    EXPECT_EQ(c[0], 1);
    EXPECT_EQ(c[1], 2);
    // A byte array read as strings: every element its decimal number.
    std::vector<uint8_t> bytes = {65, 66};
    Reading rb;
    rb.type = Elem::UInt8;
    rb.count = 2;
    rb.array = bytes.data();
    // String elements lie 40 bytes apart. The byte 65 becomes the text "65", not the letter A.
    std::vector<uint8_t> s = encode(0, 2, rb);
    EXPECT_EQ(stringAt(s, 0), "65");
    EXPECT_EQ(stringAt(s, 40), "66");
}

TEST(caDbr, PutAckIsWriteOnlyAndClassNameNamesTheType)
{
    Reading r = scalarDouble(1);
    auto m = std::make_shared<Meta>();
    m->className = "ai";
    r.meta = m;
    uint32_t status;
    encode(dbrPutAckt, 1, r, &status);
    // The type is known and has a size, so the answer is ECA_GETFAIL. The unknown type 39 below
    // gets ECA_BADTYPE instead.
    EXPECT_EQ(status, static_cast<uint32_t>(ECA_GETFAIL));
    EXPECT_EQ(stringAt(encode(dbrClassName, 1, r), 0), "ai");
    r.status = 17;
    r.severity = 3;
    std::vector<uint8_t> ack = encode(dbrStsackString, 1, r);
    EXPECT_EQ(get16(&ack[0]), 17);
    EXPECT_EQ(get16(&ack[2]), 3);
    // Two acknowledge fields follow status and severity, so the string starts at 8.
    EXPECT_EQ(stringAt(ack, 8), "1");
    encode(39, 1, r, &status);
    EXPECT_EQ(status, static_cast<uint32_t>(ECA_BADTYPE));
}

TEST(caDbr, WritesDecodeOnlyTheValue)
{
    WriteValue v;
    // A single string put carries strlen + 1 bytes, padded.
    uint8_t abc[8] = {'a', 'b', 'c', 0, 0, 0, 0, 0};
    ASSERT_EQ(decodeWrite(0, 1, abc, 8, v), static_cast<uint32_t>(ECA_NORMAL));
    ASSERT_EQ(v.strings.size(), 1u);
    EXPECT_EQ(v.strings[0], "abc");
    // A full slot without a terminator: decoding must stop at the slot and keep 39 characters, as
    // on the reading side.
    uint8_t noNul[40];
    memset(noNul, 'z', sizeof noNul);
    ASSERT_EQ(decodeWrite(0, 1, noNul, 40, v), static_cast<uint32_t>(ECA_NORMAL));
    EXPECT_EQ(v.strings[0].size(), 39u);
    // The short form is for a single string. With two, the first has to fill its 40-byte slot, and
    // 8 bytes cannot hold that.
    EXPECT_EQ(decodeWrite(0, 2, abc, 8, v), static_cast<uint32_t>(ECA_BADCOUNT));

    uint8_t longs[8];
    put32(longs, static_cast<uint32_t>(-7));
    put32(longs + 4, 9);
    ASSERT_EQ(decodeWrite(5, 2, longs, 8, v), static_cast<uint32_t>(ECA_NORMAL));
    EXPECT_EQ(v.type, valLong);
    // Numeric writes arrive as doubles whatever the wire type, and a double holds each 32-bit
    // integer exactly. The wire type is kept beside them in v.type.
    EXPECT_EQ(v.numbers, (std::vector<double>{-7, 9}));
    // Three LONGs need 12 bytes and 8 were sent. The count has to be checked against the payload
    // before any element is read.
    EXPECT_EQ(decodeWrite(5, 3, longs, 8, v), static_cast<uint32_t>(ECA_BADCOUNT));
    // Zero elements are refused in a write, although dbrSize treats a count of 0 as one value for
    // a read.
    EXPECT_EQ(decodeWrite(5, 0, longs, 8, v), static_cast<uint32_t>(ECA_BADCOUNT));

    // TIME_DOUBLE: the value after status, severity and stamp; the rest is ignored.
    std::vector<uint8_t> td(24, 0xee);
    Reading r = scalarDouble(-3.5);
    dbrEncode(6, 1, r, td.data() + 16);
    ASSERT_EQ(decodeWrite(20, 1, td.data(), 24, v), static_cast<uint32_t>(ECA_NORMAL));
    EXPECT_EQ(v.numbers[0], -3.5);
    EXPECT_EQ(decodeWrite(37, 1, td.data(), 24, v), static_cast<uint32_t>(ECA_BADTYPE));
    EXPECT_EQ(decodeWrite(60, 1, td.data(), 24, v), static_cast<uint32_t>(ECA_BADTYPE));
}

// ---------------------------------------------------------------------------------------------
// The environment, from one table

struct EnvCase {
    // Also becomes the name of the test, so it must be unique and consist of letters and digits.
    const char *what;
    std::vector<std::pair<const char *, const char *>> env;
    // The start of the one problem expected, or "" for none.
    const char *problem;
    // Checks the resulting configuration. Where the input is refused, this is the default that
    // must remain in place.
    std::function<bool(const ServerConfig &)> holds;
};

const EnvCase envCases[] = {
    {"ServerPortNamesItsVariable", {{"EPICS_CAS_SERVER_PORT", "abc"}},
     "EPICS_CAS_SERVER_PORT: \"abc\" is not a port number; using 5064",
     [](const ServerConfig &c) { return c.port == 5064; }},
    {"FallbackIsNamedWhenItIsTheOneRead", {{"EPICS_CA_SERVER_PORT", "99999"}}, "EPICS_CA_SERVER_PORT: \"99999\"",
     [](const ServerConfig &c) { return c.port == 5064; }},
    {"ServerPortBeforeItsFallback", {{"EPICS_CAS_SERVER_PORT", "6000"}, {"EPICS_CA_SERVER_PORT", "7000"}}, "",
     [](const ServerConfig &c) { return c.port == 6000; }},
    {"BeaconPeriodMustBePositive", {{"EPICS_CAS_BEACON_PERIOD", "-1"}}, "EPICS_CAS_BEACON_PERIOD: \"-1\"",
     [](const ServerConfig &c) { return c.beaconPeriod == 15; }},
    {"InterfaceListKeepsTheGoodOnes", {{"EPICS_CAS_INTF_ADDR_LIST", "127.0.0.1 nonsense"}},
     "EPICS_CAS_INTF_ADDR_LIST: \"nonsense\" is not an IPv4 address",
     [](const ServerConfig &c) { return c.interfaces.size() == 1; }},
    {"BeaconAddressesTakeTheBeaconPort", {{"EPICS_CAS_BEACON_PORT", "6001"}, {"EPICS_CAS_BEACON_ADDR_LIST", "127.0.0.1"}},
     "", [](const ServerConfig &c) { return c.beaconAddresses.size() == 1 && ntohs(c.beaconAddresses[0].sin_port) == 6001; }},
    {"ArrayBytesOnlyWithoutAuto", {{"EPICS_CA_MAX_ARRAY_BYTES", "100000"}}, "",
     [](const ServerConfig &c) { return c.maxArrayBytes == 0; }},
    {"ArrayBytesWithAutoOff", {{"EPICS_CA_AUTO_ARRAY_BYTES", "NO"}, {"EPICS_CA_MAX_ARRAY_BYTES", "100000"}}, "",
     [](const ServerConfig &c) { return c.maxArrayBytes == 100000; }},
    {"AutoArrayBytesYesOrNo", {{"EPICS_CA_AUTO_ARRAY_BYTES", "maybe"}}, "EPICS_CA_AUTO_ARRAY_BYTES: \"maybe\" is not YES or NO",
     [](const ServerConfig &c) { return c.maxArrayBytes == 0; }},
    {"LimitsTaken",
     {{"GEMLO_CAS_MAX_CIRCUITS", "7"}, {"GEMLO_CAS_MAX_CHANNELS", "8"}, {"GEMLO_CAS_MAX_SUBSCRIPTIONS", "9"},
      {"GEMLO_CAS_MAX_CIRCUIT_SUBSCRIPTIONS", "10"}, {"GEMLO_CAS_MESSAGE_TMO", "2.5"}, {"GEMLO_CAS_IDLE_TMO", "0"}},
     "",
     [](const ServerConfig &c) {
         // The six values differ, so a limit stored in the wrong member is noticed. An idle
         // timeout of 0 is accepted, unlike a circuit count of 0 in the next case.
         return c.maxCircuits == 7 && c.maxChannels == 8 && c.maxSubscriptions == 9 && c.maxCircuitSubscriptions == 10 &&
                c.messageTimeout == 2.5 && c.idleTimeout == 0;
     }},
    {"ZeroCircuitsRefused", {{"GEMLO_CAS_MAX_CIRCUITS", "0"}}, "GEMLO_CAS_MAX_CIRCUITS: \"0\" is not a count",
     [](const ServerConfig &c) { return c.maxCircuits == 1000; }},
    {"NegativeChannelsRefused", {{"GEMLO_CAS_MAX_CHANNELS", "-5"}}, "GEMLO_CAS_MAX_CHANNELS: \"-5\"",
     [](const ServerConfig &c) { return c.maxChannels == 20000; }},
    {"TimeoutNotANumber", {{"GEMLO_CAS_MESSAGE_TMO", "soon"}}, "GEMLO_CAS_MESSAGE_TMO: \"soon\"",
     [](const ServerConfig &c) { return c.messageTimeout == 60; }},
};

class caEnvironment : public testing::TestWithParam<size_t> {
protected:
    // The variables belong to the process and outlive a test, so whatever the previous case or the
    // calling shell set has to go first.
    void SetUp() override
    {
        // Every variable of the table starts unset.
        std::vector<std::string> lines;
        ServerConfig::describeEnvironment(lines);
        // Each line starts with the name of its variable and an equals sign, so the list of names
        // comes from the server's table and need not be repeated here.
        for (const std::string &l : lines)
            unsetenv(l.substr(0, l.find('=')).c_str());
        // These are read as fallbacks and are cleared by name as well, or one set in the shell
        // would change the result.
        for (const char *v : {"EPICS_CA_SERVER_PORT", "EPICS_CA_REPEATER_PORT", "EPICS_CA_BEACON_PERIOD"})
            unsetenv(v);
    }
};

TEST_P(caEnvironment, ValuesAndProblemsNameTheirVariable)
{
    const EnvCase &k = envCases[GetParam()];
    for (const auto &e : k.env)
        setenv(e.first, e.second, 1);
    std::vector<std::string> problems;
    ServerConfig c = ServerConfig::fromEnvironment(problems);
    if (*k.problem) {
        ASSERT_EQ(problems.size(), 1u) << k.what;
        // Compares the start of the message only, so a case can give just the variable and the
        // offending text.
        EXPECT_EQ(problems[0].compare(0, strlen(k.problem), k.problem), 0) << problems[0];
    } else {
        // The message after << is evaluated only if the check fails, and then problems has a first
        // element.
        EXPECT_TRUE(problems.empty()) << problems[0];
    }
    EXPECT_TRUE(k.holds(c)) << k.what;
    // casr shows the value each variable of the table took, and where a fallback gave it.
    std::vector<std::string> lines;
    ServerConfig::describeEnvironment(lines);
    for (const auto &e : k.env) {
        std::string value = std::string("\"") + e.second + "\"";
        for (const std::string &l : lines) {
            // The comparison includes the equals sign, so a name that is merely the start of a
            // longer one does not match. The second half finds a line whose value came from this
            // variable as a fallback. A variable that no line names is not checked.
            bool names = l.compare(0, strlen(e.first) + 1, std::string(e.first) + "=") == 0 ||
                         l.find(std::string(" from ") + e.first) != std::string::npos;
            if (names) {
                EXPECT_NE(l.find(value), std::string::npos) << l;
            }
        }
    }
}

// The parameter is an index into envCases, and the end of the range is exclusive. A new row in the
// table is picked up without a change here.
INSTANTIATE_TEST_SUITE_P(Table, caEnvironment, testing::Range<size_t>(0, sizeof envCases / sizeof envCases[0]),
                         [](const testing::TestParamInfo<size_t> &i) { return std::string(envCases[i.param].what); });
