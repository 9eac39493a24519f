#ifndef INC_macLib_H
#define INC_macLib_H

/* Macro substitution: one set of rules for the shell, database and substitution files and the
 * access rules.
 *
 *   $(NAME) ${NAME}      the value of NAME, itself expanded when used
 *   $(NAME=default)      the default when NAME is undefined (it may hold references)
 *   $(A$(B))             a name built from macros
 *   $(NAME,X=1,Y=2)      X and Y defined while this reference is expanded
 *   '...'                no expansion inside single quotes
 *   \$                   not a reference
 *
 * In the string given, quotes and backslashes are kept; in macro values they are removed. An
 * undefined macro becomes "$(NAME,undefined)" and one that refers to itself
 * "$(NAME,recursive)", each with a message (undefined ones as written and silently when warnings
 * are suppressed), and the expansion reports failure. A handle is for one thread at a time. */

#ifdef __cplusplus
extern "C" {
#endif

typedef struct mac_handle MAC_HANDLE;

/* A handle with the given name/value pairs (NULL-terminated; may be NULL). A pair with the
 * name "" and the value "environ" makes the process environment a fallback for names the
 * handle does not define. Returns 0, or -1. */
long macCreateHandle(MAC_HANDLE **handle, const char *pairs[]);
/* Non-zero: undefined macros are left as written, without a message. */
void macSuppressWarning(MAC_HANDLE *handle, int falseTrue);
/* Expands src into dest (at most capacity bytes with the terminator). Returns the length of
 * the result, negated when a macro was undefined or recursive. */
long macExpandString(MAC_HANDLE *handle, const char *src, char *dest, long capacity);
/* Defines name at the current scope; a NULL value undefines it there. Returns the length of
 * the value (0 for NULL), or -1. */
long macPutValue(MAC_HANDLE *handle, const char *name, const char *value);
/* The expanded value of name into value (capacity bytes). Returns its length, negated when
 * the expansion failed, or -1 when name is undefined (value left alone). */
long macGetValue(MAC_HANDLE *handle, const char *name, char *value, long capacity);
long macDeleteHandle(MAC_HANDLE *handle);
/* Definitions made after a push go when the matching pop comes. */
long macPushScope(MAC_HANDLE *handle);
long macPopScope(MAC_HANDLE *handle);
/* Prints the definitions, innermost scope first. */
long macReportMacros(MAC_HANDLE *handle);

/* Parses "A=1, B = x y ,C=\"q,r\",D" into *pairs, a NULL-terminated name/value array in one
 * block for free(): blanks around '=' and ',' are dropped, blanks inside values kept, quotes and
 * escapes removed from names and kept in values, a name without '=' has the value NULL.
 * Returns the number of pairs, or -1 (with a message) when the text is malformed. handle may be
 * NULL. */
long macParseDefns(MAC_HANDLE *handle, const char *defns, char **pairs[]);
/* Defines each pair, in order, so later ones win. Returns how many. */
long macInstallMacros(MAC_HANDLE *handle, char *pairs[]);

/* str expanded against the environment; a new string for free(), or NULL when a macro was
 * undefined or recursive. */
char *macEnvExpand(const char *str);
/* str expanded against macros (may be NULL) and then the environment; as macEnvExpand. */
char *macDefExpand(const char *str, MAC_HANDLE *macros);

#ifdef __cplusplus
}
#endif

#endif
