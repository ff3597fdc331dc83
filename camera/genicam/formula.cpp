// GenICam formula parser (precedence climbing) and evaluator.
#include "genicam/formula.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>

namespace orvyn::genicam {

namespace {

// Parses a GenICam formula into a flat list of nodes and evaluates it in 64-bit integer or in
// double arithmetic. FormulaParser climbs from the ternary through the binary levels down to
// single values, appending each node after its children and recording the first error. Formula
// keeps the nodes, the root's index and the variables used. Evaluator then walks the tree from the
// root, asking a callback for variables and handing any error straight up. Two limits bound the
// recursion: one on nesting while parsing, one on tree depth for evaluation.
enum Op : std::uint8_t {
    // binary, lowest precedence first
    LogicalOr,
    LogicalAnd,
    BitOr,
    BitXor,
    BitAnd,
    Equal,
    NotEqual,
    Less,
    Greater,
    LessEqual,
    GreaterEqual,
    ShiftLeft,
    ShiftRight,
    Add,
    Subtract,
    Multiply,
    Divide,
    Modulo,
    Power,
    // unary
    Negate,
    Plus,
    BitNot,
    LogicalNot,
};

// Stored in the same node field as Op, so the numbers of the two enums overlap; the node's kind
// decides which one is meant.
enum Function : std::uint8_t {
    Sgn,
    Neg,
    Atan,
    Cos,
    Sin,
    Tan,
    Abs,
    Exp,
    Ln,
    Lg,
    Sqrt,
    Trunc,
    Floor,
    Ceil,
    Round
};

struct FunctionName {
    // Must be in upper case: name() raises only the formula's word before comparing.
    std::string_view name;
    Function function;
    // maxArgs may not exceed 2, the size of the argument array in name().
    int minArgs, maxArgs;
};
constexpr FunctionName kFunctions[] = {
    {"SGN", Sgn, 1, 1},     {"NEG", Neg, 1, 1},   {"ATAN", Atan, 1, 1},   {"COS", Cos, 1, 1},
    {"SIN", Sin, 1, 1},     {"TAN", Tan, 1, 1},   {"ABS", Abs, 1, 1},     {"EXP", Exp, 1, 1},
    {"LN", Ln, 1, 1},       {"LG", Lg, 1, 1},     {"SQRT", Sqrt, 1, 1},   {"TRUNC", Trunc, 1, 1},
    {"FLOOR", Floor, 1, 1}, {"CEIL", Ceil, 1, 1}, {"ROUND", Round, 1, 2},
};

// Binary operators by precedence level (0 is the loosest); the longest spelling is tried first.
struct BinarySpelling {
    std::string_view text;
    Op op;
    int level;
};
// The order is essential, because peekBinary() stops at the first spelling that fits. With "|"
// ahead of "||", a||b would be taken as a bitwise OR followed by a stray '|'.
constexpr BinarySpelling kBinary[] = {
    {"||", LogicalOr, 0},  {"&&", LogicalAnd, 1}, {"==", Equal, 5},        {"<>", NotEqual, 5},
    {"!=", NotEqual, 5},   {"<=", LessEqual, 6},  {">=", GreaterEqual, 6}, {"<<", ShiftLeft, 7},
    {">>", ShiftRight, 7}, {"**", Power, 10},     {"|", BitOr, 2},         {"^", BitXor, 3},
    {"&", BitAnd, 4},      {"=", Equal, 5},       {"<", Less, 6},          {">", Greater, 6},
    {"+", Add, 8},         {"-", Subtract, 8},    {"*", Multiply, 9},      {"/", Divide, 9},
    {"%", Modulo, 9},
};
constexpr int kPowerLevel = 10;
// One more than the tightest level: binary() called with this value has run out of operators and
// goes on to unary().
constexpr int kLevels = 11;

bool nameStart(char c) {
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
}
bool nameChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

}  // namespace

// Recursive descent over one text, for a single run(), which moves the finished formula out. The
// parsing methods return a node index, and 0 after an error; 0 is also a valid index, so callers
// must look at error_ before using the result. Text and variable names are only viewed and must
// outlive the parser.
class FormulaParser {
public:
    FormulaParser(std::string_view text, std::span<const std::string> variables, FormulaLimits limits)
        : s_(text), vars_(variables), limits_(limits) {}

