#ifndef INC_initHooks_H
#define INC_initHooks_H

/* The IOC's initialisation states, in the order iocInit passes through them. */
typedef enum {
    initHookAtIocBuild = 0,
    initHookAtBeginning,
    initHookAfterCallbackInit,
    initHookAfterCaLinkInit,
    initHookAfterInitDrvSup,
    initHookAfterInitRecSup,
    initHookAfterInitDevSup,
    initHookAfterInitDatabase,
    initHookAfterFinishDevSup,
    initHookAfterScanInit,
    initHookAfterInitialProcess,
    initHookAfterCaServerInit,
    initHookAfterIocBuilt,
    initHookAtIocRun,
    initHookAfterDatabaseRunning,
    initHookAfterCaServerRunning,
    initHookAfterIocRunning
} initHookState;

typedef void (*initHookFunction)(initHookState state);

#ifdef __cplusplus
extern "C" {
#endif
/* Adds func to the list called for every state; returns 0. */
int initHookRegister(initHookFunction func);
/* Calls every registered function with state, in registration order. */
void initHookAnnounce(initHookState state);
/* "initHookAfterIocRunning" etc.; "Not an initHookState" for other values. */
const char *initHookName(int state);
#ifdef __cplusplus
}
#endif

#endif
