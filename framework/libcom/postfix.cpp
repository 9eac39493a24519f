// Compiles calc expressions to byte code: a shunting-yard over two tables, one for where an
// operand is expected and one for where an operator is, so "-" is unary or binary by position.
#include "postfix.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "postfixPvt.h"

using namespace calc;

namespace {

// Tells the compiler what to do with a matched element. The kinds from Value to Open occur in
// operandTable and are handled by operand(); those from Binary to Close occur in operatorTable and
// are handled by oper(). A kind reaching the wrong method is reported as an internal error.
enum class Kind {
    Value,     // pushes one value (variable, constant, RNDM)
    Literal,   // INF, NAN
    Prefix,    // unary operator at the top level of precedence
    Function,  // name of a function; one-argument ones also work as prefix operators
    Open,      // (
    Binary,
    Question,
    Colon,
    Assign,
    Semicolon,
    Comma,
    Close,
};

// One row of either table. Elements that generate no code of their own, such as parentheses and
// separators, carry END as a filler in op.
struct Element {
    const char *name;
    Kind kind;
    unsigned char op;
    int precedence;  // binary operators
    int arity;       // functions: 1, 2, or -1 for one or more
};

// Where an operand is expected. Matched case-insensitively, longest name first.
const Element operandTable[] = {
    {"A", Kind::Value, FETCH_A + 0, 0, 0},   {"B", Kind::Value, FETCH_A + 1, 0, 0},
    {"C", Kind::Value, FETCH_A + 2, 0, 0},   {"D", Kind::Value, FETCH_A + 3, 0, 0},
    {"E", Kind::Value, FETCH_A + 4, 0, 0},   {"F", Kind::Value, FETCH_A + 5, 0, 0},
    {"G", Kind::Value, FETCH_A + 6, 0, 0},   {"H", Kind::Value, FETCH_A + 7, 0, 0},
    {"I", Kind::Value, FETCH_A + 8, 0, 0},   {"J", Kind::Value, FETCH_A + 9, 0, 0},
    {"K", Kind::Value, FETCH_A + 10, 0, 0},  {"L", Kind::Value, FETCH_A + 11, 0, 0},
    {"VAL", Kind::Value, FETCH_VAL, 0, 0},   {"PI", Kind::Value, CONST_PI, 0, 0},
    {"D2R", Kind::Value, CONST_D2R, 0, 0},   {"R2D", Kind::Value, CONST_R2D, 0, 0},
    {"RNDM", Kind::Value, RANDOM, 0, 0},     {"INF", Kind::Literal, LIT_DOUBLE, 0, 0},
    {"NAN", Kind::Literal, LIT_DOUBLE, 0, 0},
    {"-", Kind::Prefix, NEG, 0, 0},          {"!", Kind::Prefix, LNOT, 0, 0},
    {"~", Kind::Prefix, BNOT, 0, 0},         {"NOT", Kind::Prefix, BNOT, 0, 0},
    {"(", Kind::Open, END, 0, 0},
    {"ABS", Kind::Function, ABS, 0, 1},      {"SQRT", Kind::Function, SQRT, 0, 1},
    {"SQR", Kind::Function, SQRT, 0, 1},     {"EXP", Kind::Function, EXP, 0, 1},
    {"LOG", Kind::Function, LOG10, 0, 1},    {"LN", Kind::Function, LN, 0, 1},
    {"LOGE", Kind::Function, LN, 0, 1},      {"SIN", Kind::Function, SIN, 0, 1},
    {"COS", Kind::Function, COS, 0, 1},      {"TAN", Kind::Function, TAN, 0, 1},
    {"ASIN", Kind::Function, ASIN, 0, 1},    {"ACOS", Kind::Function, ACOS, 0, 1},
    {"ATAN", Kind::Function, ATAN, 0, 1},    {"SINH", Kind::Function, SINH, 0, 1},
    {"COSH", Kind::Function, COSH, 0, 1},    {"TANH", Kind::Function, TANH, 0, 1},
    {"CEIL", Kind::Function, CEIL, 0, 1},    {"FLOOR", Kind::Function, FLOOR, 0, 1},
    {"NINT", Kind::Function, NINT, 0, 1},    {"ISINF", Kind::Function, ISINF, 0, 1},
    {"ATAN2", Kind::Function, ATAN2, 0, 2},  {"FMOD", Kind::Function, FMOD, 0, 2},
    {"MIN", Kind::Function, MIN, 0, -1},     {"MAX", Kind::Function, MAX, 0, -1},
    {"FINITE", Kind::Function, FINITE, 0, -1}, {"ISNAN", Kind::Function, ISNAN, 0, -1},
};

// Where an operator is expected. Higher precedence binds tighter; every binary operator is
// left-associative.
const Element operatorTable[] = {
    {"^", Kind::Binary, POW, 6, 0},      {"**", Kind::Binary, POW, 6, 0},
    {"*", Kind::Binary, MUL, 5, 0},      {"/", Kind::Binary, DIV, 5, 0},
    {"%", Kind::Binary, MOD, 5, 0},      {"+", Kind::Binary, ADD, 4, 0},
    {"-", Kind::Binary, SUB, 4, 0},      {"<", Kind::Binary, LT, 3, 0},
    {"<=", Kind::Binary, LE, 3, 0},      {">", Kind::Binary, GT, 3, 0},
    {">=", Kind::Binary, GE, 3, 0},      {"=", Kind::Binary, EQ, 3, 0},
    {"==", Kind::Binary, EQ, 3, 0},      {"#", Kind::Binary, NE, 3, 0},
    {"!=", Kind::Binary, NE, 3, 0},      {"&", Kind::Binary, BAND, 2, 0},
    {"AND", Kind::Binary, BAND, 2, 0},   {"&&", Kind::Binary, LAND, 2, 0},
    {"<<", Kind::Binary, SHL, 2, 0},     {">>", Kind::Binary, SHR_A, 2, 0},
    {">>>", Kind::Binary, SHR_L, 2, 0},  {"|", Kind::Binary, BOR, 1, 0},
    {"OR", Kind::Binary, BOR, 1, 0},     {"XOR", Kind::Binary, BXOR, 1, 0},
    {"||", Kind::Binary, LOR, 1, 0},     {"?", Kind::Question, COND_IF, 0, 0},
    {":", Kind::Colon, COND_ELSE, 0, 0}, {":=", Kind::Assign, END, 0, 0},
    {";", Kind::Semicolon, END, 0, 0},   {",", Kind::Comma, END, 0, 0},
    {")", Kind::Close, END, 0, 0},
};

// Returns the longest name that p starts with, so the order of the rows does not matter: "ATAN2("
// matches both ATAN and ATAN2 and gives ATAN2. No word boundary is required after a name, and NULL
// means that nothing matched.
template <size_t N>
const Element *match(const Element (&table)[N], const char *p, size_t *length)
{
    const Element *best = nullptr;
    size_t bestLength = 0;
    for (const Element &e : table) {
        size_t n = strlen(e.name);
        if (n > bestLength && strncasecmp(p, e.name, n) == 0) {
            best = &e;
            bestLength = n;
        }
    }
    *length = bestLength;
    return best;
}

// What waits on the operator stack.
enum class Pending { Operator, Paren, Call, Question, Colon, Store };

// An entry is either an operator whose operands are not yet complete or a marker for an open
// construct. Markers stop popOperators(), which keeps operators outside a parenthesis or
// conditional from being emitted inside it.
struct StackEntry {
    Pending what;
    unsigned char op;
    int precedence;
    int arity;  // operators: 1 or 2; calls: as in the table
    int args;   // calls: arguments closed so far
};

// Thrown by fail() and caught in postfixPos(). The position is an offset in characters from the
// start of the source.
struct Failure {
    short code;
    size_t position;
};

// Good for one run. It writes straight into the caller's buffer, which must have room for the
// whole code, and that can be longer than the text: the single character "1" becomes 5 bytes, an
// opcode and a 32-bit integer.
class Compiler {
public:
    Compiler(const char *src, unsigned char *out) : src_(src), out_(out) {}