    Result<Formula> run() {
        if (s_.size() > limits_.maxLength)
            return fail("longer than " + std::to_string(limits_.maxLength) + " characters");
        auto root = ternary(0);
        if (!error_.empty()) return makeError(Error::Reason::Parse, describe());
        skipSpace();
        // Parsing stops where no operator follows, so "1 2" ends up here with the cursor on the 2.
        if (pos_ != s_.size()) {
            error_ = "unexpected '" + std::string(1, s_[pos_]) + "'";
            return makeError(Error::Reason::Parse, describe());
        }
        // The formula needs its own copy for evaluation errors, since the parsed text may be gone
        // by then.
        f_.text_ = std::string(s_);
        f_.root_ = root;
        // x*x records x twice; sorting first puts duplicates side by side, which unique() needs.
        std::sort(f_.used_.begin(), f_.used_.end());
        f_.used_.erase(std::unique(f_.used_.begin(), f_.used_.end()), f_.used_.end());
        return std::move(f_);
    }

private:
    Error fail(std::string why) {
        return makeError(Error::Reason::Parse, "formula \"" + std::string(s_.substr(0, 80)) +
                                                   (s_.size() > 80 ? "..." : "") + "\": " + why);
    }
    // Adds the cursor's place, counted from 1. "1 +" stops at offset 3, after its last character,
    // and is reported at character 4.
    std::string describe() const {
        return "formula \"" + std::string(s_.substr(0, 80)) + (s_.size() > 80 ? "..." : "") +
               "\": " + error_ + " at character " + std::to_string(std::min(pos_, s_.size()) + 1);
    }
    void skipSpace() {
        while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    }
    // Skips white space even when the token does not match, so the cursor may move although the
    // result is false.
    bool take(std::string_view t) {
        skipSpace();
        if (s_.substr(pos_, t.size()) == t) {
            pos_ += t.size();
            return true;
        }
        return false;
    }
    // Adds a node to the tree; a tree deeper than the limit (a long chain like a+b+c+...) is refused, so
    // evaluating it recurses boundedly.
    std::uint32_t add(Formula::Node n) {
        if (!error_.empty()) return 0;
        int depth = 1;
        using Kind = Formula::Node::Kind;
        if (n.kind == Kind::Unary || n.kind == Kind::Binary || n.kind == Kind::Ternary ||
            n.kind == Kind::Call) {
            const std::uint32_t children[3] = {n.a, n.b, n.c};
            // A leaf has depth 1 and an operation is one deeper than its deepest child. In 1+2+3
            // the inner sum has depth 2 and the outer 3. Children are added before their parent,
            // so their depths are already known.
            for (int k = 0; k < n.arity && k < 3; ++k) depth = std::max(depth, depths_[children[k]] + 1);
        }
        if (depth > kMaxTreeDepth && error_.empty())
            error_ = "more than " + std::to_string(kMaxTreeDepth) + " operations deep";
        f_.nodes_.push_back(n);
        depths_.push_back(depth);
        return static_cast<std::uint32_t>(f_.nodes_.size() - 1);
    }
    static constexpr int kMaxTreeDepth = 512;
    // Runs parallel to f_.nodes_: the same index means the same node, so both must grow together.
    std::vector<int> depths_;
    // Bounds the parser's own recursion, where kMaxTreeDepth bounds that of evaluation. A pair of
    // parentheses costs four steps (ternary, binary, unary, primary), a unary sign one. Also false
    // after an earlier error, which unwinds the descent.
    bool deeper(int depth) {
        if (depth > limits_.maxDepth) {
            if (error_.empty()) error_ = "nested deeper than " + std::to_string(limits_.maxDepth);
            return false;
        }
        return error_.empty();
    }

