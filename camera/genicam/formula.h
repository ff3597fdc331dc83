// Formulas of SwissKnife and converter nodes in GenICam's grammar: parsed once into a small tree, then
// evaluated with 64-bit integer semantics (IntSwissKnife, IntConverter) or double semantics (SwissKnife,
// Converter). Pure code: variables are read through a callback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "genicam/result.h"

namespace orvyn::genicam {

// A value in a formula: an integer or a double, as the node it came from holds it.
struct Number {
    bool isFloat = false;
    std::int64_t i = 0;
    double d = 0;

    static Number integer(std::int64_t v) { return {false, v, static_cast<double>(v)}; }
    static Number floating(double v) { return {true, 0, v}; }
    double asDouble() const { return isFloat ? d : static_cast<double>(i); }
};

enum class Arithmetic { Integer, Float };

struct FormulaLimits {
    std::size_t maxLength = 16384;  // characters
    int maxDepth = 64;              // nesting of parentheses, operators and calls
};

class Formula {
public:
    // Parses `text`; every name in it must be one of `variables` (or a constant E, PI, or a function).
    static Result<Formula> parse(std::string_view text, std::span<const std::string> variables,
                                 FormulaLimits limits = {});

    // The value of the formula; `variable(k)` gives the value of variables[k] as named at parse time.
    Result<Number> evaluate(Arithmetic arithmetic,
                            const std::function<Result<Number>(std::size_t)> &variable) const;

    // Which of the parse-time variables the formula uses.
    const std::vector<std::size_t> &usedVariables() const { return used_; }
    const std::string &text() const { return text_; }

    struct Node {
        enum class Kind : std::uint8_t { Literal, Variable, Unary, Binary, Ternary, Call } kind;
        std::uint8_t op = 0;                // operator or function
        std::uint32_t a = 0, b = 0, c = 0;  // children (indexes into nodes_) or the variable's index
        Number literal;
        std::uint8_t arity = 0;
    };

private:
    std::string text_;
    std::vector<Node> nodes_;
    std::uint32_t root_ = 0;
    std::vector<std::size_t> used_;
    friend class FormulaParser;
};

}  // namespace orvyn::genicam
