#ifndef INC_postfix_H
#define INC_postfix_H

/* The calc expression language: postfix() compiles an infix expression into a byte code that
 * calcPerform() evaluates against the arguments A..L (and VAL, passed in *presult). */

#ifdef __cplusplus
extern "C" {
#endif

/* Size of the argument array calcPerform reads and stores; the language names A..L. */
#define CALCPERFORM_NARGS 21
/* Deepest evaluation stack an expression may need. */
#define CALCPERFORM_STACK 80

/* Bytes of compiled code an infix text of n bytes (its field size, terminator included) may
 * need. */
#define INFIX_TO_POSTFIX_SIZE(n) ((n) * 21 / 6)

#define CALC_ERR_NONE 0
#define CALC_ERR_TOOMANY 1
#define CALC_ERR_BAD_LITERAL 2
#define CALC_ERR_BAD_ASSIGNMENT 3
#define CALC_ERR_BAD_SEPERATOR 4
#define CALC_ERR_PAREN_NOT_OPEN 5
#define CALC_ERR_PAREN_OPEN 6
#define CALC_ERR_CONDITIONAL 7
#define CALC_ERR_INCOMPLETE 8
#define CALC_ERR_UNDERFLOW 9
#define CALC_ERR_OVERFLOW 10
#define CALC_ERR_SYNTAX 11
#define CALC_ERR_NULL_ARG 12
#define CALC_ERR_INTERNAL 13

/* Compiles psrc into ppostfix (at least INFIX_TO_POSTFIX_SIZE(strlen(psrc) + 1) bytes).
 * Returns 0, or -1 with *perror set to a CALC_ERR_ code; on failure ppostfix holds code that
 * calcPerform refuses. */
long postfix(const char *psrc, unsigned char *ppostfix, short *perror);

/* postfix(), also giving in *pposition the offset in psrc at which the error was found (the
 * length of psrc for an expression that ends too early); pposition may be NULL. */
long postfixPos(const char *psrc, unsigned char *ppostfix, short *perror, int *pposition);

/* Evaluates compiled code. parg holds A..L (stores by := write there); *presult holds VAL on
 * entry and the result on return. Returns 0, or -1 when the code is not valid. */
long calcPerform(double *parg, double *presult, const unsigned char *ppostfix);

/* Which arguments the code reads before storing them (bit 0 = A) and which it stores. */
long calcArgUsage(const unsigned char *ppostfix, unsigned long *pinputs,
                  unsigned long *pstores);

/* The text of a CALC_ERR_ code. */
const char *calcErrorStr(short error);

#ifdef __cplusplus
}
#endif

#endif