    std::uint32_t ternary(int depth) {
        if (!deeper(depth)) return 0;
        // The condition is a binary expression, so a second ternary can stand there only in
        // parentheses.
        auto cond = binary(0, depth + 1);
        if (!error_.empty()) return 0;
        if (!take("?")) return cond;
        auto yes = ternary(depth + 1);
        if (!error_.empty()) return 0;
        if (!take(":")) {
            error_ = "'?' without ':'";
            return 0;
        }
        // The last branch is a whole ternary again, so a ? b : c ? d : e groups as a ? b : (c ? d
        // : e).
        auto no = ternary(depth + 1);
        return add({Formula::Node::Kind::Ternary, 0, cond, yes, no, {}, 3});
    }

    // Matches a binary operator of `level` at the cursor without taking it.
    const BinarySpelling *peekBinary(int level) {
        // Moving past white space here is harmless when nothing matches, as the callers skip it
        // too.
        skipSpace();
        for (const auto &b : kBinary) {
            if (s_.substr(pos_, b.text.size()) != b.text) continue;
            // The longest spelling decides which operator this is; it belongs to one level only.
            return b.level == level ? &b : nullptr;
        }
        return nullptr;
    }

    // The levels of one operand do not count as nesting; parentheses, unary operators and calls do.
    std::uint32_t binary(int level, int depth) {
        if (level == kLevels) return unary(depth + 1);
        // Descends to the tightest level first, then gathers operators of this level from left to
        // right: 10-4-3 becomes (10-4)-3, which is 3, because each new node becomes the left
        // operand of the next.
        auto left = binary(level + 1, depth);
        while (error_.empty()) {
            const auto *b = peekBinary(level);
            if (!b) break;
            pos_ += b->text.size();
            // Power binds to the right: 2**3**2 is 2**(3**2).
            auto right = level == kPowerLevel ? binary(level, depth + 1) : binary(level + 1, depth);
            if (!error_.empty()) return 0;
            left = add({Formula::Node::Kind::Binary, b->op, left, right, 0, {}, 2});
            // The right operand was parsed at this same level and has already taken any further
            // "**".
            if (level == kPowerLevel) break;
        }
        return left;
    }

    // Signs bind tighter than every binary operator, power included: -2**2 is (-2)**2, so 4. The
    // operand of a power also comes through here, which lets 2**-1 parse without parentheses.
    std::uint32_t unary(int depth) {
        if (!deeper(depth)) return 0;
        skipSpace();
        if (pos_ < s_.size()) {
            const char c = s_[pos_];
            Op op;
            bool isUnary = true;
            switch (c) {
                case '-':
                    op = Negate;
                    break;
                case '+':
                    op = Plus;
                    break;
                case '~':
                    op = BitNot;
                    break;
                case '!':
                    op = LogicalNot;
                    break;
                default:
                    isUnary = false;
                    op = Plus;
            }
            if (isUnary) {
                ++pos_;
                // Recurses into itself, so signs can be stacked: --x negates twice.
                auto a = unary(depth + 1);
                if (!error_.empty()) return 0;
                return add({Formula::Node::Kind::Unary, op, a, 0, 0, {}, 1});
            }
        }
        return primary(depth + 1);
    }

    std::uint32_t primary(int depth) {
        if (!deeper(depth)) return 0;
        skipSpace();
        if (pos_ >= s_.size()) {
            error_ = "the formula ends where a value should be";
            return 0;
        }
        const char c = s_[pos_];
        if (c == '(') {
            ++pos_;
            auto inner = ternary(depth + 1);
            if (!error_.empty()) return 0;
            if (!take(")")) {
                error_ = "'(' without ')'";
                return 0;
            }
            // Parentheses add no node; they only shape the tree through the index returned.
            return inner;
        }
        if (std::isdigit(static_cast<unsigned char>(c)) || c == '.') return number();
        if (nameStart(c)) return name(depth);
        error_ = "unexpected '" + std::string(1, c) + "'";
        return 0;
    }

