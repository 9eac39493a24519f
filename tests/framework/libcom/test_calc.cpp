// The calc expression language: compiled by postfix() and run by calcPerform(), with A=1, B=2,
// C=3 unless a case says otherwise.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "postfix.h"

namespace {

// Compiles infix expressions to byte code and runs that code over an argument array, checking
// values, error codes and error positions. Two tables drive the bulk of the cases: rows of
// valueCases must compile cleanly and give a number, while rows of errorCases must be refused by
// the compiler and again by calcPerform(). Both go through compile(), which also checks the size
// of the code buffer. The tests after the tables reuse one compiled expression over several
// passes, so their state lives in the Args array and in the result variable handed to
// calcPerform().
struct Args {
    // The initializer leaves the rest at 0, so D to L read as 0 unless a test sets or stores them.
    double v[CALCPERFORM_NARGS] = {1, 2, 3};
    double val = 0;
};

std::vector<unsigned char> compile(const char *text, short *error, int *position)
{
    // One byte more than the platform's size, all set to 0xEE, so a write past that size shows in
    // the last byte. This function returns a value, so it can only use EXPECT checks; the ASSERT
    // macros need a void function.
    std::vector<unsigned char> code(INFIX_TO_POSTFIX_SIZE(strlen(text) + 1) + 1, 0xEE);
    // The return value is dropped because callers judge the compile by *error.
    postfixPos(text, code.data(), error, position);
    // The last byte is a guard: the code must fit the size the platform's callers give.
    EXPECT_EQ(code.back(), 0xEE) << "code overran its buffer for '" << text << "'";
    return code;
}

struct ValueCase {
    const char *text;
    double expected;  // NaN: the result must be NaN
    double d = 0;     // D, for the cases that need it
};

// Each row becomes a test of its own, so one failing row does not hide the others.
class CalcValue : public ::testing::TestWithParam<ValueCase> {};

TEST_P(CalcValue, Evaluates)
{
    const ValueCase &c = GetParam();
    // Neither -1 is a result of a good compile, so outputs left unwritten do not pass for success.
    short error = -1;
    int position = -1;
    auto code = compile(c.text, &error, &position);
    // Stops here on a refused expression, since running its code would only add a second,
    // misleading failure.
    ASSERT_EQ(error, CALC_ERR_NONE) << c.text << ": " << calcErrorStr(error) << " at " << position;
    Args a;
    // Index 3 is D, counting from A at 0; it has to be set before the run.
    a.v[3] = c.d;
    double result = 0;
    ASSERT_EQ(calcPerform(a.v, &result, code.data()), 0) << c.text;
    // NaN is unequal to itself, so the comparison below would fail even on a correct NaN.
    if (std::isnan(c.expected))
        EXPECT_TRUE(std::isnan(result)) << c.text << " gave " << result;
    else
        EXPECT_DOUBLE_EQ(result, c.expected) << c.text;
}

// Several rows tell two readings apart. "2^3^2" is 64 because it groups from the left, (2^3)^2,
// where the other way gives 2^9 = 512. "A&C<<1" is (1&3)<<1 = 2, not 1&6 = 0. "1<<33" is 2 because
// the shift count wraps at 32, and "3000000000|0" wraps to 3000000000 - 4294967296 = -1294967296.
// A function without parentheses takes just the next operand, so "SIN A+1" is sin(1) + 1.
const ValueCase valueCases[] = {
    // Precedence and associativity.
    {"A+B*C", 7},
    {"2^3^2", 64},
    {"2**3**2", 64},
    {"-2**2", 4},
    {"-2^2", 4},
    {"2^-1", 0.5},
    {"C<B<A", 1},
    {"B=1?10:B=2?20:30", 20},
    {"B==2 ? 10 : 20", 10},
    {"A#1 ? 10 : A!=2 ? 20 : 30", 20},
    {"A&&0|C", 3},
    {"A&C<<1", 2},
    {"1<<4+1", 32},
    {"6-3-2", 1},
    {"16/4/2", 2},
    {"1+2<4", 1},
    {"A?B?10:20:30", 10},
    {"0?B?10:20:30", 30},
    {"(A+B)*C", 9},
    {"MAX(A?5:2,3)", 5},
    {"MIN(0?5:2, 3)", 2},
    {"(A?B:C)+1", 3},
    {"not 0", -1},
    {"C>=3&&B<=2", 1},
    {"3 XOR 5", 6},
    {"3 or 4", 7},
    {"12 AND 10", 8},
    {"0||0", 0},
    {"a+b*c", 7},
    // Shifts, bit operators and integer modulo on 32 bits.
    {"-1>>28", -1},
    {"-1>>>28", 15},
    {"1<<33", 2},
    {"NOT 0", -1},
    {"!0", 1},
    {"!5", 0},
    {"~5", -6},
    {"-7%3", -1},
    {"7.9%2", 1},
    {"5%0", NAN},
    {"0xFF&0x0F", 15},
    {"0xFFFFFFFF", -1},
    {"0x80000000|0", -2147483648.0},
    {"3000000000|0", -1294967296.0},
    // Functions, with and without parentheses.
    {"MAX(1,NAN,3)", NAN},
    {"MIN(NAN,1)", NAN},
    {"MIN(4,B,9)", 2},
    {"MAX(A)", 1},
    {"ISNAN(1/0)", 0},
    {"ISNAN(1,NAN)", 1},
    {"ISINF(1/0)", 1},
    {"ISINF(-1/0)", 1},
    {"FINITE(1/0)", 0},
    {"FINITE(1,2,C)", 1},
    {"NINT(-2.5)", -3},
    {"NINT(2.5)", 3},
    {"NINT(2.4)", 2},
    {"NINT(NAN)", NAN},
    {"NINT(1e10)", 2147483647.0},
    {"FLOOR(-2.5)", -3},
    {"CEIL(-2.5)", -2},
    {"ATAN2(0,1)*R2D", 90},
    {"FMOD(7,3)", 1},
    {"SQR(16)", 4},
    {"SQRT 16 + 1", 5},
    {"SIN A+1", std::sin(1.0) + 1},
    {"ABS -3", 3},
    {"LOG(1000)", 3},
    {"LN(EXP(2))", 2},
    {"LOGE(1)", 0},
    {"COS(PI)", -1},
    {"180*D2R", M_PI},
    {"TANH(0)+SINH(0)+COSH(0)", 1},
    {"ASIN(1)*2", M_PI},
    {"ACOS(1)+ATAN(0)+TAN(0)", 0},
    {"abs(-A)", 1},
    {"ABSA", 1},
    {"1/0", HUGE_VAL},
    {"INF", HUGE_VAL},
    {"-inf", -HUGE_VAL},
    {"NAN", NAN},
    {"1e-3*1000", 1},
    {".5+.25", 0.75},
    // A condition is true when not 0, and NaN counts as true.
    {"D ? B : C", 2, NAN},
    {"D ? B : C", 3, 0},
    {"!D", 0, NAN},
    {"NAN && 1", 1},
    // Statements: one value, stores into A..L.
    {"B:=5;B*2", 10},
    {"A*2;B:=5", 2},
    {"C:=A?7:8;C", 7},
    {"D:=1; E:=D+1; E*10", 20},
};

// The TEST_P body runs only through this instantiation. Tests are numbered by row, so a row added
// in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Table, CalcValue, ::testing::ValuesIn(valueCases));

struct ErrorCase {
    const char *text;
    short error;
    // Offset from 0 of the character blamed. Text that ends too early is reported at its length:
    // "(A+B" gives 4.
    int position;
};

class CalcError : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(CalcError, IsRefusedWhere)
{
    const ErrorCase &c = GetParam();
    short error = 0;
    // No row expects -1, so a position that was never written fails the check.
    int position = -1;
    auto code = compile(c.text, &error, &position);
    EXPECT_EQ(error, c.error) << c.text << ": " << calcErrorStr(error);
    EXPECT_EQ(position, c.position) << c.text;
    // The code left behind is refused, so a record keeps its value.
    Args a;
    // A marker value: a refused run must return -1 and leave it untouched.
    double result = 42;
    EXPECT_EQ(calcPerform(a.v, &result, code.data()), -1) << c.text;
    EXPECT_EQ(result, 42);
}

// Positions count spaces, so "A > = B" fails at 4, the lone "=". "MAX(A?1,2)" fails at 7, the
// comma reached while "?" still lacks its ":". A store yields no value, so "A:=1" is incomplete at
// its end, 4.
const ErrorCase errorCases[] = {
    {"B;C;D", CALC_ERR_TOOMANY, 3},
    {".", CALC_ERR_BAD_LITERAL, 0},
    {"1+0x", CALC_ERR_BAD_LITERAL, 2},
    {"0x100000000", CALC_ERR_BAD_LITERAL, 0},
    {"2:=A", CALC_ERR_BAD_ASSIGNMENT, 1},
    {"A+B:=1", CALC_ERR_BAD_ASSIGNMENT, 3},
    {"A:=B:=1", CALC_ERR_BAD_ASSIGNMENT, 4},
    {"(A):=1", CALC_ERR_BAD_ASSIGNMENT, 3},
    {"VAL:=1", CALC_ERR_BAD_ASSIGNMENT, 3},
    {"A,B", CALC_ERR_BAD_SEPERATOR, 1},
    {"(A,B)", CALC_ERR_BAD_SEPERATOR, 2},
    {"A)", CALC_ERR_PAREN_NOT_OPEN, 1},
    {"(A+B", CALC_ERR_PAREN_OPEN, 4},
    {"MAX(1,2", CALC_ERR_PAREN_OPEN, 7},
    {"A?B", CALC_ERR_CONDITIONAL, 3},
    {"A:B", CALC_ERR_CONDITIONAL, 1},
    {"A?B:C:D", CALC_ERR_CONDITIONAL, 5},
    {"(A?B)", CALC_ERR_CONDITIONAL, 4},
    {"A+", CALC_ERR_INCOMPLETE, 2},
    {"1;2", CALC_ERR_INCOMPLETE, 3},
    {"A:=1", CALC_ERR_INCOMPLETE, 4},
    {"A:=1;", CALC_ERR_INCOMPLETE, 5},
    {"A;", CALC_ERR_INCOMPLETE, 2},
    {"A B", CALC_ERR_SYNTAX, 2},
    {"FOO(1)", CALC_ERR_SYNTAX, 1},
    {"1.2.3", CALC_ERR_SYNTAX, 3},
    {"MAX()", CALC_ERR_SYNTAX, 4},
    {"S2R", CALC_ERR_SYNTAX, 0},
    {"A!B", CALC_ERR_SYNTAX, 1},
    {"+A", CALC_ERR_SYNTAX, 0},
    {"MAX 1", CALC_ERR_SYNTAX, 3},
    {"ATAN2(1)", CALC_ERR_SYNTAX, 7},
    {"A > = B", CALC_ERR_SYNTAX, 4},
    {"2A", CALC_ERR_SYNTAX, 1},
    {"MAX(A?1,2)", CALC_ERR_CONDITIONAL, 7},
    {"", CALC_ERR_NULL_ARG, 0},
    {"   ", CALC_ERR_NULL_ARG, 0},
};

INSTANTIATE_TEST_SUITE_P(Table, CalcError, ::testing::ValuesIn(errorCases));

TEST(Calc, ErrorTextsAndNullInput)
{
    EXPECT_STREQ(calcErrorStr(CALC_ERR_SYNTAX), "Syntax error, unknown operator/operand");
    EXPECT_STREQ(calcErrorStr(CALC_ERR_CONDITIONAL), "Unbalanced conditional ?: operators");
    EXPECT_STREQ(calcErrorStr(CALC_ERR_NULL_ARG), "NULL or empty input argument to postfix()");
    // An unknown code must not read as success.
    EXPECT_STRNE(calcErrorStr(99), calcErrorStr(CALC_ERR_NONE));
    unsigned char code[16];
    short error = 0;
    EXPECT_EQ(postfix(nullptr, code, &error), -1);
    EXPECT_EQ(error, CALC_ERR_NULL_ARG);
    // Pins the buffer size callers rely on: 80 characters of text need 280 bytes, 3.5 for each.
    EXPECT_EQ(INFIX_TO_POSTFIX_SIZE(80), 280);
}

// A store persists in the argument array from one evaluation to the next, as a record's field.
TEST(Calc, StoresPersistAcrossEvaluations)
{
    short error;
    int position;
    auto code = compile("A:=A+1;A*2", &error, &position);
    ASSERT_EQ(error, CALC_ERR_NONE);
    Args a;
    // The passes store 6, 7 and 8 in A and return twice that: 12, 14, 16. The code is compiled
    // once and must survive being run again.
    a.v[0] = 5;
    std::vector<double> results;
    for (int i = 0; i < 3; ++i) {
        double r = 0;
        ASSERT_EQ(calcPerform(a.v, &r, code.data()), 0);
        results.push_back(r);
    }
    EXPECT_EQ(results, (std::vector<double>{12, 14, 16}));
    EXPECT_EQ(a.v[0], 8);

    // The value statement may come first; lower-case names are the same names.
    code = compile("sin(a); a:=a+D2R", &error, &position);
    ASSERT_EQ(error, CALC_ERR_NONE);
    // A still holds 8 from the passes above.
    a.v[0] = 0;
    for (int deg = 0; deg < 4; ++deg) {  // one degree a pass
        double r = 0;
        ASSERT_EQ(calcPerform(a.v, &r, code.data()), 0);
        // The sine is taken before the store, so pass deg sees exactly deg steps. The tolerance
        // covers the rounding that repeated addition of D2R builds up.
        EXPECT_NEAR(r, std::sin(deg * M_PI / 180), 1e-12);
    }
}

TEST(Calc, ValAndRandomOperands)
{
    short error;
    int position;
    auto code = compile("VAL+1", &error, &position);
    ASSERT_EQ(error, CALC_ERR_NONE);
    Args a;
    // VAL reads the result variable itself, so it is input as well as output: 41 goes in and 42
    // comes out.
    double v = 41;
    ASSERT_EQ(calcPerform(a.v, &v, code.data()), 0);
    EXPECT_EQ(v, 42);

    code = compile("RNDM", &error, &position);
    ASSERT_EQ(error, CALC_ERR_NONE);
    bool differ = false;
    double first = -1;
    for (int i = 0; i < 20; ++i) {
        double r = -1;
        ASSERT_EQ(calcPerform(a.v, &r, code.data()), 0);
        EXPECT_GE(r, 0);
        EXPECT_LE(r, 1);
        // One draw unlike the first is enough; single repeats are allowed.
        if (i == 0) first = r;
        else differ = differ || r != first;
    }
    EXPECT_TRUE(differ);
}

// Inputs are the arguments read before any store of them; stores are those written.
TEST(Calc, ArgumentUsage)
{
    struct {
        const char *text;
        // Bit n stands for argument n, with A as bit 0. In "B:=1;B+C" B is read only after its
        // store, so inputs is C alone, 0x4, and stores is 0x2.
        unsigned long inputs, stores;
    } cases[] = {
        {"A+B*C", 0x7, 0},
        {"L", 1ul << 11, 0},
        {"A:=A+1;A*2", 0x1, 0x1},
        {"B:=1;B+C", 0x4, 0x2},
        {"VAL+PI", 0, 0},
    };
    for (const auto &c : cases) {
        short error;
        int position;
        auto code = compile(c.text, &error, &position);
        ASSERT_EQ(error, CALC_ERR_NONE) << c.text;
        // Starting at 99 proves that masks expected to be 0 are really written.
        unsigned long in = 99, st = 99;
        EXPECT_EQ(calcArgUsage(code.data(), &in, &st), 0);
        EXPECT_EQ(in, c.inputs) << c.text;
        EXPECT_EQ(st, c.stores) << c.text;
    }
}

// The evaluation stack is bounded: an expression that would need more is refused at compile.
TEST(Calc, StackDepthLimit)
{
    // Each level leaves a 1 waiting on the stack until its parenthesis closes, and the value is
    // depth + 1: depth 2 gives "1+(1+(1))" = 3.
    auto nested = [](int depth) {
        std::string s;
        for (int i = 0; i < depth; ++i) s += "1+(";
        s += "1";
        s += std::string(depth, ')');
        return s;
    };
    short error;
    int position;
    // At the deepest point this holds CALCPERFORM_STACK - 1 operands, which is also the sum
    // checked below.
    std::string ok = nested(CALCPERFORM_STACK - 2);
    auto code = compile(ok.c_str(), &error, &position);
    ASSERT_EQ(error, CALC_ERR_NONE);
    Args a;
    double r = 0;
    ASSERT_EQ(calcPerform(a.v, &r, code.data()), 0);
    EXPECT_EQ(r, CALCPERFORM_STACK - 1);

    // Needs CALCPERFORM_STACK + 1 operands at once. The depth between the two cases is not pinned
    // here.
    std::string deep = nested(CALCPERFORM_STACK);
    compile(deep.c_str(), &error, &position);
    EXPECT_EQ(error, CALC_ERR_OVERFLOW);
}

}  // namespace
