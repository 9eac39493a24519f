/* Channel Access message framing: the standard and extended headers, payload padding, and a
 * receive buffer that cuts a byte stream into whole messages within a size limit. */
#ifndef INC_caMessage_H
#define INC_caMessage_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "caProto.h"

namespace ca {

/* The command's name in the protocol ("WRITE_NOTIFY"), or "command N". */
std::string commandName(uint16_t command);
/* "DBR_TIME_DOUBLE", or "DBR type N". */
std::string dbrTypeName(uint16_t type);

/* Big-endian stores and loads. */
inline void put16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void put32(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
inline uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t get32(const uint8_t *p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

/* Payloads are padded to a multiple of 8. */
inline uint32_t padded(uint32_t n) { return (n + 7u) & ~7u; }

struct Header {
    uint16_t command = 0;
    uint32_t payloadSize = 0;
    uint16_t dataType = 0;
    uint32_t count = 0;
    uint32_t param1 = 0;
    uint32_t param2 = 0;
    bool extended = false; /* as received */

    Header() = default;
    Header(uint16_t cmd, uint32_t size, uint16_t type, uint32_t cnt, uint32_t p1, uint32_t p2)
        : command(cmd), payloadSize(size), dataType(type), count(cnt), param1(p1), param2(p2)
    {
    }
};

/* Whether a message with this payload and count needs the extended header. */
inline bool needsExtended(uint32_t payloadSize, uint32_t count)
{
    return payloadSize >= 0xffff || count >= 0xffff;
}

/* Writes h (payloadSize already padded) at out in the form its sizes need: 16 or 24 bytes,
   returned. */
size_t encodeHeader(uint8_t *out, const Header &h);

/* Reads a header from avail bytes at p. Returns the bytes it takes (16 or 24), or 0 when more are
   needed. The extended form is recognised only when extendedAllowed. */
size_t decodeHeader(const uint8_t *p, size_t avail, bool extendedAllowed, Header &h);

/* Appends a whole message: header, payload, zero padding. */
void appendMessage(std::vector<uint8_t> &out, const Header &h, const void *payload, size_t size);

/* The payload of an ERROR about request: its header as received, then text and zero padding. */
void appendError(std::vector<uint8_t> &out, const Header &request, uint32_t cid, uint32_t status,
                 const std::string &text);

/* A NUL-terminated name inside a payload: the name, or false when there is no NUL or it is longer
   than maxLength. */
bool payloadString(const uint8_t *payload, uint32_t size, uint32_t maxLength, std::string &out);

/* Cuts a TCP byte stream into messages. The buffer grows with the bytes that arrived, never
   with the size a header announces, and lets go of a large message's room once it is taken. A
   payload past the limit is skipped as it arrives and reported once, so the circuit can answer
   and go on; a size that is not a multiple of 8 ends the stream. */
class Framer {
public:
    enum Kind { None, Message, Oversized, Misaligned };

    explicit Framer(uint32_t maxPayload);

    /* Room for at least want bytes to receive into (more only as a message's bytes arrive). */
    uint8_t *space(size_t want, size_t &room);
    /* Adds n bytes received into space(). */
    void commit(size_t n);
    /* Adds bytes (tests and the fuzz target). */
    void feed(const uint8_t *data, size_t n);

    /* The next whole message. Message: h and payload (h.payloadSize bytes, valid until the next
       call). Oversized: h of a message whose payload is being discarded. Misaligned: h, and
       nothing more comes out. None: more bytes are needed. */
    Kind next(Header &h, const uint8_t *&payload);

    void setExtendedAllowed(bool allowed) { extendedAllowed_ = allowed; }
    uint32_t maxPayload() const { return maxPayload_; }
    /* Gives back a large message's room once nothing is held. */
    void trim();
    /* Bytes received and not yet taken. */
    size_t pending() const { return end_ - begin_; }
    /* Whether a message has begun and not ended: bytes of it are held or still to be skipped. */
    bool midMessage() const { return end_ > begin_ || discard_ > 0; }
    /* The header of the message begun, when it is complete (false otherwise), and the payload
       bytes it still waits for. */
    bool partial(Header &h, uint64_t &missing) const;
    /* Bytes the buffer holds room for (tests: it follows what arrived). */
    size_t capacity() const { return buf_.capacity(); }

private:
    std::vector<uint8_t> buf_;
    size_t begin_ = 0, end_ = 0;
    uint64_t discard_ = 0;
    Header discarding_; /* the oversized message being skipped */
    uint32_t maxPayload_;
    bool extendedAllowed_ = false;
    bool failed_ = false;
};

} // namespace ca

#endif