    std::uint32_t number() {
        // strtoull and strtod need a terminated string, which a view does not promise, so up to 64
        // characters are copied.
        const std::string rest(s_.substr(pos_, 64));
        const char *start = rest.c_str();
        char *end = nullptr;
        Number n;
        if (rest.size() > 1 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X')) {
            errno = 0;
            // Starts after the 0x, so end equals start + 2 when no digit follows.
            const unsigned long long v = std::strtoull(start + 2, &end, 16);
            if (end == start + 2 || errno == ERANGE) {
                error_ = "a bad hexadecimal number";
                return 0;
            }
            // All 64 bits may be used and the top one becomes the sign: 0xFFFFFFFFFFFFFFFF is -1.
            n = Number::integer(static_cast<std::int64_t>(v));
        } else {
            // Looks ahead only to choose between integer and floating; the conversion below then
            // finds the real end.
            std::size_t len = 0;
            bool isFloat = false;
            while (len < rest.size() && std::isdigit(static_cast<unsigned char>(rest[len]))) ++len;
            if (len < rest.size() && rest[len] == '.') isFloat = true;
            if (len < rest.size() && (rest[len] == 'e' || rest[len] == 'E')) {
                // An exponent only when digits follow; "2E" is not a number here.
                std::size_t k = len + 1;
                if (k < rest.size() && (rest[k] == '+' || rest[k] == '-')) ++k;
                if (k < rest.size() && std::isdigit(static_cast<unsigned char>(rest[k]))) isFloat = true;
            }
            if (isFloat) {
                const double v = std::strtod(start, &end);
                if (end == start) {
                    error_ = "a bad number";
                    return 0;
                }
                n = Number::floating(v);
            } else {
                errno = 0;
                const unsigned long long v = std::strtoull(start, &end, 10);
                if (errno == ERANGE ||
                    v > static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max())) {
                    // A decimal too large for int64 is kept as a double instead of refused.
                    // 9223372036854775807 is still an integer, 9223372036854775808 is not. A minus
                    // sign plays no part here, since unary() handles it.
                    n = Number::floating(std::strtod(start, &end));
                } else {
                    n = Number::integer(static_cast<std::int64_t>(v));
                }
            }
        }
        // Both pointers are into the copy, so their difference is the number of characters used.
        // For "2E" that is 1, leaving the E to be reported as unexpected.
        pos_ += static_cast<std::size_t>(end - start);
        return add({Formula::Node::Kind::Literal, 0, 0, 0, 0, n, 0});
    }

