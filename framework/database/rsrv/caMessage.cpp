// Channel Access headers, padding and the stream framer.
#include "caMessage.h"

#include <string.h>

#include <algorithm>

namespace ca {

// A number past the table gives its decimal form, so 40 becomes "command 40".
std::string commandName(uint16_t command)
{
    // Indexed by the command number: entry n must name the Command value n, so a name added or
    // moved in the middle would mislabel those after it.
    static const char *const names[] = {
        "VERSION",     "EVENT_ADD",     "EVENT_CANCEL", "READ",         "WRITE",        "SNAPSHOT",
        "SEARCH",      "BUILD",         "EVENTS_OFF",   "EVENTS_ON",    "READ_SYNC",    "ERROR",
        "CLEAR_CHANNEL", "RSRV_IS_UP",  "NOT_FOUND",    "READ_NOTIFY",  "READ_BUILD",   "REPEATER_CONFIRM",
        "CREATE_CHAN", "WRITE_NOTIFY",  "CLIENT_NAME",  "HOST_NAME",    "ACCESS_RIGHTS", "ECHO",
        "REPEATER_REGISTER", "SIGNAL",  "CREATE_CH_FAIL", "SERVER_DISCONN",
    };
    if (command < sizeof names / sizeof names[0])
        return names[command];
    return "command " + std::to_string(command);
}

std::string dbrTypeName(uint16_t type)
{
    static const char *const classes[] = {"DBR_", "DBR_STS_", "DBR_TIME_", "DBR_GR_", "DBR_CTRL_"};
    static const char *const values[] = {"STRING", "SHORT", "FLOAT", "ENUM", "CHAR", "LONG", "DOUBLE"};
    static const char *const others[] = {"DBR_PUT_ACKT", "DBR_PUT_ACKS", "DBR_STSACK_STRING", "DBR_CLASS_NAME"};
    // Types 0 to 34 are five classes of seven value types: 20 is 2 * 7 + 6, which gives
    // "DBR_TIME_" and "DOUBLE".
    if (type < 35)
        return std::string(classes[type / 7]) + values[type % 7];
    if (type <= dbrLast)
        return others[type - 35];
    return "DBR type " + std::to_string(type);
}

// The sizes in h choose the form and h.extended is not looked at. out needs 24 bytes of room when
// payloadSize or count reaches 0xffff.
size_t encodeHeader(uint8_t *out, const Header &h)
{
    put16(out, h.command);
    put16(out + 4, h.dataType);
    put32(out + 8, h.param1);
    put32(out + 12, h.param2);
    if (!needsExtended(h.payloadSize, h.count)) {
        put16(out + 2, static_cast<uint16_t>(h.payloadSize));
        put16(out + 6, static_cast<uint16_t>(h.count));
        return headerSize;
    }
    // A size field of 0xffff with a count of 0 marks the extended form; the real 32-bit values
    // follow at offsets 16 and 20.
    put16(out + 2, 0xffff);
    put16(out + 6, 0);
    put32(out + 16, h.payloadSize);
    put32(out + 20, h.count);
    return extendedHeaderSize;
}

// h is filled as soon as 16 bytes are there, even when the extended part is still missing and 0 is
// returned, so its contents count only after a non-zero return.
size_t decodeHeader(const uint8_t *p, size_t avail, bool extendedAllowed, Header &h)
{
    if (avail < headerSize)
        return 0;
    h.command = get16(p);
    h.payloadSize = get16(p + 2);
    h.dataType = get16(p + 4);
    h.count = get16(p + 6);
    h.param1 = get32(p + 8);
    h.param2 = get32(p + 12);
    h.extended = false;
    // Without extendedAllowed a size field of 0xffff is taken literally, as 65535 bytes.
    if (h.payloadSize != 0xffff || !extendedAllowed)
        return headerSize;
    if (avail < extendedHeaderSize)
        return 0;
    h.payloadSize = get32(p + 16);
    h.count = get32(p + 20);
    h.extended = true;
    return extendedHeaderSize;
}

// The payload size written comes from size, not from h.payloadSize. Messages already in out stay,
// so several can be built up in one buffer.
void appendMessage(std::vector<uint8_t> &out, const Header &h, const void *payload, size_t size)
{
    Header w = h;
    w.payloadSize = padded(static_cast<uint32_t>(size));
    uint8_t head[extendedHeaderSize];
    size_t n = encodeHeader(head, w);
    size_t at = out.size();
    // The new room is zeroed, which supplies the padding: 13 payload bytes are announced as 16 and
    // followed by three zeros.
    out.resize(at + n + w.payloadSize, 0);
    memcpy(&out[at], head, n);
    if (size)
        memcpy(&out[at + n], payload, size);
}

void appendError(std::vector<uint8_t> &out, const Header &request, uint32_t cid, uint32_t status,
                 const std::string &text)
{
    // The request's header goes back in the form it came, so the client finds its ids in it.
    uint8_t body[extendedHeaderSize + 256] = {};
    size_t n;
    put16(body, request.command);
    put16(body + 4, request.dataType);
    put32(body + 8, request.param1);
    put32(body + 12, request.param2);
    if (request.extended) {
        put16(body + 2, 0xffff);
        put32(body + 16, request.payloadSize);
        put32(body + 20, request.count);
        n = extendedHeaderSize;
    } else {
        put16(body + 2, static_cast<uint16_t>(request.payloadSize));
        put16(body + 6, static_cast<uint16_t>(request.count));
        n = headerSize;
    }
    // Long text is cut so that a zero byte always remains in body: 280 - 16 - 1 = 263 characters
    // after a standard header, 255 after an extended one.
    size_t len = std::min(text.size(), sizeof body - n - 1);
    memcpy(body + n, text.data(), len);
    appendMessage(out, Header(cmdError, 0, 0, 0, cid, status), body, n + len + 1);
}

// out is written only on success.
bool payloadString(const uint8_t *payload, uint32_t size, uint32_t maxLength, std::string &out)
{
    const void *nul = size ? memchr(payload, 0, size) : nullptr;
    if (!nul)
        return false;
    size_t len = static_cast<const uint8_t *>(nul) - payload;
    if (len > maxLength)
        return false;
    out.assign(reinterpret_cast<const char *>(payload), len);
    return true;
}

Framer::Framer(uint32_t maxPayload) : maxPayload_(maxPayload) {}

namespace {
// Room kept between messages; a larger buffer left by a large message is given back.
constexpr size_t keptRoom = 256 * 1024;
} // namespace

void Framer::trim()
{
    // The indices go back to the front only when no byte is held, so an unfinished message is
    // never lost.
    if (begin_ == end_) {
        begin_ = end_ = 0;
        // Swapping with an empty vector frees the memory; clear() would keep the capacity.
        if (buf_.capacity() > keptRoom)
            std::vector<uint8_t>().swap(buf_);
    }
}

// May move or reallocate the buffer, so a payload pointer from next() is dead after this call. The
// bytes written here join the stream only with commit().
uint8_t *Framer::space(size_t want, size_t &room)
{
    if (want <= keptRoom)
        trim();
    // buf_.size() is the usable room and end_ the part in use. With size 100, begin_ 60, end_ 90
    // and want 50, moving 30 bytes to the front leaves 70 free and nothing grows.
    if (buf_.size() - end_ < want) {
        // Move what is left to the front before growing.
        if (begin_ > 0) {
            memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        if (buf_.size() - end_ < want)
            buf_.resize(end_ + want);
    }
    room = buf_.size() - end_;
    return buf_.data() + end_;
}

// n must not exceed the room that space() returned.
void Framer::commit(size_t n) { end_ += n; }

void Framer::feed(const uint8_t *data, size_t n)
{
    if (!n)
        return;
    size_t room;
    uint8_t *p = space(n, room);
    memcpy(p, data, n);
    commit(n);
}

Framer::Kind Framer::next(Header &h, const uint8_t *&payload)
{
    if (failed_)
        return None;
    // Finishes skipping an oversized payload before a header is looked for: with 1000 bytes to
    // skip and 300 held, 700 remain and the answer is None.
    if (discard_) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(discard_, end_ - begin_));
        begin_ += n;
        discard_ -= n;
        if (discard_)
            return None;
    }
    size_t n = decodeHeader(buf_.data() + begin_, end_ - begin_, extendedAllowed_, h);
    if (!n)
        return None;
    // The failure is permanent: held bytes are dropped and later calls return None.
    if (h.payloadSize & 7u) {
        failed_ = true;
        begin_ = end_;
        return Misaligned;
    }
    if (h.payloadSize > maxPayload_) {
        // The header is consumed at once and kept in discarding_ for partial(). Later calls go on
        // in the discard branch above, so Oversized is reported once per message.
        begin_ += n;
        discard_ = h.payloadSize;
        discarding_ = h;
        size_t now = static_cast<size_t>(std::min<uint64_t>(discard_, end_ - begin_));
        begin_ += now;
        discard_ -= now;
        return Oversized;
    }
    // The rest comes into room made as it arrives (space()), not reserved for what is announced.
    if (end_ - begin_ < n + h.payloadSize)
        return None;
    // The payload is not copied: it points into buf_, where the bytes stay after begin_ has moved
    // past them.
    payload = buf_.data() + begin_ + n;
    begin_ += n + h.payloadSize;
    return Message;
}

// Meant to follow a next() that returned None. With a whole message still held, the subtraction
// below could wrap around.
bool Framer::partial(Header &h, uint64_t &missing) const
{
    if (discard_) {
        h = discarding_;
        missing = discard_;
        return true;
    }
    size_t n = decodeHeader(buf_.data() + begin_, end_ - begin_, extendedAllowed_, h);
    if (!n)
        return false;
    // A standard header announcing 800 bytes with 216 held gives 16 + 800 - 216 = 600.
    missing = n + static_cast<uint64_t>(h.payloadSize) - (end_ - begin_);
    return true;
}

} // namespace ca
