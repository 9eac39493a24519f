// The bo record: a binary output with state names, HIGH (momentary) and the invalid-output action.
#include "dbBo.h"

// Binds the bo record type to the shared bo routines. process passes false to boProcessCommon,
// where busy passes true to hold back completion; the two device sets differ in name and in the
// write routine they call.
static long process(dbCommon *prec) { return boProcessCommon(prec, false); }

#define R boRecord
static const dbFldDes boFields[] = {BO_FIELDS(R)};
static const rset boRset = {boInit, process, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                            boEnumStr, boEnumStrs, boPutEnumStr, nullptr, nullptr, nullptr};
static const dbRecordType boType = {"bo", boFields, NFIELDS(boFields), sizeof(R), &boRset, nullptr, 0, "VAL"};
static dbTypeRegistrar reg(&boType);

static const dset softDev = {"Soft Channel", nullptr, nullptr, nullptr, nullptr, boSoftWrite, nullptr, false};
static const dset rawDev = {"Raw Soft Channel", nullptr, nullptr, nullptr, nullptr, boRawWrite, nullptr, false};
static dbDeviceRegistrar d1("bo", &softDev), d2("bo", &rawDev);
