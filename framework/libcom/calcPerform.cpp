// Runs the byte code of postfix() on a fixed stack; no allocation, safe on any thread.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>

#include "postfix.h"
#include "postfixPvt.h"

using namespace calc;

namespace {

// Bit operations see 32-bit integers: negative values convert as signed, others as unsigned.
int32_t toInt32(double v)
{
    // A NaN has no integer value and casting one is undefined, so it counts as 0 in every bit
    // operation, shift and modulo.
    if (std::isnan(v)) return 0;
    // The range test has to come before the cast, because converting an out-of-range double is
    // undefined. Fractions are cut toward zero, so -2.7 gives -2.
    if (v < 0) return v <= -2147483648.0 ? INT32_MIN : static_cast<int32_t>(v);
    // Values from 4294967295 up, infinity included, saturate to all bits set, which reads as -1.
    if (v >= 4294967295.0) return -1;
    // Going through uint32_t keeps the bit pattern of values above INT32_MAX: 3000000000 becomes
    // -1294967296.
    return static_cast<int32_t>(static_cast<uint32_t>(v));
}

// Rounds half away from zero to an int32 (saturating); NaN stays NaN rather than become an
// arbitrary integer.
double nint(double v)
{
    if (std::isnan(v)) return v;
    // Adding or subtracting one half by sign makes 2.5 give 3 and -2.5 give -3; floor alone would
    // take -2.5 + 0.5 to -2.
    double r = v >= 0 ? std::floor(v + 0.5) : std::ceil(v - 0.5);
    if (r >= 2147483647.0) return 2147483647.0;
    if (r <= -2147483648.0) return -2147483648.0;
    return static_cast<double>(static_cast<int32_t>(r));
}

double random01()
{
    // Each thread seeds its own engine on first use, so concurrent evaluations share no generator
    // state and need no lock.
    thread_local std::minstd_rand engine{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

// Moves past the op at p and what follows it.
const unsigned char *next(const unsigned char *p) { return p + 1 + operandBytes(*p); }

// From just after a COND_IF, the op after its COND_ELSE (stop == COND_ELSE), or from just
// after a COND_ELSE the op after its COND_END; nullptr when the code ends first.
const unsigned char *skip(const unsigned char *p, unsigned char stop)
{
    int nesting = 0;
    // Stepping with next() jumps over operand bytes, so a literal that happens to contain the
    // value of COND_ELSE or COND_END is not taken for an op.
    for (; *p != END; p = next(p)) {
        if (*p == COND_IF) {
            ++nesting;
        } else if (*p == COND_END) {
            // At nesting 0 this COND_END closes the conditional we started in. Reaching it while
            // looking for COND_ELSE means there is no else branch, which the caller reports as an
            // error.
            if (nesting == 0) return stop == COND_END ? p + 1 : nullptr;
            --nesting;
        } else if (*p == COND_ELSE && nesting == 0 && stop == COND_ELSE) {
            return p + 1;
        }
    }
    return nullptr;
}

// Shifting a 32-bit value by 32 or more is undefined, so only the low five bits count: 33 shifts
// by 1, and -1 shifts by 31.
int32_t shiftCount(double v) { return toInt32(v) & 31; }

}  // namespace

// Operands are pushed and each operator replaces its operands with its result. *presult is both
// the old value that FETCH_VAL reads and the output, so it is written only at the very end and
// keeps its value on failure. Stores into parg take effect at once and stay even if a later op
// returns -1.
long calcPerform(double *parg, double *presult, const unsigned char *ppostfix)
{
    if (!parg || !presult || !ppostfix) return -1;
    double stack[CALCPERFORM_STACK];
    int top = -1;  // index of the top value
    const unsigned char *p = ppostfix;

// Checked here rather than trusted, so code that did not come from postfix() fails cleanly.
#define NEED(n)                                                                                \
    do {                                                                                       \
        if (top + 1 < (n)) return -1;                                                          \
    } while (0)
// The bound is tested before top moves, so an expression that is too deep returns -1 without
// writing outside the stack.
#define PUSH(v)                                                                                \
    do {                                                                                       \
        if (top + 1 >= CALCPERFORM_STACK) return -1;                                           \
        stack[++top] = (v);                                                                    \
    } while (0)

    // p already points past the op inside the loop. A case with operand bytes must advance p over
    // exactly those, in agreement with operandBytes(), or data would be run as ops.
    while (*p != END) {
        unsigned char op = *p++;
        if (op >= FETCH_A && op < FETCH_A + nArgs) {
            PUSH(parg[op - FETCH_A]);
            continue;
        }
        if (op >= STORE_A && op < STORE_A + nArgs) {
            NEED(1);
            // The store pops its value, so it leaves nothing behind for the final depth check.
            parg[op - STORE_A] = stack[top--];
            continue;
        }
        switch (op) {
        case LIT_INT: {
            int32_t v;
            // Literals sit at any byte offset in the code, so they are copied out rather than read
            // through a possibly misaligned pointer.
            memcpy(&v, p, sizeof v);
            p += sizeof v;
            PUSH(v);
            break;
        }
        case LIT_DOUBLE: {
            double v;
            memcpy(&v, p, sizeof v);
            p += sizeof v;
            PUSH(v);
            break;
        }
        case FETCH_VAL: PUSH(*presult); break;
        case CONST_PI: PUSH(M_PI); break;
        case CONST_D2R: PUSH(M_PI / 180.0); break;
        case CONST_R2D: PUSH(180.0 / M_PI); break;
        case RANDOM: PUSH(random01()); break;

        case ADD: case SUB: case MUL: case DIV: case MOD: case POW:
        case LT: case LE: case GT: case GE: case EQ: case NE:
        case BAND: case LAND: case SHL: case SHR_A: case SHR_L: case BOR: case BXOR: case LOR:
        case ATAN2: case FMOD: {
            NEED(2);
            // The right operand was pushed last and comes off first; the left one's slot then
            // takes the result. For 7 - 3, b is 3, a is 7 and 4 replaces the 7.
            double b = stack[top--];
            double a = stack[top];
            double r;
            switch (op) {
            case ADD: r = a + b; break;
            case SUB: r = a - b; break;
            case MUL: r = a * b; break;
            case DIV: r = a / b; break;
            case MOD: {
                // Both sides are cut to integers first, so 7.9 modulo 3 is 1, and a divisor of 0.5
                // counts as zero. The result takes the sign of the left side: -7 modulo 3 is -1.
                int32_t x = toInt32(a), y = toInt32(b);
                if (y == 0) r = NAN;
                else if (y == -1) r = 0;  // INT32_MIN % -1 traps
                else r = x % y;
                break;
            }
            case POW: r = std::pow(a, b); break;
            case LT: r = a < b; break;
            case LE: r = a <= b; break;
            case GT: r = a > b; break;
            case GE: r = a >= b; break;
            case EQ: r = a == b; break;
            case NE: r = a != b; break;
            case BAND: r = toInt32(a) & toInt32(b); break;
            // Both operands have already been evaluated, so there is no short circuit, and a NaN
            // operand counts as true.
            case LAND: r = (a != 0) && (b != 0); break;
            case LOR: r = (a != 0) || (b != 0); break;
            case SHL:
                // The shift is done unsigned so that bits may move into or past the sign bit; the
                // cast back makes 1 << 31 come out as -2147483648.
                r = static_cast<int32_t>(static_cast<uint32_t>(toInt32(a)) << shiftCount(b));
                break;
            case SHR_A: r = toInt32(a) >> shiftCount(b); break;
            // Zeros come in from the left and the result stays unsigned: -8 shifted by 1 gives
            // 2147483644, where SHR_A gives -4.
            case SHR_L: r = static_cast<uint32_t>(toInt32(a)) >> shiftCount(b); break;
            case BOR: r = toInt32(a) | toInt32(b); break;
            case BXOR: r = toInt32(a) ^ toInt32(b); break;
            case ATAN2: r = std::atan2(b, a); break;  // the language's order: ATAN2(x, y)
            default: r = std::fmod(a, b); break;
            }
            stack[top] = r;
            break;
        }

        case NEG: case LNOT: case BNOT: case ABS: case SQRT: case EXP: case LOG10: case LN:
        case SIN: case COS: case TAN: case ASIN: case ACOS: case ATAN: case SINH: case COSH:
        case TANH: case CEIL: case FLOOR: case NINT: case ISINF: {
            NEED(1);
            // A reference to the top slot lets these ops rewrite their operand in place, with the
            // depth unchanged.
            double &v = stack[top];
            switch (op) {
            case NEG: v = -v; break;
            case LNOT: v = v == 0; break;  // NaN is true, so !NaN is 0
            case BNOT: v = ~toInt32(v); break;
            case ABS: v = std::fabs(v); break;
            case SQRT: v = std::sqrt(v); break;
            case EXP: v = std::exp(v); break;
            case LOG10: v = std::log10(v); break;
            case LN: v = std::log(v); break;
            case SIN: v = std::sin(v); break;
            case COS: v = std::cos(v); break;
            case TAN: v = std::tan(v); break;
            case ASIN: v = std::asin(v); break;
            case ACOS: v = std::acos(v); break;
            case ATAN: v = std::atan(v); break;
            case SINH: v = std::sinh(v); break;
            case COSH: v = std::cosh(v); break;
            case TANH: v = std::tanh(v); break;
            case CEIL: v = std::ceil(v); break;
            case FLOOR: v = std::floor(v); break;
            case NINT: v = nint(v); break;
            default: v = std::isinf(v); break;
            }
            break;
        }

        case MIN: case MAX: case FINITE: case ISNAN: {
            int n = *p++;
            // With no arguments, args[0] below would lie above the top of the stack.
            if (n < 1) return -1;
            NEED(n);
            double *args = &stack[top - n + 1];
            double r;
            if (op == MIN || op == MAX) {
                r = args[0];
                // NaN is sticky: for MAX(1, NaN, 3) r turns NaN at the second argument and the
                // loop stops, so the 3 cannot replace it.
                for (int i = 1; i < n && !std::isnan(r); ++i) {
                    double a = args[i];
                    if (std::isnan(a) || (op == MIN ? a < r : a > r)) r = a;
                }
            } else {
                bool all = true, any = false;  // all finite, any NaN (infinities are not)
                for (int i = 0; i < n; ++i) {
                    all = all && std::isfinite(args[i]);
                    any = any || std::isnan(args[i]);
                }
                r = op == FINITE ? all : any;
            }
            // The n arguments collapse into one slot: with n = 3 and top = 4, the result lands in
            // slot 2, where the first argument was.
            top -= n - 1;
            stack[top] = r;
            break;
        }

        case COND_IF: {
            NEED(1);
            double c = stack[top--];
            if (c == 0) {  // NaN is true
                p = skip(p, COND_ELSE);
                if (!p) return -1;
            }
            break;
        }
        case COND_ELSE:
            // A false condition resumes beyond this op, so in well-formed code it is met only when
            // the first branch has finished; the else branch is then jumped over.
            p = skip(p, COND_END);
            if (!p) return -1;
            break;
        case COND_END: break;
        default: return -1;
        }
    }
#undef NEED
#undef PUSH
    // Exactly one value must remain. Code that pushes nothing leaves top at -1 and fails here, as
    // does code that leaves extra values.
    if (top != 0) return -1;
    *presult = stack[0];
    return 0;
}

// Scans the code once from start to end without running it, so both branches of a conditional are
// counted. Bit i stands for argument i: fetching argument 1, storing argument 0 and then fetching
// argument 0 gives inputs 2 and stores 1.
long calcArgUsage(const unsigned char *ppostfix, unsigned long *pinputs, unsigned long *pstores)
{
    if (!ppostfix) return -1;
    unsigned long inputs = 0, stores = 0;
    for (const unsigned char *p = ppostfix; *p != END; p = next(p)) {
        // Unknown ops are refused before next() has to look up their operand length.
        if (*p >= OP_COUNT) return -1;
        if (*p >= FETCH_A && *p < FETCH_A + nArgs) {
            unsigned long bit = 1ul << (*p - FETCH_A);
            // A fetch after a store reads the expression's own value, so it does not make the
            // argument an input.
            if (!(stores & bit)) inputs |= bit;
        } else if (*p >= STORE_A && *p < STORE_A + nArgs) {
            stores |= 1ul << (*p - STORE_A);
        }
    }
    // Either output may be null, and neither is touched when the scan fails.
    if (pinputs) *pinputs = inputs;
    if (pstores) *pstores = stores;
    return 0;
}
