#ifndef INC_epicsExport_H
#define INC_epicsExport_H

typedef void (*REGISTRAR)(void);

#ifdef __cplusplus
extern "C" {
#endif
/* Records a registrar; done for every epicsExportRegistrar when its library loads. */
void registrarAdd(const char *name, REGISTRAR func);
/* Calls every recorded registrar that has not been called yet, in load order. */
void registrarCallAll(void);
/* The registrar recorded under name, or NULL. */
REGISTRAR registrarFind(const char *name);
#ifdef __cplusplus
}
#endif

#define EPICS_EXPORT_PFUNC(name) pvar_func_##name

/* Publishes func as the exported pointer pvar_func_<func> and records it, so the IOC application
   calls it once at start. */
#ifdef __cplusplus
#define epicsExportRegistrar(func)                                                          \
    extern "C" __attribute__((visibility("default"))) REGISTRAR EPICS_EXPORT_PFUNC(func);  \
    REGISTRAR EPICS_EXPORT_PFUNC(func) = (REGISTRAR)(void *)&func;                         \
    static const int epicsRegistrarRecorded_##func __attribute__((unused)) =              \
        (registrarAdd(#func, EPICS_EXPORT_PFUNC(func)), 0)
#endif

#endif