    // Alternates between operand() and oper(), each of which sets what is expected next. Every
    // error leaves through fail(), so reaching the return means the code is complete.
    void run()
    {
        const char *p = src_;
        while (isspace(static_cast<unsigned char>(*p))) ++p;
        if (*p == '\0') fail(CALC_ERR_NULL_ARG, 0);
        bool operand = true;  // an operand is expected next
        statementStart();
        for (;;) {
            while (isspace(static_cast<unsigned char>(*p))) ++p;
            size_t at = p - src_;
            if (*p == '\0') {
                // Catches text that stops after an operator, and also a trailing semicolon, since
                // that too leaves an operand expected.
                if (operand) fail(CALC_ERR_INCOMPLETE, at);
                endStatement(at, false);
                // Exactly one statement must leave a value. "B:=1" alone is refused because it
                // leaves none, while both "B:=1;B+2" and "A;B:=1" are accepted.
                if (values_ != 1) fail(CALC_ERR_INCOMPLETE, at);
                emit(END);
                return;
            }
            operand ? this->operand(p, at, &operand) : this->oper(p, at, &operand);
        }
    }

private:
    // Values emit code at once, while prefix operators, functions and parentheses go on the stack
    // and leave an operand still expected.
    void operand(const char *&p, size_t at, bool *expectOperand)
    {
        if (isdigit(static_cast<unsigned char>(*p)) || *p == '.') {
            number(p, at);
            *expectOperand = false;
            ++tokens_;
            return;
        }
        size_t n;
        const Element *e = match(operandTable, p, &n);
        if (!e) fail(CALC_ERR_SYNTAX, at);
        p += n;
        ++tokens_;
        switch (e->kind) {
        case Kind::Value:
            emit(e->op);
            push(at);
            // Remembers a variable only when it is the first element of the statement, the one
            // place where an assignment target may stand.
            if (e->op >= FETCH_A && e->op < FETCH_A + nArgs && tokens_ == 1) assignable_ = e->op;
            *expectOperand = false;
            break;
        case Kind::Literal:
            literal(toupper(static_cast<unsigned char>(e->name[0])) == 'I' ? HUGE_VAL : NAN, at);
            *expectOperand = false;
            break;
        case Kind::Prefix:
            // Precedence 7 is above every binary operator, so a following ^ emits the sign first:
            // "-A^B" becomes A, NEG, B, POW, that is (-A)^B. Nothing is popped here because the
            // operators already waiting still lack their right operand.
            ops_.push_back({Pending::Operator, e->op, 7, 1, 0});
            break;
        case Kind::Open:
            ops_.push_back({Pending::Paren, END, 0, 0, 0});
            break;
        // With a parenthesis the function becomes a call closed by the matching ")". Without one,
        // a one-argument function acts as a prefix operator, so "SIN A+B" means SIN(A)+B.
        // Functions taking more arguments need the parenthesis.
        case Kind::Function: {
            const char *q = p;
            while (isspace(static_cast<unsigned char>(*q))) ++q;
            if (*q == '(') {
                p = q + 1;
                ops_.push_back({Pending::Call, e->op, 0, e->arity, 0});
            } else if (e->arity == 1) {
                ops_.push_back({Pending::Operator, e->op, 7, 1, 0});
            } else {
                fail(CALC_ERR_SYNTAX, p - src_);
            }
            break;
        }
        default:
            fail(CALC_ERR_INTERNAL, at);
        }
    }