    std::uint32_t name(int depth) {
        const std::size_t start = pos_;
        while (pos_ < s_.size() && nameChar(s_[pos_])) ++pos_;
        const std::string_view word = s_.substr(start, pos_ - start);
        // Variables come first and match case exactly, so a variable called PI or SIN hides the
        // constant or function of that name.
        for (std::size_t k = 0; k < vars_.size(); ++k) {
            if (vars_[k] == word) {
                // The position in the caller's list is what the node stores and what evaluation
                // later passes to the callback.
                f_.used_.push_back(k);
                return add({Formula::Node::Kind::Variable, 0, static_cast<std::uint32_t>(k), 0, 0, {}, 0});
            }
        }
        // Allows white space between a function's name and its parenthesis.
        skipSpace();
        const bool call = pos_ < s_.size() && s_[pos_] == '(';
        // The constants match in upper case only, unlike functions: "sin" is found below, "pi" is
        // an unknown name.
        if (!call && (word == "PI" || word == "E")) {
            return add({Formula::Node::Kind::Literal, 0, 0, 0, 0,
                        Number::floating(word == "PI" ? 3.14159265358979323846 : 2.71828182845904523536), 0});
        }
        if (call && (word == "PI" || word == "E")) {
            ++pos_;
            if (!take(")")) {
                error_ = std::string(word) + " takes no arguments";
                return 0;
            }
            return add({Formula::Node::Kind::Literal, 0, 0, 0, 0,
                        Number::floating(word == "PI" ? 3.14159265358979323846 : 2.71828182845904523536), 0});
        }
        const FunctionName *fn = nullptr;
        for (const auto &f : kFunctions) {
            // Equal lengths are needed before the loop below indexes both names with the same k.
            if (f.name.size() != word.size()) continue;
            bool same = true;
            for (std::size_t k = 0; k < word.size(); ++k)
                same = same && std::toupper(static_cast<unsigned char>(word[k])) == f.name[k];
            if (same) fn = &f;
        }
        if (!fn || !call) {
            error_ = "unknown name '" + std::string(word) + "'";
            // Back to the start of the word, so the message points at the name and not behind it.
            pos_ = start;
            return 0;
        }
        ++pos_;
        std::uint32_t args[2] = {0, 0};
        int count = 0;
        if (!take(")")) {
            do {
                // Tested before the next argument is parsed, which keeps args from being written
                // past its end.
                if (count == fn->maxArgs) {
                    error_ = std::string(fn->name) + " takes at most " + std::to_string(fn->maxArgs) +
                             " argument(s)";
                    return 0;
                }
                args[count++] = ternary(depth + 1);
                if (!error_.empty()) return 0;
            } while (take(","));
            if (!take(")")) {
                error_ = "'(' without ')'";
                return 0;
            }
        }
        // Reached with empty parentheses, as in SIN(). Evaluation relies on this: it reads the
        // first argument without checking the count.
        if (count < fn->minArgs) {
            error_ = std::string(fn->name) + " needs an argument";
            return 0;
        }
        // The count is kept as the arity, which tells ROUND(x) from ROUND(x, 2) during evaluation.
        return add({Formula::Node::Kind::Call,
                    fn->function,
                    args[0],
                    args[1],
                    0,
                    {},
                    static_cast<std::uint8_t>(count)});
    }

    std::string_view s_;
    std::span<const std::string> vars_;
    FormulaLimits limits_;
    std::size_t pos_ = 0;
    std::string error_;
    Formula f_;
};

Result<Formula> Formula::parse(std::string_view text, std::span<const std::string> variables,
                               FormulaLimits limits) {
    return FormulaParser(text, variables, limits).run();
}

namespace {

// Failures of evaluation carry their own reason, so a caller can tell them from a formula that did
// not parse.
Error arithmeticError(const std::string &formula, const std::string &why) {
    return makeError(Error::Reason::Arithmetic, "formula \"" + formula.substr(0, 80) +
                                                    (formula.size() > 80 ? "..." : "") + "\": " + why);
}

// A double as a 64-bit integer, when it is a number inside the range.
bool toInteger(double d, std::int64_t &out) {
    // The upper bound is excluded because 2^63 is exact as a double but one above the largest
    // int64; the lower bound, -2^63, does fit. Out-of-range casts are undefined, so the test must
    // come first. The cast drops the fraction: 2.7 gives 2 and -2.7 gives -2.
    if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) return false;
    out = static_cast<std::int64_t>(d);
    return true;
}

// Integer arithmetic is done unsigned and brought back here: unsigned overflow wraps modulo 2^64,
// signed overflow is undefined.
std::int64_t wrap(std::uint64_t v) {
    return static_cast<std::int64_t>(v);
}

std::int64_t integerPower(std::int64_t base, std::int64_t exponent) {
    if (exponent < 0) return base == 1 ? 1 : base == -1 ? (exponent % 2 ? -1 : 1) : 0;
    std::uint64_t result = 1, b = static_cast<std::uint64_t>(base);
    auto e = static_cast<std::uint64_t>(exponent);
    // Squares the base once per exponent bit and multiplies in those that are set. For 3**5
    // (binary 101) result becomes 3, b goes through 9 to 81, and result ends as 3 * 81 = 243.
    // Overflow wraps.
    while (e) {
        if (e & 1) result *= b;
        b *= b;
        e >>= 1;
    }
    return wrap(result);
}

