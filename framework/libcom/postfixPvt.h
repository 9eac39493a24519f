#ifndef INC_postfixPvt_H
#define INC_postfixPvt_H

// The byte code postfix() writes and calcPerform() runs: one byte per element; a literal is
// followed by its value (int32 or double, native byte order, unaligned), a function of any
// number of arguments by their count.
namespace calc {

enum Op : unsigned char {
    END = 0,
    LIT_INT,     // + 4 bytes
    LIT_DOUBLE,  // + 8 bytes
    FETCH_A,     // .. FETCH_A + 11 = FETCH_L
    FETCH_VAL = FETCH_A + 12,
    STORE_A,     // .. STORE_A + 11 = STORE_L
    CONST_PI = STORE_A + 12,
    CONST_D2R,
    CONST_R2D,
    RANDOM,
    ADD, SUB, MUL, DIV, MOD, POW,
    NEG, LNOT, BNOT,
    LT, LE, GT, GE, EQ, NE,
    BAND, LAND, SHL, SHR_A, SHR_L,
    BOR, BXOR, LOR,
    ABS, SQRT, EXP, LOG10, LN, SIN, COS, TAN, ASIN, ACOS, ATAN, SINH, COSH, TANH,
    CEIL, FLOOR, NINT, ISINF,
    ATAN2, FMOD,
    MIN, MAX, FINITE, ISNAN,  // + 1 byte: the number of arguments
    COND_IF, COND_ELSE, COND_END,
    OP_COUNT
};

constexpr int nArgs = 12;  // A..L

// Bytes that follow an op in the code.
inline int operandBytes(unsigned char op)
{
    switch (op) {
    case LIT_INT: return 4;
    case LIT_DOUBLE: return 8;
    case MIN: case MAX: case FINITE: case ISNAN: return 1;
    default: return 0;
    }
}

}  // namespace calc

#endif