    // Each operator first completes what binds at least as tightly to its left, then leaves its
    // own entry or marker. All of them expect an operand next, except the closing parenthesis,
    // which completes one.
    void oper(const char *&p, size_t at, bool *expectOperand)
    {
        size_t n;
        const Element *e = match(operatorTable, p, &n);
        if (!e) fail(CALC_ERR_SYNTAX, at);
        p += n;
        ++tokens_;
        *expectOperand = true;
        switch (e->kind) {
        case Kind::Binary:
            // Popping equal precedence as well makes operators group to the left: "A-B-C" becomes
            // A, B, SUB, C, SUB. In "A+B*C" the waiting ADD has 4 against 5 and stays until the
            // product is done.
            popOperators(e->precedence);
            ops_.push_back({Pending::Operator, e->op, e->precedence, 2, 0});
            break;
        case Kind::Question:
            // Completes the condition, which is consumed by COND_IF. The pop stops at a Colon
            // marker, so a conditional in the last part of another nests inside it: "A?B:C?D:E"
            // reads as A?B:(C?D:E).
            popOperators(0);
            emit(COND_IF);
            pop(at);
            ops_.push_back({Pending::Question, COND_IF, 0, 0, 0});
            break;
        case Kind::Colon:
            popOperators(0);
            // Conditionals already in their last part end here, so that this colon finds the
            // question it belongs to. In "A?B?C:D:E" the second colon first closes the inner
            // conditional, then turns the outer marker into a Colon.
            popColons();
            if (ops_.empty() || ops_.back().what != Pending::Question) fail(CALC_ERR_CONDITIONAL, at);
            ops_.back().what = Pending::Colon;
            emit(COND_ELSE);
            pop(at);  // the value of the branch taken when true is not on the other path
            break;
        case Kind::Assign:
            // Only "X :=" at the start of a statement: take back the fetch of X.
            if (tokens_ != 2 || assignable_ < 0) fail(CALC_ERR_BAD_ASSIGNMENT, at);
            // The fetch is a single byte and the last thing written, because the variable was the
            // only element before ":=". The store waits on the stack until the statement ends:
            // "B:=A+1" becomes A, 1, ADD, then the store to B.
            --length_;
            pop(at);
            ops_.push_back({Pending::Store,
                            static_cast<unsigned char>(STORE_A + (assignable_ - FETCH_A)), 0, 0, 0});
            assignable_ = -1;
            break;
        case Kind::Semicolon:
            endStatement(at, true);
            statementStart();
            break;
        case Kind::Comma:
            // Finishes the argument just read. What is then on top must be the call itself, so a
            // comma inside plain parentheses is refused even when those stand within a call.
            popOperators(0);
            popColons();
            if (!ops_.empty() && ops_.back().what == Pending::Question) fail(CALC_ERR_CONDITIONAL, at);
            if (ops_.empty() || ops_.back().what != Pending::Call) fail(CALC_ERR_BAD_SEPERATOR, at);
            ++ops_.back().args;
            break;
        case Kind::Close:
            popOperators(0);
            popColons();
            if (!ops_.empty() && ops_.back().what == Pending::Question) fail(CALC_ERR_CONDITIONAL, at);
            if (ops_.empty() || (ops_.back().what != Pending::Call && ops_.back().what != Pending::Paren))
                fail(CALC_ERR_PAREN_NOT_OPEN, at);
            // call() reads the entry by reference, so it has to run before the entry is removed.
            if (ops_.back().what == Pending::Call) call(ops_.back(), at);
            ops_.pop_back();
            *expectOperand = false;
            break;
        default:
            fail(CALC_ERR_INTERNAL, at);
        }
    }