std::int64_t shift(std::int64_t v, std::int64_t by, bool left) {
    // C++ leaves shifts outside 0 to 63 undefined, so they are settled here. A left shift gives 0;
    // a right shift gives what sign filling leaves, 0 or -1.
    if (by < 0 || by > 63) return left || v >= 0 ? 0 : -1;
    return left ? wrap(static_cast<std::uint64_t>(v) << by) : v >> by;
}

// Lives for one evaluation and only refers to the formula and the callback. Every value returned
// by eval() has the form of the chosen arithmetic, int64 or double; unary() and binary() rely on
// this when they read i or d directly.
class Evaluator {
public:
    Evaluator(const std::string &text, const std::vector<Formula::Node> &nodes, Arithmetic arithmetic,
              const std::function<Result<Number>(std::size_t)> &variable)
        : text_(text), nodes_(nodes), integer_(arithmetic == Arithmetic::Integer), variable_(variable) {}

    // Values are int64 in integer arithmetic and double in float arithmetic; the tree's depth is bounded
    // by the parser, so this recursion is too.
    Result<Number> eval(std::uint32_t index) {
        const auto &n = nodes_[index];
        switch (n.kind) {
            case Formula::Node::Kind::Literal:
                return normalise(n.literal);
            case Formula::Node::Kind::Variable: {
                // Called for each occurrence reached, so x*x asks twice. An error from the
                // callback is returned unchanged.
                auto v = variable_(n.a);
                if (!v) return v;
                return normalise(*v);
            }
            case Formula::Node::Kind::Unary: {
                auto a = eval(n.a);
                if (!a) return a;
                return unary(static_cast<Op>(n.op), *a);
            }
            case Formula::Node::Kind::Binary: {
                auto a = eval(n.a);
                if (!a) return a;
                // && and || do not evaluate their right side when the left decides.
                if (n.op == LogicalAnd && !truth(*a)) return boolean(false);
                if (n.op == LogicalOr && truth(*a)) return boolean(true);
                auto b = eval(n.b);
                if (!b) return b;
                return binary(static_cast<Op>(n.op), *a, *b);
            }
            case Formula::Node::Kind::Ternary: {
                auto c = eval(n.a);
                if (!c) return c;
                // Only the chosen branch is evaluated, so x ? 10/x : 0 does not divide when x is
                // 0.
                return eval(truth(*c) ? n.b : n.c);
            }
            case Formula::Node::Kind::Call: {
                auto a = eval(n.a);
                if (!a) return a;
                std::optional<Number> b;
                if (n.arity == 2) {
                    auto r = eval(n.b);
                    if (!r) return r;
                    b = *r;
                }
                return call(static_cast<Function>(n.op), *a, b);
            }
        }
        return arithmeticError(text_, "a malformed formula");
    }

private:
    // Brings literals and variables into the chosen arithmetic. In integer arithmetic the fraction
    // is dropped before any operation, so 1.5*2 is 1*2 = 2; in float arithmetic integers above
    // 2^53 may be rounded.
    Result<Number> normalise(Number v) {
        if (integer_) {
            if (!v.isFloat) return v;
            std::int64_t i;
            if (!toInteger(v.d, i)) return arithmeticError(text_, "a value that is no 64-bit integer");
            return Number::integer(i);
        }
        return Number::floating(v.asDouble());
    }
    bool truth(const Number &v) const { return v.isFloat ? v.d != 0 : v.i != 0; }
    // Comparisons and logic yield 1 or 0 in the current arithmetic, so (a > b) * 5 needs no
    // conversion.
    Number boolean(bool b) const { return integer_ ? Number::integer(b) : Number::floating(b ? 1 : 0); }
    // The integer goes into out; callers use the returned Result only for its error. In float
    // arithmetic the fraction is cut, so 6.9 & 3 is 6 & 3 = 2.
    Result<Number> asInt(const Number &v, std::int64_t &out) {
        if (!v.isFloat) {
            out = v.i;
            return v;
        }
        if (!toInteger(v.d, out))
            return arithmeticError(text_, "a bit operation on a value that is no 64-bit integer");
        return v;
    }
    Number fromInt(std::int64_t v) const {
        return integer_ ? Number::integer(v) : Number::floating(static_cast<double>(v));
    }
    // Infinity passes in float arithmetic but fails the range check in integer arithmetic. There a
    // fraction is cut as well: SQRT(10) is 3.
    Result<Number> fromDouble(double d) {
        if (std::isnan(d)) return arithmeticError(text_, "a result that is not a number");
        if (!integer_) return Number::floating(d);
        std::int64_t i;
        if (!toInteger(d, i)) return arithmeticError(text_, "a result that does not fit in 64 bits");
        return Number::integer(i);
    }

