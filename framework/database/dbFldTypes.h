#ifndef INC_dbFldTypes_H
#define INC_dbFldTypes_H

/* Types of record fields, numbered as the platform numbers them, and the value types of the
   network protocol. A field's type says how it is stored; the network type says how it is
   served (dbDBRnewToDBRold maps the one to the other). */

typedef enum {
    DBF_STRING = 0,
    DBF_CHAR = 1,
    DBF_UCHAR = 2,
    DBF_SHORT = 3,
    DBF_USHORT = 4,
    DBF_LONG = 5,
    DBF_ULONG = 6,
    DBF_INT64 = 7,
    DBF_UINT64 = 8,
    DBF_FLOAT = 9,
    DBF_DOUBLE = 10,
    DBF_ENUM = 11,
    DBF_MENU = 12,
    DBF_DEVICE = 13,
    DBF_INLINK = 14,
    DBF_OUTLINK = 15,
    DBF_FWDLINK = 16,
    DBF_NOACCESS = 17
} dbfType;
#define DBF_NTYPES 18

/* The plain value types of Channel Access (db_access.h). */
typedef enum {
    DBR_STRING = 0, /* char[MAX_STRING_SIZE] */
    DBR_SHORT = 1,  /* epicsInt16 */
    DBR_FLOAT = 2,  /* epicsFloat32 */
    DBR_ENUM = 3,   /* epicsUInt16 */
    DBR_CHAR = 4,   /* epicsUInt8 */
    DBR_LONG = 5,   /* epicsInt32 */
    DBR_DOUBLE = 6  /* epicsFloat64 */
} dbrType;
#define DBR_INT DBR_SHORT
#define DBR_NTYPES 7

#ifdef __cplusplus
extern "C" {
#endif
/* The network type a field of type f is served as; -1 for DBF_NOACCESS. */
int dbDBRnewToDBRold(int f);
/* Size of one element of a network type; 0 for a number that is not one. */
unsigned dbrValueSize(int dbrType);
/* "DBF_STRING" ... "DBF_NOACCESS", "DBR_STRING" ... "DBR_DOUBLE"; "DBF_unknown" out of range. */
const char *dbfTypeName(int dbfType);
const char *dbrTypeName(int dbrType);
#ifdef __cplusplus
}
#endif

#endif