    // Whole numbers within 32 bits are stored as integers and the rest as doubles: "1e3" becomes
    // the integer 1000, while "1.5" and "3000000000" stay doubles. Signs never get here, being
    // prefix operators.
    void number(const char *&p, size_t at)
    {
        if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
            const char *digits = p + 2;
            // strtoull would also accept blanks or a sign at this point, so the first character
            // after the prefix has to be a hexadecimal digit.
            if (!isxdigit(static_cast<unsigned char>(*digits))) fail(CALC_ERR_BAD_LITERAL, at);
            char *end;
            errno = 0;
            unsigned long long v = strtoull(digits, &end, 16);
            if (errno == ERANGE || v > 0xFFFFFFFFull) fail(CALC_ERR_BAD_LITERAL, at);
            p = end;
            // Unsigned 32 bits, kept as the signed integer of the same bits.
            intLiteral(static_cast<int32_t>(static_cast<uint32_t>(v)), at);
            return;
        }
        char *end;
        double v = strtod(p, &end);
        // A lone "." gets this far and is refused here because strtod reads nothing from it.
        if (end == p) fail(CALC_ERR_BAD_LITERAL, at);
        p = end;
        if (v >= INT32_MIN && v <= INT32_MAX && v == std::trunc(v) && !(v == 0 && std::signbit(v)))
            intLiteral(static_cast<int32_t>(v), at);
        else
            literal(v, at);
    }

    void intLiteral(int32_t v, size_t at)
    {
        emit(LIT_INT);
        // The bytes go in as they lie in memory, at whatever offset the code has reached. memcpy
        // is needed because that offset need not be aligned.
        memcpy(out_ + length_, &v, sizeof v);
        length_ += sizeof v;
        push(at);
    }

    void literal(double v, size_t at)
    {
        emit(LIT_DOUBLE);
        memcpy(out_ + length_, &v, sizeof v);
        length_ += sizeof v;
        push(at);
    }

    void call(const StackEntry &c, size_t at)
    {
        // Commas were counted, so there is one more argument than that. There is at least one,
        // because ")" is not accepted where an operand is expected and "MIN()" has already failed.
        int args = c.args + 1;
        if (c.arity > 0 && args != c.arity) fail(CALC_ERR_SYNTAX, at);
        emit(c.op);
        if (c.arity < 0) {
            if (args > 255) fail(CALC_ERR_SYNTAX, at);
            // Functions with a variable number of arguments are followed by that number in one
            // byte, hence the limit of 255.
            out_[length_++] = static_cast<unsigned char>(args);
        }
        // The arguments are replaced by one result, so one fewer than their number is removed:
        // MIN(A,B,C) takes the depth from 3 to 1.
        for (int i = 1; i < args; ++i) pop(at);
    }

    // Emits the operators waiting above the first marker whose precedence is at least the
    // given one.
    void popOperators(int precedence)
    {
        while (!ops_.empty() && ops_.back().what == Pending::Operator &&
               ops_.back().precedence >= precedence) {
            unsigned char op = ops_.back().op;
            bool binary = ops_.back().arity == 2;
            ops_.pop_back();
            emit(op);
            // A binary operator turns two values into one; a unary one leaves the depth unchanged.
            if (binary) pop(0);
        }
    }

