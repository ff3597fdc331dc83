// The formula parser and evaluator: a table of formulas with their values, and the ones refused.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "genicam/formula.h"

using orvyn::genicam::Arithmetic;
using orvyn::genicam::Error;
using orvyn::genicam::Formula;
using orvyn::genicam::Number;

namespace {

// The position in this list is the index that variable() receives, so both must change together: W
// is index 2 and yields 640.
const std::vector<std::string> kVariables{"A", "B", "W", "H", "X"};

// A=7, B=-3, W=640, H=480, X=2.5
orvyn::genicam::Result<Number> variable(std::size_t k) {
    switch (k) {
        case 0:
            return Number::integer(7);
        case 1:
            return Number::integer(-3);
        case 2:
            return Number::integer(640);
        case 3:
            return Number::integer(480);
        // Index 4, X, is the only floating variable. It lets the table show what integer
        // arithmetic does with a fraction.
        default:
            return Number::floating(2.5);
    }
}

// The expected value is a double for both arithmetics. The integer rows convert it back to 64
// bits, which is exact only for values a double can hold, as the ones in the table are.
struct Case {
    const char *formula;
    Arithmetic arithmetic;
    double value;
};

class FormulaValue : public ::testing::TestWithParam<Case> {};

TEST_P(FormulaValue, evaluatesToItsValue) {
    const auto &c = GetParam();
    auto f = Formula::parse(c.formula, kVariables);
    ASSERT_TRUE(f) << f.error().message;
    auto v = f->evaluate(c.arithmetic, variable);
    ASSERT_TRUE(v) << v.error().message;
    // The kind of the result follows the arithmetic asked for, not the operands: X*2 gives the
    // integer 4 in integer arithmetic although X is 2.5.
    EXPECT_EQ(v->isFloat, c.arithmetic == Arithmetic::Float) << c.formula;
    // Integers must match exactly. Floats may differ by one part in 1e9, and the max with 1.0
    // keeps that an absolute 1e-9 for small values, so an expected 0 does not demand a bit-exact
    // result.
    if (c.arithmetic == Arithmetic::Integer)
        EXPECT_EQ(v->i, static_cast<std::int64_t>(c.value)) << c.formula;
    else
        EXPECT_NEAR(v->d, c.value, 1e-9 * std::max(1.0, std::fabs(c.value))) << c.formula;
}

constexpr auto I = Arithmetic::Integer;
constexpr auto F = Arithmetic::Float;

// Integer division cuts toward zero (-7/2 is -3), % takes the sign of the left operand, and >>
// keeps the sign (-3>>1 is -2). Power groups to the right, so 2**3**2 is 2**9 = 512, while ^ is
// exclusive or. Comparison binds tighter than |: 1|2=2 is 1|(2=2) = 1, where the other grouping
// would give 0. X*2 is 4 in integers because 2.5 becomes 2 before the multiplication. The largest
// integer plus 1 wraps to the smallest.
INSTANTIATE_TEST_SUITE_P(
    Table, FormulaValue,
    ::testing::Values(
        Case{"W*H*3", I, 921600}, Case{"1+2*3", I, 7}, Case{"(1+2)*3", I, 9}, Case{"7/2", I, 3},
        Case{"7/2", F, 3.5}, Case{"-7/2", I, -3}, Case{"A%3", I, 1}, Case{"B%2", I, -1},
        Case{"2**10", I, 1024}, Case{"2**3**2", I, 512}, Case{"2**-1", F, 0.5}, Case{"0x10+0X0f", I, 31},
        Case{"1<<4", I, 16}, Case{"256>>4", I, 16}, Case{"B>>1", I, -2}, Case{"6&3", I, 2}, Case{"6|3", I, 7},
        Case{"6^3", I, 5}, Case{"~0", I, -1}, Case{"!0", I, 1}, Case{"!5", I, 0}, Case{"1&&0", I, 0},
        Case{"1||0", I, 1}, Case{"0||0", I, 0}, Case{"A=7", I, 1}, Case{"A<>7", I, 0}, Case{"A>=7", I, 1},
        Case{"A<7", I, 0}, Case{"A<=B", I, 0}, Case{"A>B", I, 1}, Case{"A>B?W:H", I, 640},
        Case{"A<B?W:H", I, 480}, Case{"0?1:0?2:3", I, 3}, Case{"1+2=3", I, 1}, Case{"1|2=2", I, 1},
        Case{"ABS(B)", I, 3}, Case{"SGN(B)", I, -1}, Case{"NEG(A)", I, -7}, Case{"-A*-1", I, 7},
        Case{"SQRT(16)", F, 4}, Case{"SQRT(17)", I, 4}, Case{"TRUNC(-2.7)", F, -2},
        Case{"FLOOR(-2.5)", F, -3}, Case{"CEIL(X)", F, 3}, Case{"ROUND(X)", F, 3},
        Case{"ROUND(3.14159, 2)", F, 3.14}, Case{"EXP(0)", F, 1}, Case{"LN(E)", F, 1}, Case{"LG(1000)", F, 3},
        Case{"COS(0)", F, 1}, Case{"SIN(PI/2)", F, 1}, Case{"TAN(0)", F, 0},
        Case{"ATAN(1)*4", F, 3.14159265358979}, Case{"X*2", F, 5}, Case{"X*2", I, 4}, Case{"1.5e1+1", F, 16},
        Case{"(W+7)/8*8", I, 640}, Case{"W*H*3 + 0x20", I, 921632},
        Case{"9223372036854775807+1", I, -9223372036854775807.0 - 1}, Case{"(1+(2+(3+(4+5))))", I, 15},
        Case{"  A  +  B  ", I, 4}, Case{"PI()", F, 3.14159265358979}, Case{"0&&1", F, 0}, Case{"1||0", F, 1},
        Case{"(A<=B)&&(B>=A)", F, 0}));

struct Refused {
    const char *formula;
    Arithmetic arithmetic;
    Error::Reason reason;
};

class FormulaRefused : public ::testing::TestWithParam<Refused> {};

TEST_P(FormulaRefused, givesAReasonInsteadOfAValue) {
    const auto &c = GetParam();
    auto f = Formula::parse(c.formula, kVariables);
    // Syntax errors must surface from parse() itself, so the row's arithmetic plays no part here.
    // The message has to contain the word formula.
    if (c.reason == Error::Reason::Parse) {
        ASSERT_FALSE(f) << c.formula;
        EXPECT_EQ(f.error().reason, Error::Reason::Parse);
        EXPECT_NE(f.error().message.find("formula"), std::string::npos) << f.error().message;
        return;
    }
    // The remaining rows are well formed and may fail only when evaluated, since the fault lies in
    // the values.
    ASSERT_TRUE(f) << f.error().message;
    auto v = f->evaluate(c.arithmetic, variable);
    ASSERT_FALSE(v) << c.formula;
    EXPECT_EQ(v.error().reason, c.reason) << v.error().message;
}

// A/(B+3) divides by -3+3 = 0 and is an error even in floating arithmetic, where plain IEEE
// division would give infinity. 1e300 is far beyond 64 bits, so its integer evaluation must fail
// too. Q is missing from kVariables, and the wrong argument counts of ROUND and SQRT are found
// while parsing.
INSTANTIATE_TEST_SUITE_P(
    Table, FormulaRefused,
    ::testing::Values(Refused{"A/0", I, Error::Reason::Arithmetic},
                      Refused{"A/(B+3)", F, Error::Reason::Arithmetic},
                      Refused{"A%0", I, Error::Reason::Arithmetic},
                      Refused{"LN(0)", F, Error::Reason::Arithmetic},
                      Refused{"SQRT(B)", F, Error::Reason::Arithmetic},
                      Refused{"1e300*1e300", I, Error::Reason::Arithmetic},
                      Refused{"1+", I, Error::Reason::Parse}, Refused{"(1+2", I, Error::Reason::Parse},
                      Refused{"1+2)", I, Error::Reason::Parse}, Refused{"Q+1", I, Error::Reason::Parse},
                      Refused{"FOO(1)", I, Error::Reason::Parse}, Refused{"1?2", I, Error::Reason::Parse},
                      Refused{"ROUND(1,2,3)", F, Error::Reason::Parse}, Refused{"", I, Error::Reason::Parse},
                      Refused{"1 $ 2", I, Error::Reason::Parse}, Refused{"SQRT()", F, Error::Reason::Parse}));

// Depth has to be limited because nested input can exhaust the stack of recursive code. The
// bracketed text has 10001 characters and must still be refused for its depth, not for its length.
TEST(Formula, deepNestingIsRefusedNotRecursedInto) {
    const std::string deep = std::string(5000, '(') + "1" + std::string(5000, ')');
    auto f = Formula::parse(deep, kVariables);
    ASSERT_FALSE(f);
    EXPECT_NE(f.error().message.find("deeper"), std::string::npos) << f.error().message;
    // This sum has no brackets, yet + groups to the left, so 3001 terms nest as ((1+1)+1)+1 and
    // count as deep as well.
    std::string chain = "1";
    for (int i = 0; i < 3000; ++i) chain += "+1";
    auto g = Formula::parse(chain, kVariables);
    ASSERT_FALSE(g);
    EXPECT_NE(g.error().message.find("deep"), std::string::npos) << g.error().message;
    // 20000 digits are one flat number, so neither depth check applies. The message must name the
    // length and not the size of the number.
    auto longText = Formula::parse(std::string(20000, '1'), kVariables);
    ASSERT_FALSE(longText);
    EXPECT_NE(longText.error().message.find("longer"), std::string::npos);
}

TEST(Formula, logicalOperatorsDoNotEvaluateTheSideThatDoesNotCount) {
    // The right side would divide by zero; && and || and ?: must not reach it.
    for (const char *text : {"0&&(A/0)", "1||(A/0)", "1?2:A/0", "0?A/0:2"}) {
        // Parsing must succeed: a division by a constant zero is not an error until that part is
        // evaluated.
        auto f = Formula::parse(text, kVariables);
        ASSERT_TRUE(f) << text;
        auto v = f->evaluate(Arithmetic::Integer, variable);
        EXPECT_TRUE(v) << text << ": " << (v ? "" : v.error().message);
    }
}

TEST(Formula, reportsTheVariablesItUses) {
    auto f = Formula::parse("W*H + W", kVariables);
    ASSERT_TRUE(f);
    // The result holds indices into kVariables, 2 for W and 3 for H. W occurs twice in the formula
    // but is listed once.
    EXPECT_EQ(f->usedVariables(), (std::vector<std::size_t>{2, 3}));
}

TEST(Formula, aVariableThatFailsFailsTheFormulaWithItsReason) {
    auto f = Formula::parse("A+1", kVariables);
    ASSERT_TRUE(f);
    // The lambda spells out its return type so that what makeError gives is returned as a
    // Result<Number>. The Port reason must arrive unchanged, not be turned into an Arithmetic
    // error.
    auto v = f->evaluate(Arithmetic::Integer, [](std::size_t) -> orvyn::genicam::Result<Number> {
        return orvyn::genicam::makeError(Error::Reason::Port, "timeout");
    });
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().reason, Error::Reason::Port);
}

}  // namespace
