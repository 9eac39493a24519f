#ifndef INC_iocsh_H
#define INC_iocsh_H

typedef enum {
    iocshArgInt,
    iocshArgDouble,
    iocshArgString,
    iocshArgPdbbase,
    iocshArgArgv,
    iocshArgPersistentString
} iocshArgType;

typedef union iocshArgBuf {
    int    ival;
    double dval;
    char  *sval;
    void  *vval;
    struct {
        int    ac;
        char **av;
    } aval;
} iocshArgBuf;

typedef struct iocshArg {
    const char  *name;
    iocshArgType type;
} iocshArg;

typedef struct iocshFuncDef {
    const char              *name;
    int                      nargs;
    const iocshArg * const  *arg;
    const char              *usage;
} iocshFuncDef;

typedef void (*iocshCallFunc)(const iocshArgBuf *argBuf);

/* A variable the "var" command shows and sets: pval points at an int (iocshArgInt) or a double
   (iocshArgDouble) that lives as long as the shell. */
typedef struct iocshVarDef {
    const char  *name;
    iocshArgType type;
    void        *pval;
} iocshVarDef;

#ifdef __cplusplus
extern "C" {
#endif
/* Adds (or replaces) a command. The definition must outlive the shell. */
void iocshRegister(const iocshFuncDef *piocshFuncDef, iocshCallFunc func);
/* Runs a script (NULL: standard input) until its end or "exit". Returns 0, or non-zero when the
   script cannot be read. */
int iocsh(const char *pathname);
/* Runs one line. Returns 0, or non-zero when the line was refused (unknown command, bad argument). */
int iocshCmd(const char *cmd);
/* Adds (or replaces) the variables of a table ended by an entry with a NULL name. */
void iocshRegisterVariable(const iocshVarDef *piocshVarDef);
/* Sets (or with NULL value, removes) a shell variable, also in the process environment. */
void epicsEnvSet(const char *name, const char *value);
#ifdef __cplusplus
}
#endif

#endif