    // Closes the conditionals whose second part has ended.
    void popColons()
    {
        while (!ops_.empty() && ops_.back().what == Pending::Colon) {
            ops_.pop_back();
            // Each conditional gets its own COND_END, innermost first, so nested ones that finish
            // together emit several in a row.
            emit(COND_END);
            popOperators(0);
        }
    }

    // Completes all that still waits and leaves the stack empty for the next statement. A Question
    // left over lacks its colon, and a Paren or Call was never closed. A Store is emitted last,
    // after the code for the value it takes.
    void endStatement(size_t at, bool bySemicolon)
    {
        popOperators(0);
        popColons();
        bool store = false;
        while (!ops_.empty()) {
            const StackEntry &e = ops_.back();
            if (e.what == Pending::Question) fail(CALC_ERR_CONDITIONAL, at);
            if (e.what != Pending::Store) fail(CALC_ERR_PAREN_OPEN, at);
            emit(e.op);
            pop(at);
            store = true;
            ops_.pop_back();
        }
        if (!store) {
            // A second value may not be followed by another statement; ending the text it is
            // an expression missing its operator.
            if (values_ > 0) fail(bySemicolon ? CALC_ERR_TOOMANY : CALC_ERR_INCOMPLETE, at);
            ++values_;
        }
    }

    // Resets only what belongs to one statement. The depth and the count of values carry on, since
    // a value left by an earlier statement stays on the stack until the end.
    void statementStart()
    {
        tokens_ = 0;
        assignable_ = -1;
    }

    void emit(unsigned char op) { out_[length_++] = op; }

    // Follows at compile time how many values the code will have on the stack when it runs.
    // Reaching CALCPERFORM_STACK is already an error, so accepted code stays at least one below
    // it.
    void push(size_t at)
    {
        if (++depth_ >= CALCPERFORM_STACK) fail(CALC_ERR_OVERFLOW, at);
    }

    void pop(size_t at)
    {
        if (--depth_ < 0) fail(CALC_ERR_UNDERFLOW, at);
    }

    // Does not return, so code after a failed check can rely on the condition having held.
    [[noreturn]] void fail(short code, size_t position) { throw Failure{code, position}; }

    const char *src_;
    unsigned char *out_;
    size_t length_ = 0;
    std::vector<StackEntry> ops_;
    int depth_ = 0;
    int values_ = 0;     // statements that leave a value
    int tokens_ = 0;     // elements of the current statement
    int assignable_ = -1;  // fetch of A..L that began the statement
};

}  // namespace

// Turns a thrown failure into a return value, so callers see 0 or -1. Both perror and pposition
// may be NULL; otherwise they are set on success too, the position then being 0.
long postfixPos(const char *psrc, unsigned char *ppostfix, short *perror, int *pposition)
{
    short error = CALC_ERR_NONE;
    size_t position = 0;
    if (!psrc || !ppostfix) {
        error = CALC_ERR_NULL_ARG;
    } else {
        try {
            Compiler(psrc, ppostfix).run();
        } catch (const Failure &f) {
            error = f.code;
            position = f.position;
            // Part of the code may have been written by then. Putting END first leaves the buffer
            // starting with the mark that normally ends a finished expression.
            ppostfix[0] = END;
        }
    }
    if (perror) *perror = error;
    if (pposition) *pposition = static_cast<int>(position);
    return error == CALC_ERR_NONE ? 0 : -1;
}

long postfix(const char *psrc, unsigned char *ppostfix, short *perror)
{
    return postfixPos(psrc, ppostfix, perror, nullptr);
}

// The code is used directly as an index, so the order of the texts must follow the numbering of
// the error codes and a new code needs its text at the matching place. The strings are constants
// and are not to be freed.
const char *calcErrorStr(short error)
{
    static const char *const texts[] = {
        "No error",
        "Too many results returned",
        "Badly formed numeric literal",
        "Bad assignment target",
        "Comma without enclosing parentheses",
        "Close parenthesis found without open",
        "Parenthesis still open at end of expression",
        "Unbalanced conditional ?: operators",
        "Incomplete expression, operand missing",
        "Not enough operands provided",
        "Runtime stack overflow",
        "Syntax error, unknown operator/operand",
        "NULL or empty input argument to postfix()",
        "Internal error, unknown element type",
    };
    if (error < 0 || error >= static_cast<short>(sizeof texts / sizeof texts[0]))
        return "Invalid error code";
    return texts[error];
}