    Result<Number> unary(Op op, const Number &a) {
        switch (op) {
            case Negate:
                // Subtracting from zero unsigned avoids overflow for the smallest int64, which
                // stays itself.
                return integer_ ? Number::integer(wrap(0 - static_cast<std::uint64_t>(a.i)))
                                : Number::floating(-a.d);
            case Plus:
                return a;
            case LogicalNot:
                return boolean(!truth(a));
            case BitNot: {
                std::int64_t i;
                if (auto r = asInt(a, i); !r) return r;
                return fromInt(~i);
            }
            default:
                return arithmeticError(text_, "a malformed formula");
        }
    }

    Result<Number> binary(Op op, const Number &a, const Number &b) {
        switch (op) {
            case LogicalAnd:
                // The left side is known to be true by now, as eval() has already dealt with the
                // deciding cases; the same holds, reversed, for ||.
                return boolean(truth(a) && truth(b));
            case LogicalOr:
                return boolean(truth(a) || truth(b));
            case Equal:
                return boolean(integer_ ? a.i == b.i : a.d == b.d);
            case NotEqual:
                return boolean(integer_ ? a.i != b.i : a.d != b.d);
            case Less:
                return boolean(integer_ ? a.i < b.i : a.d < b.d);
            case Greater:
                return boolean(integer_ ? a.i > b.i : a.d > b.d);
            case LessEqual:
                return boolean(integer_ ? a.i <= b.i : a.d <= b.d);
            case GreaterEqual:
                return boolean(integer_ ? a.i >= b.i : a.d >= b.d);
            case BitOr:
            case BitXor:
            case BitAnd:
            case ShiftLeft:
            case ShiftRight: {
                std::int64_t x, y;
                if (auto r = asInt(a, x); !r) return r;
                if (auto r = asInt(b, y); !r) return r;
                switch (op) {
                    case BitOr:
                        return fromInt(x | y);
                    case BitXor:
                        return fromInt(x ^ y);
                    case BitAnd:
                        return fromInt(x & y);
                    case ShiftLeft:
                        return fromInt(shift(x, y, true));
                    default:
                        return fromInt(shift(x, y, false));
                }
            }
            case Modulo: {
                std::int64_t x, y;
                if (integer_) {
                    x = a.i, y = b.i;
                } else {
                    if (b.d == 0) return arithmeticError(text_, "a remainder of a division by zero");
                    // As with integers, the result takes the sign of the left side: -7 % 3 is -1
                    // in both arithmetics.
                    return Number::floating(std::fmod(a.d, b.d));
                }
                if (y == 0) return arithmeticError(text_, "a remainder of a division by zero");
                // The remainder is 0 for any x, but the smallest int64 % -1 overflows in C++ and
                // must not reach the operator.
                if (y == -1) return Number::integer(0);
                return Number::integer(x % y);
            }
            case Add:
                return integer_ ? Number::integer(
                                      wrap(static_cast<std::uint64_t>(a.i) + static_cast<std::uint64_t>(b.i)))
                                : Number::floating(a.d + b.d);
            case Subtract:
                return integer_ ? Number::integer(
                                      wrap(static_cast<std::uint64_t>(a.i) - static_cast<std::uint64_t>(b.i)))
                                : Number::floating(a.d - b.d);
            case Multiply:
                return integer_ ? Number::integer(
                                      wrap(static_cast<std::uint64_t>(a.i) * static_cast<std::uint64_t>(b.i)))
                                : Number::floating(a.d * b.d);
            case Divide:
                if (integer_) {
                    if (b.i == 0) return arithmeticError(text_, "a division by zero");
                    // Done as a negation because the smallest int64 / -1 does not fit; here it
                    // wraps back to itself. Other quotients are cut towards zero: -7/2 is -3.
                    if (b.i == -1) return Number::integer(wrap(0 - static_cast<std::uint64_t>(a.i)));
                    return Number::integer(a.i / b.i);
                }
                if (b.d == 0) return arithmeticError(text_, "a division by zero");
                return Number::floating(a.d / b.d);
            case Power:
                if (integer_) return Number::integer(integerPower(a.i, b.i));
                return fromDouble(std::pow(a.d, b.d));
            default:
                return arithmeticError(text_, "a malformed formula");
        }
    }

