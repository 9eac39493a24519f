/* Channel Access protocol constants: commands, ports, sizes, status codes, access bits and the
 * DBR type numbers of the wire. Everything is in namespace ca, so the record layer's own DBR_/DBE_
 * names never meet these. */
#ifndef INC_caProto_H
#define INC_caProto_H

#include <stdint.h>

namespace ca {

/* The protocol revision this server speaks: 4.13. */
constexpr uint16_t minorVersion = 13;
/* Oldest client served: 4.4 creates channels by name. */
constexpr uint16_t minorOldestClient = 4;
/* From 4.9 on a peer understands the extended header. */
constexpr uint16_t minorExtendedHeader = 9;
/* From 4.11 on a search datagram's reply starts with VERSION carrying the sequence number. */
constexpr uint16_t minorUdpSequence = 11;
/* From 4.13 on a count of 0 asks for the current length. */
constexpr uint16_t minorDynamicCount = 13;

constexpr uint16_t serverPortDefault = 5064;
constexpr uint16_t repeaterPortDefault = 5065;

enum Command : uint16_t {
    cmdVersion = 0,
    cmdEventAdd = 1,
    cmdEventCancel = 2,
    cmdRead = 3,
    cmdWrite = 4,
    cmdSnapshot = 5,
    cmdSearch = 6,
    cmdBuild = 7,
    cmdEventsOff = 8,
    cmdEventsOn = 9,
    cmdReadSync = 10,
    cmdError = 11,
    cmdClearChannel = 12,
    cmdBeacon = 13,
    cmdNotFound = 14,
    cmdReadNotify = 15,
    cmdReadBuild = 16,
    cmdRepeaterConfirm = 17,
    cmdCreateChan = 18,
    cmdWriteNotify = 19,
    cmdClientName = 20,
    cmdHostName = 21,
    cmdAccessRights = 22,
    cmdEcho = 23,
    cmdRepeaterRegister = 24,
    cmdSignal = 25,
    cmdCreateChFail = 26,
    cmdServerDisconn = 27,
};

/* Search reply flags. */
constexpr uint16_t searchDoReply = 10;
constexpr uint16_t searchDontReply = 5;

/* Header sizes and limits. */
constexpr uint32_t headerSize = 16;
constexpr uint32_t extendedHeaderSize = 24;
constexpr uint32_t maxUdpSend = 1024;
constexpr uint32_t maxUdpRecv = 0xffff + 16;
constexpr uint32_t maxTcpSmall = 16384;
constexpr uint32_t maxNameLength = 500;
/* CLIENT_NAME / HOST_NAME payloads are refused past this. */
constexpr uint32_t maxIdentityLength = 511;
constexpr uint32_t maxPriority = 99;
/* Largest payload the standard header carries; from 0xffff on the extended header is used. */
constexpr uint32_t maxStandardPayload = 0xfff8;

constexpr uint32_t accessRead = 1;
constexpr uint32_t accessWrite = 2;

/* Monitor event bits. */
constexpr uint16_t eventValue = 1;
constexpr uint16_t eventLog = 2;
constexpr uint16_t eventAlarm = 4;
constexpr uint16_t eventProperty = 8;

/* Status codes: (message number << 3) | severity. */
enum Status : uint32_t {
    ECA_NORMAL = 1,
    ECA_ALLOCMEM = 48,
    ECA_TOLARGE = 72,
    ECA_TIMEOUT = 80,
    ECA_BADTYPE = 114,
    ECA_INTERNAL = 142,
    ECA_GETFAIL = 152,
    ECA_PUTFAIL = 160,
    ECA_BADCOUNT = 176,
    ECA_BADSTR = 186,
    ECA_BADMONID = 242,
    ECA_DEFUNCT = 278,
    ECA_PUTCBINPROG = 362,
    ECA_NORDACCESS = 368,
    ECA_NOWTACCESS = 376,
    ECA_NOCONVERT = 400,
    ECA_BADCHID = 410,
    ECA_16KARRAYCLIENT = 464,
};

/* DBR value types (type % 7 for the structured types 0-34). */
enum DbrValue : uint16_t {
    valString = 0,
    valShort = 1,
    valFloat = 2,
    valEnum = 3,
    valChar = 4,
    valLong = 5,
    valDouble = 6,
};

/* DBR classes (type / 7). */
enum DbrClass : uint16_t {
    classPlain = 0,
    classSts = 1,
    classTime = 2,
    classGr = 3,
    classCtrl = 4,
};

/* The types after the 35 structured ones. */
constexpr uint16_t dbrPutAckt = 35;
constexpr uint16_t dbrPutAcks = 36;
constexpr uint16_t dbrStsackString = 37;
constexpr uint16_t dbrClassName = 38;
constexpr uint16_t dbrLast = 38;

constexpr uint32_t maxStringSize = 40;
constexpr uint32_t maxUnitsSize = 8;
constexpr uint32_t maxEnumStringSize = 26;
constexpr uint32_t maxEnumStates = 16;

/* Seconds between the POSIX epoch and the protocol's, 1990-01-01 UTC. */
constexpr uint32_t posixTimeAtEpoch = 631152000u;

/* Alarm severities and the statuses this server sets. */
constexpr int16_t severityNone = 0;
constexpr int16_t severityMinor = 1;
constexpr int16_t severityMajor = 2;
constexpr int16_t severityInvalid = 3;

} // namespace ca

#endif
