#ifndef INC_dbLoadTemplate_H
#define INC_dbLoadTemplate_H

#ifdef __cplusplus
extern "C" {
#endif

/* Reads a substitution file: each set of substitutions in it loads its database file once,
 * through dbLoadRecords, with macros of the command line ("P=13GEM1:"), then the file's global
 * definitions seen so far, then the set's own (later ones win). The substitution file's text is
 * itself expanded with the command line's macros first. Returns 0 when the file was read, even
 * if a load failed; -1 when it could not be opened or has a syntax error (loads before the
 * error stay). */
int dbLoadTemplate(const char *sub_file, const char *cmd_collect);

/* The most names a pattern may have (100). */
extern int dbTemplateMaxVars;

#ifdef __cplusplus
}
#endif

#endif