    Result<Number> call(Function f, const Number &a, const std::optional<Number> &b) {
        // A double holds integers exactly only up to 2^53, so in integer arithmetic NEG, ABS and
        // the rounding functions work on a instead.
        const double x = a.asDouble();
        switch (f) {
            case Sgn:
                return fromInt(x > 0 ? 1 : x < 0 ? -1 : 0);
            case Neg:
                return unary(Negate, a);
            case Abs:
                if (integer_)
                    return Number::integer(a.i < 0 ? wrap(0 - static_cast<std::uint64_t>(a.i)) : a.i);
                return Number::floating(std::fabs(x));
            case Atan:
                return fromDouble(std::atan(x));
            case Cos:
                return fromDouble(std::cos(x));
            case Sin:
                return fromDouble(std::sin(x));
            case Tan:
                return fromDouble(std::tan(x));
            case Exp:
                return fromDouble(std::exp(x));
            case Ln:
                if (x <= 0) return arithmeticError(text_, "LN of a value not above zero");
                return fromDouble(std::log(x));
            case Lg:
                if (x <= 0) return arithmeticError(text_, "LG of a value not above zero");
                return fromDouble(std::log10(x));
            case Sqrt:
                if (x < 0) return arithmeticError(text_, "SQRT of a negative value");
                return fromDouble(std::sqrt(x));
            case Trunc:
                return integer_ ? a : fromDouble(std::trunc(x));
            case Floor:
                return integer_ ? a : fromDouble(std::floor(x));
            case Ceil:
                return integer_ ? a : fromDouble(std::ceil(x));
            case Round: {
                // Integers have nothing to round, so the digit count has no effect here.
                if (integer_) return a;
                // The count is cut to a whole number and held between 0 and 15. ROUND(2.345, 1)
                // scales to 23.45, rounds to 23 and gives 2.3; halves go away from zero.
                const double digits = b ? std::clamp(std::trunc(b->asDouble()), 0.0, 15.0) : 0.0;
                const double scale = std::pow(10.0, digits);
                return fromDouble(std::round(x * scale) / scale);
            }
        }
        return arithmeticError(text_, "a malformed formula");
    }

    const std::string &text_;
    const std::vector<Formula::Node> &nodes_;
    bool integer_;
    const std::function<Result<Number>(std::size_t)> &variable_;
};

}  // namespace

// Changes nothing in the formula, so one parse can serve many evaluations in either arithmetic:
// 7/2 is 3 in integer and 3.5 in float. The callback receives positions in the variable list given
// to parse().
Result<Number> Formula::evaluate(Arithmetic arithmetic,
                                 const std::function<Result<Number>(std::size_t)> &variable) const {
    // A Formula that did not come from parse() has no nodes, and root_ would then index nothing.
    if (nodes_.empty()) return arithmeticError(text_, "an empty formula");
    return Evaluator(text_, nodes_, arithmetic, variable).eval(root_);
}

}  // namespace orvyn::genicam
