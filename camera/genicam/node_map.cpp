// The node map: loading a description into nodes, then evaluating features through the register port
// with a cache that honours Cachable and pInvalidator.
#include "genicam/node_map.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "genicam/formula.h"

namespace orvyn::genicam {

// Loads a GenICam XML description into a flat vector of nodes, then reads and writes features by
// following the references between them. load() parses the XML, builds nodes with addNode() and,
// once all exist, turns names into indexes with resolve(). Typed getters and setters check access
// and kind through reach(). Numeric values then pass through number() and setNumber(), which
// recurse over references and formulas down to a literal or a register, while strings and raw
// bytes go straight to the register. One Impl holds the reference chain, step count, write path
// and register cache, so calls on one map must not overlap.
const char *reasonName(Error::Reason reason) {
    switch (reason) {
        case Error::Reason::UnknownNode:
            return "unknown node";
        case Error::Reason::WrongType:
            return "wrong type";
        case Error::Reason::NotImplemented:
            return "not implemented";
        case Error::Reason::NotAvailable:
            return "not available";
        case Error::Reason::Locked:
            return "locked";
        case Error::Reason::NotReadable:
            return "not readable";
        case Error::Reason::OutOfRange:
            return "out of range";
        case Error::Reason::ReferenceLoop:
            return "reference loop";
        case Error::Reason::TooComplex:
            return "too complex";
        case Error::Reason::Parse:
            return "parse error";
        case Error::Reason::Arithmetic:
            return "arithmetic error";
        case Error::Reason::Port:
            return "register port error";
    }
    return "error";
}

namespace {

// Pairs an XML element name with the node type it creates, so that loadDocument() can look up by
// element and nodeTypeName() by type in the same table.
struct TypeName {
    std::string_view element;
    NodeType type;
};
// An element missing from this table becomes no node: loadDocument() only remembers its name as
// unread. StructEntry is listed for the sake of nodeTypeName(); the loader skips that row because
// such an entry needs its enclosing StructReg.
constexpr TypeName kTypes[] = {
    {"Category", NodeType::Category},
    {"Integer", NodeType::Integer},
    {"IntReg", NodeType::IntReg},
    {"MaskedIntReg", NodeType::MaskedIntReg},
    {"Float", NodeType::Float},
    {"FloatReg", NodeType::FloatReg},
    {"Boolean", NodeType::Boolean},
    {"Enumeration", NodeType::Enumeration},
    {"Command", NodeType::Command},
    {"StringReg", NodeType::StringReg},
    {"Register", NodeType::Register},
    {"StructEntry", NodeType::StructEntry},
    {"Converter", NodeType::Converter},
    {"IntConverter", NodeType::IntConverter},
    {"SwissKnife", NodeType::SwissKnife},
    {"IntSwissKnife", NodeType::IntSwissKnife},
    {"Port", NodeType::Port},
};

}  // namespace

const char *nodeTypeName(NodeType type) {
    // Returning data() as a C string works because each element is a view of a whole string
    // literal and so ends in a NUL. A row built from a substring would break this.
    for (const auto &t : kTypes)
        if (t.type == type) return t.element.data();
    return "?";
}

const char *accessName(Access access) {
    switch (access) {
        case Access::NotImplemented:
            return "NI";
        case Access::NotAvailable:
            return "NA";
        case Access::ReadOnly:
            return "RO";
        case Access::WriteOnly:
            return "WO";
        case Access::ReadWrite:
            return "RW";
    }
    return "?";
}

namespace {

using Reason = Error::Reason;

// A property given either as a literal (<Min>5</Min>) or as a reference to a node (<pMin>X</pMin>).
struct Prop {
    // A property that the XML does not give stays None. present() tells that apart from a literal
    // zero, which matters because an absent Min means no limit while a Min of 0 is one.
    enum class Kind { None, Literal, Ref } kind = Kind::None;
    // Meaningful only for kind Literal.
    Number literal;
    int ref = -1;  // resolved node index; -1 while unresolved or unknown
    // Kept after resolving, since error messages, lockedText and features() show the name as
    // written, even when no such node exists.
    std::string refName;
    bool present() const { return kind != Kind::None; }
};

// What readRegister() and writeRegister() do with the cache. NoCache stores nothing. WriteThrough
// keeps bytes read and also bytes just written. WriteAround keeps bytes read, but a write only
// drops the entry, so the next read asks the port again.
enum class Cachable { NoCache, WriteThrough, WriteAround };
enum class Slope { Increasing, Decreasing, Varying, Automatic };

// One choice of an Enumeration. The two flags are references to other nodes and count as true when
// absent. The symbolic name comes from the Name attribute unless a Symbolic child replaces it.
struct EnumEntry {
    std::string symbolic;
    std::int64_t value = 0;
    Prop isImplemented, isAvailable;
};

// A name a formula may use: a node's value, a constant, or an expression of its own.
struct Variable {
    std::string name;
    enum class Kind { Node, Constant, Expression, Input } kind = Kind::Node;
    Prop node;
    Number constant;
    // Stays -1 when the expression's text could not be parsed; the node then carries a
    // formulaError as well.
    int expression = -1;  // index into Node::expressions
};

// What the XML says about one node, filled by addNode() and resolve() and unchanged from then on.
// Values that change at run time live in Impl::cache and Impl::written, which is why evaluation
// can hold a Node reference across nested calls.
struct Node {
    NodeType type = NodeType::Integer;
    NodeInfo info;
    // A literal value makes the node its own storage, with later writes kept in Impl::written. A
    // referenced value makes the node forward reads and writes to its target.
    Prop value, min, max, inc;
    // Empty means no restriction of its own. addNode() fills it with ReadOnly for registers that
    // state no mode.
    std::optional<Access> imposed;  // ImposedAccessMode, or a register's AccessMode
    Prop isImplemented, isAvailable, isLocked;
    std::vector<Prop> selected, invalidators, features;

    // registers
    std::vector<Prop> addresses;
    // The index and offset are set together by addNode(), so place() tests only the index.
    Prop length, index, offset;
    Prop port;
    // Byte order also decides from which end field() counts bits, and the sign also decides the
    // limits intRange() derives from the width.
    bool bigEndian = false, isSigned = false;
    // Bit numbers 0 to 63 as written in the XML, with -1 for not given. A single Bit element sets
    // both, and if only one of the two is given, field() uses it for both ends.
    int lsb = -1, msb = -1;
    Cachable cachable = Cachable::WriteThrough;
    // An index into nodes, the node's own by default. StructEntries of one StructReg share the
    // index of the first entry, so a write through one of them is seen by the others.
    int cacheKey = -1;  // the register this node's bytes are cached under (a StructEntry: its StructReg)

    // enumerations, booleans, commands
    std::vector<EnumEntry> entries;
    std::int64_t onValue = 1, offValue = 0;
    // When absent, execute() writes 1 and commandDone() compares with 1.
    Prop commandValue;

    // formulas
    std::vector<Variable> variables;  // in the order formulas were parsed with; the last may be TO/FROM
    // Variable::expression indexes this list, so entries must not be reordered or removed.
    std::vector<Formula> expressions;
    std::optional<Formula> formula, formulaTo, formulaFrom;
    // Set at load time and returned by number() and setNumber() before they touch a formula. This
    // keeps one unreadable formula from failing the whole description, and lets those methods
    // dereference the formulas without testing them.
    std::optional<Error> formulaError;
    Slope slope = Slope::Automatic;

    // ports
    bool chunkPort = false;
};

// Returns a copy, not a view, so the result outlives the XML document the text came from. The cast
// to unsigned char is needed because isspace() is undefined for negative char values.
std::string trim(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return std::string(s.substr(b, e - b));
}

// A literal as GenICam writes numbers: decimal, 0x hexadecimal, or a floating-point number.
std::optional<Number> parseNumber(std::string_view text) {
    // The copy also supplies the terminating NUL that the strto functions and the checks on *end
    // rely on.
    const std::string t = trim(text);
    if (t.empty()) return std::nullopt;
    const char *s = t.c_str();
    char *end = nullptr;
    const bool negative = s[0] == '-';
    const char *digits = (s[0] == '-' || s[0] == '+') ? s + 1 : s;
    // Hexadecimal is parsed as unsigned so that all 64 bits can be given: 0xFFFFFFFFFFFFFFFF
    // becomes -1. The sign is handled by hand, so -0x10 gives -16.
    if (digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        errno = 0;
        const unsigned long long v = std::strtoull(digits + 2, &end, 16);
        if (end == digits + 2 || *end || errno == ERANGE) return std::nullopt;
        const auto i = static_cast<std::int64_t>(v);
        // Negating in unsigned arithmetic avoids signed overflow when the value is the smallest
        // 64-bit integer.
        return Number::integer(negative ? static_cast<std::int64_t>(0 - static_cast<std::uint64_t>(i)) : i);
    }
    errno = 0;
    // Base 10 is fixed, so a leading zero does not mean octal and 010 is ten. The whole text has
    // to be consumed: for 1e3 this stops at the e and the text goes on to strtod(), giving the
    // double 1000.
    const long long v = std::strtoll(s, &end, 10);
    if (end != s && !*end && errno != ERANGE) return Number::integer(v);
    errno = 0;
    // Decimal integers too large for 64 bits also end up here, so 9223372036854775808 becomes a
    // double instead of failing.
    const double d = std::strtod(s, &end);
    if (end == s || *end) return std::nullopt;
    return Number::floating(d);
}

// Drops a namespace prefix, so gc:Integer and Integer are treated alike. The result is a view into
// the given name and lives only as long as that does.
std::string_view localName(const char *name) {
    std::string_view n(name);
    const auto colon = n.find(':');
    return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// An unknown mode gives nullopt, which addNode() turns into a parse error naming the element.
std::optional<Access> parseAccess(std::string_view t) {
    if (t == "RO") return Access::ReadOnly;
    if (t == "WO") return Access::WriteOnly;
    if (t == "RW") return Access::ReadWrite;
    return std::nullopt;
}

// The access left when two restrictions apply at once. NotImplemented outranks NotAvailable, and
// both outrank the rest. Otherwise each direction has to be allowed by both sides: ReadWrite with
// ReadOnly gives ReadOnly, while ReadOnly with WriteOnly leaves nothing and gives NotAvailable.
Access intersect(Access a, Access b) {
    if (a == Access::NotImplemented || b == Access::NotImplemented) return Access::NotImplemented;
    if (a == Access::NotAvailable || b == Access::NotAvailable) return Access::NotAvailable;
    const bool r = readable(a) && readable(b), w = writable(a) && writable(b);
    return r && w ? Access::ReadWrite : r ? Access::ReadOnly : w ? Access::WriteOnly : Access::NotAvailable;
}

// These types own bytes on the port: they get a default access mode in addNode(), may be read with
// bytes(), and are what collectRegisters() looks for.
bool isRegister(NodeType t) {
    return t == NodeType::IntReg || t == NodeType::MaskedIntReg || t == NodeType::FloatReg ||
           t == NodeType::StringReg || t == NodeType::Register || t == NodeType::StructEntry;
}
bool isFloatType(NodeType t) {
    return t == NodeType::Float || t == NodeType::FloatReg || t == NodeType::SwissKnife ||
           t == NodeType::Converter;
}
// The types setInteger() and integerRange() accept. Enumeration and Boolean are left out on
// purpose of this test, since they have setters that check entries or on and off values.
bool isIntegerType(NodeType t) {
    return t == NodeType::Integer || t == NodeType::IntReg || t == NodeType::MaskedIntReg ||
           t == NodeType::StructEntry || t == NodeType::IntSwissKnife || t == NodeType::IntConverter;
}
// What reads as an integer: integer nodes, and an Enumeration's or a Boolean's value.
bool readsAsInteger(NodeType t) {
    return isIntegerType(t) || t == NodeType::Enumeration || t == NodeType::Boolean;
}
bool isNumberType(NodeType t) {
    return isFloatType(t) || isIntegerType(t);
}
// Gives each node type a plain function, so that a single type can be passed to reach() in the
// same way as the group tests above.
template <NodeType T>
bool is(NodeType t) {
    return t == T;
}

// Ten significant digits: 0.1 prints as 0.1, and a third as 0.3333333333. The text can therefore
// differ slightly from the stored double, so don't use it where the exact value has to come back.
std::string formatDouble(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.10g", v);
    return buf;
}

}  // namespace

// All state behind a NodeMap. The nodes and name tables are fixed after loading; the cache, the
// written values, the chain, the step count and the write path change as features are used.
struct NodeMap::Impl {
    NodeMapLimits limits;
    DocumentInfo document;
    std::vector<Node> nodes;
    // Holds indexes, not pointers, as nodes is a vector that grows during loading. Names are
    // unique; addNode() rejects a second node of the same name.
    std::unordered_map<std::string, int> byName;
    // Nodes of kinds this map does not read (String, IntKey, ConfRom, ...): name -> element name.
    std::unordered_map<std::string, std::string> unread;
    std::vector<std::vector<int>> invalidatedBy;  // node -> the nodes that name it as pInvalidator
    // Not owned: nothing here deletes it, so the caller has to keep the port alive for as long as
    // it is set.
    RegisterPort *port = nullptr;

    // Register bytes by (cache key, address).
    std::map<std::pair<int, std::uint64_t>, std::vector<std::uint8_t>> cache;
    // Values of Value-literal features that were written.
    std::unordered_map<int, Number> written;

    // One top-level call's evaluation: the chain of nodes being evaluated, the steps taken, and the nodes a
    // write went through (for invalidation afterwards).
    std::vector<int> chain;
    // Grows over a whole evaluation and does not shrink when a node is left. It bounds graphs
    // without loops that still fan out: if each of 30 nodes refers twice to the next one, the
    // chain is only 30 long but the visits run to about a billion.
    std::size_t steps = 0;
    std::vector<int> writePath;

    // ---------------- loading ----------------

    Result<Done> loadDocument(std::string_view xml);
    // A node from `element`; a StructEntry from its StructReg `element` and the `entry` that overrides it.
    Result<Done> addNode(const pugi::xml_node &element, NodeType type, const pugi::xml_node *entry);
    Result<Done> resolve();
    Result<Done> resolveProp(Prop &p, const std::string &owner);
    Result<Done> parseFormulas(Node &n, const pugi::xml_node &element);

    // ---------------- evaluation ----------------

    Error error(Reason r, const Node &n, const std::string &what) const {
        return makeError(r, n.info.name + ": " + what);
    }

    // Enters node `k` on the current chain; fails on a loop, a chain too deep, or too many steps.
    std::optional<Error> enter(int k) {
        // A linear search is enough since the chain is no longer than maxEvaluationDepth. Only
        // nodes still being evaluated count as a loop; reaching the same node twice through
        // separate branches is allowed.
        if (std::find(chain.begin(), chain.end(), k) != chain.end())
            return makeError(Reason::ReferenceLoop,
                             nodes[k].info.name + " depends on itself (through " + chainText() + ")");
        if (static_cast<int>(chain.size()) >= limits.maxEvaluationDepth)
            return makeError(Reason::ReferenceLoop, nodes[k].info.name + ": references deeper than " +
                                                        std::to_string(limits.maxEvaluationDepth) + " nodes");
        if (++steps > limits.maxEvaluationSteps)
            return makeError(Reason::TooComplex, nodes[k].info.name + ": more than " +
                                                     std::to_string(limits.maxEvaluationSteps) +
                                                     " evaluation steps");
        // Pushed only when every check has passed. A caller must therefore create its Guard after
        // enter() succeeds, or the Guard would pop a node that belongs to an outer call.
        chain.push_back(k);
        return std::nullopt;
    }
    std::string chainText() const {
        std::string s;
        for (std::size_t i = 0; i < chain.size() && i < 8; ++i)
            s += (i ? " -> " : "") + nodes[chain[i]].info.name;
        if (chain.size() > 8) s += " -> ...";
        return s;
    }
    // Takes the node off the chain on each way out of a method, early error returns included. A
    // node left behind would make later uses of it look like a loop.
    struct Guard {
        Impl *impl;
        ~Guard() { impl->chain.pop_back(); }
    };
    // Starts a new evaluation with a full step budget. It must not be called in the middle of one:
    // the Guards still alive would then pop from an emptied chain, and the write path that
    // invalidation needs would be lost.
    void begin() {
        chain.clear();
        steps = 0;
        writePath.clear();
    }

    // Looks a feature up by name without checking access. A name that belongs to an element of an
    // unsupported kind gets WrongType with that element's name, so it can be told apart from a
    // misspelt name.
    Result<int> find(std::string_view name) const {
        auto it = byName.find(std::string(name));
        if (it == byName.end() && unread.count(std::string(name)))
            return makeError(Reason::WrongType, "\"" + std::string(name) + "\" is a <" +
                                                    unread.at(std::string(name)) +
                                                    "> node, which this node map does not read");
        if (it == byName.end())
            return makeError(Reason::UnknownNode, "no feature named \"" + std::string(name) + "\"");
        return it->second;
    }
    // The node a reference leads to. resolveProp() accepts dangling names silently, so this is
    // where they turn into errors, at the moment the feature is used.
    Result<int> target(const Prop &p, const Node &owner) const {
        if (p.ref >= 0) return p.ref;
        if (auto it = unread.find(p.refName); it != unread.end())
            return makeError(Reason::WrongType, owner.info.name + " refers to \"" + p.refName + "\", a <" +
                                                    it->second + "> node, which this node map does not read");
        return makeError(Reason::UnknownNode, owner.info.name + " refers to \"" + p.refName +
                                                  "\", which the description does not define");
    }

    // The property's literal, or the current value of the node it refers to. An absent property
    // has no name to follow and ends in target()'s UnknownNode error, so test present() first
    // where absence is allowed.
    Result<Number> propNumber(const Prop &p, const Node &owner) {
        if (p.kind == Prop::Kind::Literal) return p.literal;
        auto t = target(p, owner);
        if (!t) return t.error();
        return number(*t);
    }
    Result<std::int64_t> propInt(const Prop &p, const Node &owner) {
        auto v = propNumber(p, owner);
        if (!v) return v.error();
        if (!v->isFloat) return v->i;
        // The bound lies just under 2 to the 63rd (about 9.223e18), so the rounding below cannot
        // overflow. Halves round away from zero: 2.5 gives 3 and -2.5 gives -3.
        if (!std::isfinite(v->d) || std::fabs(v->d) >= 9.2e18)
            return error(Reason::Arithmetic, owner, "a value that is no 64-bit integer");
        return static_cast<std::int64_t>(std::llround(v->d));
    }
    Result<double> propDouble(const Prop &p, const Node &owner) {
        auto v = propNumber(p, owner);
        if (!v) return v.error();
        return v->asDouble();
    }
    // An optional property (Min, Max, Inc and the like) into `out` as an integer or a double; absent
    // leaves `out` as it is.
    template <class T>
    std::optional<Error> optionalProp(const Prop &p, const Node &owner, T &out) {
        if (!p.present()) return std::nullopt;
        // The lambda lets one template choose between the two conversions at compile time; the
        // branch for the other type is never instantiated with a mismatched result.
        Result<T> v = [&]() -> Result<T> {
            if constexpr (std::is_same_v<T, double>)
                return propDouble(p, owner);
            else
                return propInt(p, owner);
        }();
        if (!v) return v.error();
        out = *v;
        return std::nullopt;
    }
    // A flag property (pIsImplemented and the like): absent means `absent`.
    Result<bool> flag(const Prop &p, const Node &owner, bool absent) {
        if (!p.present()) return absent;
        auto v = propNumber(p, owner);
        if (!v) return v.error();
        // Nonzero of either sign counts as true.
        return v->isFloat ? v->d != 0 : v->i != 0;
    }

    Result<Access> accessOf(int k);
    Result<Number> number(int k);
    // The node counterpart of propInt(), with the same bound and rounding, for callers that need
    // an integer from a node that may yield a double.
    Result<std::int64_t> integerOf(int k) {
        auto v = number(k);
        if (!v) return v.error();
        if (!v->isFloat) return v->i;
        if (!std::isfinite(v->d) || std::fabs(v->d) >= 9.2e18)
            return error(Reason::Arithmetic, nodes[k], "a value that is no 64-bit integer");
        return static_cast<std::int64_t>(std::llround(v->d));
    }
    Status setNumber(int k, Number v);
    Result<IntegerRange> intRange(int k);
    Result<FloatRange> floatRange(int k);
    Result<Number> evaluate(int k, const Formula &f, std::optional<Number> input);

    // registers
    struct Place {
        std::uint64_t address;
        std::size_t length;
    };
    Result<Place> place(int k);
    // What failed on the port while `doing` at `p`, as the node's error.
    Error portFailure(const Node &n, const char *doing, const Place &p, const std::string &why) {
        // Room for the 16 hex digits of a 64-bit address and the NUL.
        char address[24];
        std::snprintf(address, sizeof address, "%" PRIx64, p.address);
        return error(Reason::Port, n,
                     std::string(doing) + " " + std::to_string(p.length) + " bytes at 0x" + address +
                         " failed: " + why);
    }
    Result<std::vector<std::uint8_t>> readRegister(int k);
    Status writeRegister(int k, std::span<const std::uint8_t> data);
    Result<Number> registerNumber(int k);
    Status setRegisterNumber(int k, Number v);
    std::optional<Error> checkPort(const Node &n);

    // After a write: forget what the write may have changed.
    void invalidateAfterWrite();
    // A public call's write of `v` into node k, and what it invalidates.
    Status writeNumber(int k, Number v) {
        // The write path has to be empty before the write and is used up right after it.
        // Invalidation runs even if the write failed, since part of a chain of writes may already
        // have reached the device.
        begin();
        auto r = setNumber(k, v);
        invalidateAfterWrite();
        return r;
    }
    void collectRegisters(int k, std::vector<int> &out, std::vector<char> &seen, int depth);

    // top-level checks
    Result<int> readableNode(std::string_view name);
    Result<int> writableNode(std::string_view name);
    // What a public call does with the node it names.
    enum class Reach { Find, Read, Write };
    // The node `name` names: found, readable now or writable now, and of a kind `kind` takes (else
    // WrongType: "a Float, not <wanted>").
    Result<int> reach(std::string_view name, Reach how, bool (*kind)(NodeType), const char *wanted);
};

// ---------------- loading ----------------

Result<Done> NodeMap::Impl::loadDocument(std::string_view xml) {
    // Checked before parsing, because the parser's memory use grows with the input.
    if (xml.size() > limits.maxXmlBytes)
        return makeError(Reason::Parse, "the description is " + std::to_string(xml.size()) +
                                            " bytes, more than the limit of " +
                                            std::to_string(limits.maxXmlBytes));
    // The document is destroyed when this method returns. Whatever a node keeps must be copied
    // into strings and numbers; a stored pugi handle or a view of its text would dangle.
    pugi::xml_document doc;
    const auto parsed = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_auto);
    if (!parsed) {
        return makeError(Reason::Parse, std::string("the description is no well-formed XML: ") +
                                            parsed.description() + " at byte " +
                                            std::to_string(parsed.offset));
    }
    // Depth and size first, without recursion, so nothing below meets a hostile shape.
    {
        std::size_t elements = 0;
        // The document itself has depth 0 and the root element depth 1. An explicit stack replaces
        // recursion, so deep nesting uses heap memory and not the call stack.
        std::vector<std::pair<pugi::xml_node, int>> stack{{doc, 0}};
        while (!stack.empty()) {
            auto [node, depth] = stack.back();
            stack.pop_back();
            if (depth > limits.maxXmlDepth)
                return makeError(Reason::Parse, "the description nests elements deeper than " +
                                                    std::to_string(limits.maxXmlDepth));
            for (auto child = node.first_child(); child; child = child.next_sibling()) {
                if (child.type() != pugi::node_element) continue;
                // Counts every element, nested ones such as EnumEntry included, so this limit also
                // bounds the lists that addNode() builds inside a node.
                if (++elements > limits.maxElements)
                    return makeError(Reason::Parse, "the description has more than " +
                                                        std::to_string(limits.maxElements) + " elements");
                stack.emplace_back(child, depth + 1);
            }
        }
    }
    const auto root = doc.document_element();
    if (localName(root.name()) != "RegisterDescription")
        return makeError(Reason::Parse, std::string("the description's root is <") + root.name() +
                                            ">, not <RegisterDescription>");
    // pugixml yields an empty string or 0 for a missing attribute, so an incomplete header does
    // not stop the load.
    document.vendorName = root.attribute("VendorName").as_string();
    document.modelName = root.attribute("ModelName").as_string();
    document.toolTip = root.attribute("ToolTip").as_string();
    document.schemaMajor = root.attribute("SchemaMajorVersion").as_int();
    document.schemaMinor = root.attribute("SchemaMinorVersion").as_int();
    document.schemaSubMinor = root.attribute("SchemaSubMinorVersion").as_int();
    document.major = root.attribute("MajorVersion").as_int();
    document.minor = root.attribute("MinorVersion").as_int();
    document.subMinor = root.attribute("SubMinorVersion").as_int();

    // Nodes are the root's children and those of its Groups (which nest), depth-bounded above.
    std::vector<pugi::xml_node> pending;
    // Children are pushed last to first, so that popping from the back visits them in document
    // order. Node indexes, and with them the order of nodeNames(), depend on this.
    for (auto c = root.last_child(); c; c = c.previous_sibling()) pending.push_back(c);
    while (!pending.empty()) {
        auto element = pending.back();
        pending.pop_back();
        if (element.type() != pugi::node_element) continue;
        const auto kind = localName(element.name());
        // A Group only brackets nodes. Its children take its place in the sequence, and the Group
        // itself leaves no trace in the map.
        if (kind == "Group") {
            for (auto c = element.last_child(); c; c = c.previous_sibling()) pending.push_back(c);
            continue;
        }
        if (kind == "StructReg") {
            // Each entry is a node of its own on the StructReg's register, sharing its cached bytes.
            int first = -1;
            for (auto entry : element.children()) {
                if (localName(entry.name()) != "StructEntry") continue;
                if (auto r = addNode(element, NodeType::StructEntry, &entry); !r) return r;
                if (first < 0) first = static_cast<int>(nodes.size() - 1);
                // Replaces the key addNode() gave the entry. With entries at indexes 7, 8 and 9
                // all three get key 7, so one port read serves them all and invalidating one drops
                // the bytes for all.
                nodes.back().cacheKey = first;
            }
            continue;
        }
        bool known = false;
        for (const auto &t : kTypes) {
            // A StructEntry outside a StructReg has no register to lie on, so it falls through to
            // the unread names.
            if (t.element == kind && t.type != NodeType::StructEntry) {
                if (auto r = addNode(element, t.type, nullptr); !r) return r;
                known = true;
                break;
            }
        }
        // Remembered so that find() and target() can say what kind of element the name belongs to.
        // The size is capped, and for a repeated name the first element is kept.
        if (!known && element.attribute("Name") && unread.size() < limits.maxNodes)
            unread.emplace(element.attribute("Name").as_string(), std::string(kind));
    }
    // Only now do all nodes exist. References may point forward in the XML, so they cannot be
    // resolved while nodes are being added.
    return resolve();
}

// Builds one node in three stages: it reads the child elements into a Node, parses the formulas
// once all variable names are known, then registers the name and moves the node into the vector. A
// malformed element fails the load, while an unreadable formula is only recorded in the node.
Result<Done> NodeMap::Impl::addNode(const pugi::xml_node &element, NodeType type,
                                    const pugi::xml_node *entry) {
    if (nodes.size() >= limits.maxNodes)
        return makeError(Reason::Parse,
                         "the description has more than " + std::to_string(limits.maxNodes) + " nodes");
    Node n;
    n.type = type;
    n.info.type = type;
    n.info.name = (entry ? *entry : element).attribute("Name").as_string();
    if (n.info.name.empty())
        return makeError(Reason::Parse,
                         std::string("a <") + (entry ? *entry : element).name() + "> node has no Name");
    // Refers into n, so it must not be used after n has been moved into the vector at the end.
    const std::string &name = n.info.name;
    auto bad = [&](std::string_view child, const std::string &why) {
        return makeError(Reason::Parse, name + ": <" + std::string(child) + "> " + why);
    };
    // Unlike a reference, which is only checked when used, a literal has to be a number at load
    // time.
    auto literal = [&](Prop &p, std::string_view child, const char *text) -> std::optional<Error> {
        auto v = parseNumber(text);
        if (!v) return bad(child, "\"" + trim(text) + "\" is no number");
        p.kind = Prop::Kind::Literal;
        p.literal = *v;
        return std::nullopt;
    };
    auto ref = [](Prop &p, const char *text) {
        p.kind = Prop::Kind::Ref;
        p.refName = trim(text);
    };
    // The elements that hold a text, a number or a reference (its p-prefixed twin), or add one to a list.
    static constexpr std::pair<const char *, std::string NodeInfo::*> kTexts[] = {
        {"DisplayName", &NodeInfo::displayName},
        {"ToolTip", &NodeInfo::toolTip},
        {"Description", &NodeInfo::description},
        {"Visibility", &NodeInfo::visibility},
        {"Unit", &NodeInfo::unit},
        {"Representation", &NodeInfo::representation}};
    // Ties an element, its reference twin and the field both of them fill, so a new property of
    // this form needs one more table row. It must also be listed in resolve(), or its references
    // stay unresolved.
    struct ValueElement {
        const char *literal, *ref;
        Prop Node::*prop;
    };
    static constexpr ValueElement kValues[] = {
        {"Value", "pValue", &Node::value},    {"Min", "pMin", &Node::min},
        {"Max", "pMax", &Node::max},          {"Inc", "pInc", &Node::inc},
        {"Length", "pLength", &Node::length}, {"CommandValue", "pCommandValue", &Node::commandValue}};
    static constexpr std::pair<const char *, Prop Node::*> kRefs[] = {
        {"pIsImplemented", &Node::isImplemented},
        {"pIsAvailable", &Node::isAvailable},
        {"pIsLocked", &Node::isLocked},
        {"pPort", &Node::port}};
    static constexpr std::pair<const char *, std::vector<Prop> Node::*> kRefLists[] = {
        {"pSelected", &Node::selected}, {"pInvalidator", &Node::invalidators}, {"pFeature", &Node::features}};
    // True when `c` is one of those, taken into `n`.
    auto plainElement = [&](std::string_view c, const char *text, std::optional<Error> &e) {
        for (auto [element, field] : kTexts) {
            if (c != element) continue;
            n.info.*field = trim(text);
            return true;
        }
        for (const auto &v : kValues) {
            if (c == v.literal) e = literal(n.*v.prop, c, text);
            if (c == v.ref) ref(n.*v.prop, text);
            if (c == v.literal || c == v.ref) return true;
        }
        for (auto [element, field] : kRefs) {
            if (c != element) continue;
            ref(n.*field, text);
            return true;
        }
        for (auto [element, field] : kRefLists) {
            if (c != element) continue;
            // Each occurrence adds an item, so repeated elements build a list in document order.
            // Addresses work the same way and are summed by place().
            ref((n.*field).emplace_back(), text);
            return true;
        }
        if (c == "Address") e = literal(n.addresses.emplace_back(), c, text);
        if (c == "pAddress") ref(n.addresses.emplace_back(), text);
        return c == "Address" || c == "pAddress";
    };
    // Collected first and parsed after the loop, because a formula may come before the variables
    // it uses.
    std::vector<std::pair<std::string, pugi::xml_node>> formulas;
    std::vector<pugi::xml_node> children;
    // For a StructEntry the shared elements of the StructReg come first and the entry's own
    // second. Single fields are overwritten, so the entry wins; list fields are appended to, so an
    // entry's Address adds to that of the StructReg.
    for (auto child : element.children())
        if (child.type() == pugi::node_element && localName(child.name()) != "StructEntry")
            children.push_back(child);
    if (entry)
        for (auto child : entry->children())
            if (child.type() == pugi::node_element) children.push_back(child);
    for (auto child : children) {
        const auto c = localName(child.name());
        const char *text = child.child_value();
        std::optional<Error> e;
        if (plainElement(c, text, e)) {
            // a text, a number or a reference
        } else if (c == "ImposedAccessMode" || c == "AccessMode") {
            n.imposed = parseAccess(trim(text));
            if (!n.imposed) e = bad(c, "\"" + trim(text) + "\" is no access mode (RO, WO, RW)");
        } else if (c == "pIndex") {
            // The index selects one of several equal blocks; the offset is the distance between
            // them in bytes. It may be a fixed Offset attribute, another node through pOffset, or
            // 1 if neither is given.
            ref(n.index, text);
            if (auto o = child.attribute("Offset"))
                e = literal(n.offset, "pIndex Offset", o.value());
            else if (auto po = child.attribute("pOffset"))
                ref(n.offset, po.value());
            else
                n.offset.kind = Prop::Kind::Literal, n.offset.literal = Number::integer(1);
        } else if (c == "Endianess")
            n.bigEndian = trim(text) == "BigEndian";
        else if (c == "Sign")
            n.isSigned = trim(text) == "Signed";
        else if (c == "LSB" || c == "MSB" || c == "Bit") {
            // Bits stop at 63 because registers are decoded into one 64-bit value. Whether a bit
            // fits the actual register is checked later by field(), as the length may come from
            // another node.
            auto v = parseNumber(text);
            if (!v || v->isFloat || v->i < 0 || v->i > 63)
                e = bad(c, "\"" + trim(text) + "\" is no bit number 0..63");
            else if (c == "LSB")
                n.lsb = static_cast<int>(v->i);
            else if (c == "MSB")
                n.msb = static_cast<int>(v->i);
            else
                n.lsb = n.msb = static_cast<int>(v->i);
        } else if (c == "Cachable") {
            const auto t = trim(text);
            // Anything other than the two named modes, unknown text included, means WriteThrough,
            // the same as when the element is absent.
            n.cachable = t == "NoCache"       ? Cachable::NoCache
                         : t == "WriteAround" ? Cachable::WriteAround
                                              : Cachable::WriteThrough;
        } else if (c == "OnValue" || c == "OffValue") {
            auto v = parseNumber(text);
            if (!v || v->isFloat)
                e = bad(c, "\"" + trim(text) + "\" is no integer");
            else
                (c == "OnValue" ? n.onValue : n.offValue) = v->i;
        } else if (c == "CommandValue")
            e = literal(n.commandValue, c, text);
        else if (c == "pCommandValue")
            ref(n.commandValue, text);
        else if (c == "EnumEntry") {
            EnumEntry entry;
            entry.symbolic = child.attribute("Name").as_string();
            // Tracked separately, since the default value 0 could not be told from an explicit 0,
            // and an entry without a value is an error.
            bool hasValue = false;
            for (auto ec : child.children()) {
                const auto en = localName(ec.name());
                if (en == "Value") {
                    auto v = parseNumber(ec.child_value());
                    if (!v || v->isFloat) {
                        e = bad("EnumEntry",
                                entry.symbolic + ": \"" + trim(ec.child_value()) + "\" is no integer");
                        break;
                    }
                    entry.value = v->i;
                    hasValue = true;
                } else if (en == "Symbolic")
                    entry.symbolic = trim(ec.child_value());
                else if (en == "pIsImplemented")
                    ref(entry.isImplemented, ec.child_value());
                else if (en == "pIsAvailable")
                    ref(entry.isAvailable, ec.child_value());
            }
            if (!e && !hasValue) e = bad("EnumEntry", entry.symbolic + " has no <Value>");
            // Also stores an entry that had an error. That does no harm, as the check after the
            // cases drops the whole node.
            n.entries.push_back(std::move(entry));
        } else if (c == "pVariable" || c == "Constant" || c == "Expression") {
            Variable v;
            v.name = child.attribute("Name").as_string();
            if (v.name.empty())
                e = bad(c, "has no Name");
            else if (c == "pVariable")
                ref(v.node, text);
            else if (c == "Constant") {
                auto num = parseNumber(text);
                if (!num)
                    e = bad(c, "\"" + trim(text) + "\" is no number");
                else
                    v.kind = Variable::Kind::Constant, v.constant = *num;
            } else {
                v.kind = Variable::Kind::Expression;
                // The text is parsed later; until then the variable only reserves its place and
                // name.
                formulas.emplace_back("Expression", child);
            }
            // The position in this list is the index formulas use for the variable, so variables
            // must be added in one order and left there.
            n.variables.push_back(std::move(v));
        } else if (c == "Formula" || c == "FormulaTo" || c == "FormulaFrom")
            formulas.emplace_back(std::string(c), child);
        else if (c == "Slope") {
            const auto t = trim(text);
            n.slope = t == "Increasing"   ? Slope::Increasing
                      : t == "Decreasing" ? Slope::Decreasing
                      : t == "Varying"    ? Slope::Varying
                                          : Slope::Automatic;
        } else if (c == "ChunkID")
            n.chunkPort = true;
        // The first bad element ends the load of the whole description, not only of this node.
        if (e) return *e;
    }
    if (type == NodeType::Boolean && !n.entries.empty()) n.entries.clear();
    // Formulas are parsed once all their variables are known.
    const bool converter = type == NodeType::Converter || type == NodeType::IntConverter;
    // In the order of n.variables, so that the index a parsed formula hands to evaluate() is also
    // an index into that list.
    std::vector<std::string> names;
    for (const auto &v : n.variables) names.push_back(v.name);
    // The converter input is appended after all variables, which gives it the index
    // n.variables.size(). evaluate() recognises the input by that index, so nothing may be added
    // behind it. Expressions are parsed without an input name and so cannot use TO or FROM.
    auto parseWith = [&](const pugi::xml_node &x, const std::string &input) -> Result<Formula> {
        auto withInput = names;
        if (!input.empty()) withInput.push_back(input);
        return Formula::parse(x.child_value(), withInput);
    };
    for (auto &[kind, x] : formulas) {
        std::optional<Result<Formula>> f;
        if (kind == "Expression") {
            f = parseWith(x, "");
            if (*f) {
                // Links the parsed expression to its variable by name. The index is taken before
                // the push_back below, so it is the position the formula is about to get. The test
                // for a negative index gives a second expression of the same name to the next free
                // variable.
                for (auto &v : n.variables)
                    if (v.kind == Variable::Kind::Expression && v.expression < 0 &&
                        v.name == x.attribute("Name").as_string()) {
                        v.expression = static_cast<int>(n.expressions.size());
                        break;
                    }
                n.expressions.push_back(std::move(**f));
                continue;
            }
        } else if (kind == "Formula") {
            f = parseWith(x, "");
            if (*f) n.formula = std::move(**f);
        } else if (kind == "FormulaTo" && converter) {
            // FormulaTo goes from the feature's value to the value of pValue and takes the
            // feature's value as FROM. FormulaFrom goes the other way and takes the raw value as
            // TO.
            f = parseWith(x, "FROM");
            if (*f) n.formulaTo = std::move(**f);
        } else if (kind == "FormulaFrom" && converter) {
            f = parseWith(x, "TO");
            if (*f) n.formulaFrom = std::move(**f);
        }
        // A formula this parser cannot read makes its node fail when used, not the whole description.
        if (f && !*f && !n.formulaError)
            n.formulaError = makeError(Reason::Parse, name + ": " + f->error().message);
    }
    // Together with the converter check below, this guarantees that a node without a formulaError
    // has each formula its type needs. number() and setNumber() depend on that when they
    // dereference them.
    const bool knife = type == NodeType::SwissKnife || type == NodeType::IntSwissKnife;
    if (!n.formulaError && knife && !n.formula)
        n.formulaError = makeError(Reason::Parse, name + ": no <Formula>");
    if (!n.formulaError && converter && (!n.formulaTo || !n.formulaFrom))
        n.formulaError = makeError(Reason::Parse, name + ": needs both <FormulaTo> and <FormulaFrom>");
    // A register that states no access mode can be read but not written.
    if (isRegister(type) && !n.imposed) n.imposed = Access::ReadOnly;
    // Uses the index the node will get from the push_back below, so nothing may be added to nodes
    // in between.
    if (!byName.emplace(name, static_cast<int>(nodes.size())).second)
        return makeError(Reason::Parse, "two nodes are named \"" + name + "\"");
    n.cacheKey = static_cast<int>(nodes.size());
    nodes.push_back(std::move(n));
    return Done{};
}

// An unknown name is not an error here: the index stays -1 and target() reports it when the
// property is used. Descriptions with a few dangling references can still be loaded.
Result<Done> NodeMap::Impl::resolveProp(Prop &p, const std::string &) {
    if (p.kind != Prop::Kind::Ref) return Done{};
    auto it = byName.find(p.refName);
    p.ref = it == byName.end() ? -1 : it->second;
    return Done{};
}

// Turns all names into indexes after the last node has been added, and builds the reverse table of
// invalidators.
Result<Done> NodeMap::Impl::resolve() {
    invalidatedBy.assign(nodes.size(), {});
    for (std::size_t k = 0; k < nodes.size(); ++k) {
        auto &n = nodes[k];
        // Every Prop of a Node must be covered by these lists. One that is left out keeps the
        // index -1, and using it fails as if the description did not define the target.
        for (Prop *p : {&n.value, &n.min, &n.max, &n.inc, &n.isImplemented, &n.isAvailable, &n.isLocked,
                        &n.length, &n.index, &n.offset, &n.port, &n.commandValue})
            (void)resolveProp(*p, n.info.name);
        for (auto *list : {&n.selected, &n.invalidators, &n.features, &n.addresses})
            for (auto &p : *list) (void)resolveProp(p, n.info.name);
        for (auto &e : n.entries) {
            (void)resolveProp(e.isImplemented, n.info.name);
            (void)resolveProp(e.isAvailable, n.info.name);
        }
        for (auto &v : n.variables) (void)resolveProp(v.node, n.info.name);
        // The XML says which nodes invalidate this one, but a write needs the opposite direction.
        // If node 5 names node 2 as pInvalidator, 5 is stored under invalidatedBy[2].
        for (const auto &inv : n.invalidators)
            if (inv.ref >= 0) invalidatedBy[inv.ref].push_back(static_cast<int>(k));
    }
    return Done{};
}

// ---------------- evaluation ----------------

Result<Access> NodeMap::Impl::accessOf(int k) {
    if (auto e = enter(k)) return *e;
    Guard g{this};
    const Node &n = nodes[k];
    auto implemented = flag(n.isImplemented, n, true);
    if (!implemented) return implemented.error();
    if (!*implemented) return Access::NotImplemented;
    auto available = flag(n.isAvailable, n, true);
    if (!available) return available.error();
    if (!*available) return Access::NotAvailable;
    Access a = Access::ReadWrite;
    switch (n.type) {
        case NodeType::Category:
            a = Access::ReadOnly;
            break;
        case NodeType::SwissKnife:
        case NodeType::IntSwissKnife:
            a = Access::ReadOnly;
            break;
        case NodeType::Port:
            break;
        default:
            if (isRegister(n.type)) {
                a = n.imposed.value_or(Access::ReadOnly);
                break;
            }
            if (n.value.kind == Prop::Kind::Ref) {
                auto t = target(n.value, n);
                if (!t) return t.error();
                // Access passes up through references: an Integer whose pValue names a read-only
                // register is itself read-only, whatever its imposed mode says.
                auto ta = accessOf(*t);
                if (!ta) return ta;
                a = *ta;
            }
            if (n.imposed) a = intersect(a, *n.imposed);
    }
    // A command is something to run, not a value to read. commandDone() therefore asks for the
    // access of the target node instead.
    if (n.type == NodeType::Command && a == Access::ReadWrite) a = Access::WriteOnly;
    auto locked = flag(n.isLocked, n, false);
    if (!locked) return locked.error();
    // A lock takes away writing only. A ReadWrite node becomes ReadOnly, but a WriteOnly one has
    // nothing left and becomes NotAvailable, which is why writableNode() evaluates the lock itself
    // to give the reason.
    if (*locked && writable(a)) a = a == Access::ReadWrite ? Access::ReadOnly : Access::NotAvailable;
    return a;
}

// Adds up all addresses, then index times offset, and reads the length. Base 0x1000 with index 2
// and offset 4 gives 0x1008. It does not enter the node on the chain itself, but the nodes it
// reads do, so an address that depends on its own register is still found to be a loop.
Result<NodeMap::Impl::Place> NodeMap::Impl::place(int k) {
    const Node &n = nodes[k];
    std::uint64_t address = 0;
    for (const auto &p : n.addresses) {
        auto a = propInt(p, n);
        if (!a) return a.error();
        // Unsigned addition wraps, which lets a negative part move the address down: 0x100 plus
        // -16 gives 0xF0.
        address += static_cast<std::uint64_t>(*a);
    }
    if (n.index.present()) {
        auto i = propInt(n.index, n);
        if (!i) return i.error();
        auto o = propInt(n.offset, n);
        if (!o) return o.error();
        address += static_cast<std::uint64_t>(*i) * static_cast<std::uint64_t>(*o);
    }
    if (!n.length.present()) return error(Reason::Parse, n, "a register without <Length>");
    auto len = propInt(n.length, n);
    if (!len) return len.error();
    // The sign is tested before the cast to unsigned. The upper limit bounds the buffer that
    // readRegister() allocates, as the length may come from the device.
    if (*len <= 0 || static_cast<std::uint64_t>(*len) > limits.maxRegisterLength)
        return error(Reason::OutOfRange, n, "a register length of " + std::to_string(*len) + " bytes");
    return Place{address, static_cast<std::size_t>(*len)};
}

// Empty result means the register can be reached: its pPort names a Port node that carries no
// chunk data, and a port has been set.
std::optional<Error> NodeMap::Impl::checkPort(const Node &n) {
    if (!n.port.present()) return error(Reason::Parse, n, "a register without <pPort>");
    auto t = target(n.port, n);
    if (!t) return t.error();
    if (nodes[*t].type != NodeType::Port) return error(Reason::WrongType, n, "<pPort> names no Port node");
    if (nodes[*t].chunkPort)
        return error(Reason::Port, n,
                     "its port " + nodes[*t].info.name + " carries chunk data, which this map does not read");
    if (!port) return error(Reason::Port, n, "no register port is connected");
    return std::nullopt;
}

// Returns the register's bytes from the cache or the port. The port is checked first, so without
// one even cached bytes are not handed out.
Result<std::vector<std::uint8_t>> NodeMap::Impl::readRegister(int k) {
    const Node &n = nodes[k];
    if (auto e = checkPort(n)) return *e;
    auto p = place(k);
    if (!p) return p.error();
    // The address is part of the key because a selector can move a register. Each address keeps
    // its own bytes, so switching a selector back and forth does not mix them up.
    const auto key = std::make_pair(n.cacheKey, p->address);
    if (n.cachable != Cachable::NoCache) {
        auto it = cache.find(key);
        // The length may come from another node and have changed since, so bytes of a different
        // size do not count as a hit.
        if (it != cache.end() && it->second.size() == p->length) return it->second;
    }
    std::vector<std::uint8_t> bytes(p->length);
    // The port reports success with an empty string and failure with the reason. Only a successful
    // read gets into the cache.
    if (auto why = port->read(p->address, bytes); !why.empty()) return portFailure(n, "reading", *p, why);
    if (n.cachable != Cachable::NoCache) cache[key] = bytes;
    return bytes;
}

// Writes a whole register; partial writes are refused, and callers that change a few bits must
// merge them first, as setRegisterNumber() does.
Status NodeMap::Impl::writeRegister(int k, std::span<const std::uint8_t> data) {
    const Node &n = nodes[k];
    if (auto e = checkPort(n)) return *e;
    auto p = place(k);
    if (!p) return p.error();
    if (data.size() != p->length) return error(Reason::OutOfRange, n, "a write of the wrong length");
    const auto key = std::make_pair(n.cacheKey, p->address);
    // Dropped before the write, so that after a failure, when the content of the register is
    // unknown, the next read asks the port.
    cache.erase(key);
    if (auto why = port->write(p->address, data); !why.empty()) return portFailure(n, "writing", *p, why);
    if (n.cachable == Cachable::WriteThrough) cache[key].assign(data.begin(), data.end());
    writePath.push_back(k);
    return Done{};
}

namespace {

// The first byte taken is the most significant one: the bytes 12 34 give 0x1234 big-endian and
// 0x3412 little-endian. More than 8 bytes would push the first ones out, so callers check the
// length beforehand.
std::uint64_t decodeUnsigned(std::span<const std::uint8_t> b, bool bigEndian) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < b.size(); ++i) v = (v << 8) | b[bigEndian ? i : b.size() - 1 - i];
    return v;
}
// The inverse of decodeUnsigned(). Only the low bytes that fit the span are stored; higher bits
// are dropped.
void encodeUnsigned(std::uint64_t v, std::span<std::uint8_t> b, bool bigEndian) {
    for (std::size_t i = 0; i < b.size(); ++i) {
        b[bigEndian ? b.size() - 1 - i : i] = static_cast<std::uint8_t>(v & 0xFF);
        v >>= 8;
    }
}
// Flipping the sign bit and subtracting it copies it into all higher bits. With 8 bits, 0xF0
// becomes 0x70, minus 0x80 gives -16, while 0x10 becomes 0x90 and comes back as 16. It expects no
// bits set above the given width, and a width of at least 1.
std::int64_t signExtend(std::uint64_t v, int bits) {
    if (bits >= 64) return static_cast<std::int64_t>(v);
    const std::uint64_t sign = std::uint64_t{1} << (bits - 1);
    return static_cast<std::int64_t>((v ^ sign) - sign);
}

}  // namespace

// The bit field a MaskedIntReg or StructEntry covers: shift from bit 0 of the value and width.
static bool field(const Node &n, std::size_t length, int &shift, int &width) {
    const int bits = static_cast<int>(length * 8);
    // Without bit numbers the whole register is the field.
    if (n.lsb < 0 && n.msb < 0) {
        shift = 0, width = bits;
        return bits <= 64;
    }
    // LSB and MSB are accepted in either order, since big-endian descriptions give the LSB the
    // higher number. In a 4-byte big-endian register, LSB 31 and MSB 24 give a width of 8 and a
    // shift of 31 - 31 = 0, the lowest byte of the value.
    const int lo = std::min(n.lsb < 0 ? n.msb : n.lsb, n.msb < 0 ? n.lsb : n.msb);
    const int hi = std::max(n.lsb < 0 ? n.msb : n.lsb, n.msb < 0 ? n.lsb : n.msb);
    if (bits > 64 || hi >= bits) return false;
    width = hi - lo + 1;
    // Big-endian registers number bits from the most significant one.
    shift = n.bigEndian ? bits - 1 - hi : lo;
    return true;
}

// Turns register bytes into a number: a float or double for FloatReg, otherwise an integer of up
// to 8 bytes with the bit field cut out. For the byte 0xA5 with LSB 4 and MSB 7 in little-endian
// order the result is 10, or -6 if signed.
Result<Number> NodeMap::Impl::registerNumber(int k) {
    const Node &n = nodes[k];
    auto bytes = readRegister(k);
    if (!bytes) return bytes.error();
    if (n.type == NodeType::FloatReg) {
        if (bytes->size() == 4) {
            const auto u = static_cast<std::uint32_t>(decodeUnsigned(*bytes, n.bigEndian));
            float f;
            // Copies the bit pattern without converting it: 0x3F800000 becomes 1.0. The byte order
            // has already been dealt with by decodeUnsigned().
            std::memcpy(&f, &u, 4);
            return Number::floating(f);
        }
        if (bytes->size() == 8) {
            const auto u = decodeUnsigned(*bytes, n.bigEndian);
            double d;
            std::memcpy(&d, &u, 8);
            return Number::floating(d);
        }
        return error(Reason::WrongType, n, "a FloatReg of " + std::to_string(bytes->size()) + " bytes");
    }
    if (bytes->size() > 8) return error(Reason::WrongType, n, "an integer register longer than 8 bytes");
    const std::uint64_t raw = decodeUnsigned(*bytes, n.bigEndian);
    int shift = 0, width = 0;
    if (n.type == NodeType::MaskedIntReg || n.type == NodeType::StructEntry) {
        if (!field(n, bytes->size(), shift, width))
            return error(Reason::Parse, n, "bits outside its register");
    } else {
        width = static_cast<int>(bytes->size() * 8);
    }
    // A field of 64 bits is handled apart because shifting a 64-bit value by 64 is undefined.
    std::uint64_t v = width >= 64 ? raw >> shift : (raw >> shift) & ((std::uint64_t{1} << width) - 1);
    return Number::integer(n.isSigned ? signExtend(v, width) : static_cast<std::int64_t>(v));
}

// The counterpart of registerNumber(): it encodes the number with the register's length and byte
// order and passes the full register to writeRegister().
Status NodeMap::Impl::setRegisterNumber(int k, Number v) {
    const Node &n = nodes[k];
    auto p = place(k);
    if (!p) return p.error();
    std::vector<std::uint8_t> bytes(p->length);
    if (n.type == NodeType::FloatReg) {
        if (p->length == 4) {
            // Precision is lost here when the register holds only 4 bytes, so reading the feature
            // back may give a slightly different number.
            const float f = static_cast<float>(v.asDouble());
            std::uint32_t u;
            std::memcpy(&u, &f, 4);
            encodeUnsigned(u, bytes, n.bigEndian);
        } else if (p->length == 8) {
            const double d = v.asDouble();
            std::uint64_t u;
            std::memcpy(&u, &d, 8);
            encodeUnsigned(u, bytes, n.bigEndian);
        } else {
            return error(Reason::WrongType, n, "a FloatReg of " + std::to_string(p->length) + " bytes");
        }
        return writeRegister(k, bytes);
    }
    if (p->length > 8) return error(Reason::WrongType, n, "an integer register longer than 8 bytes");
    const std::int64_t i = v.isFloat ? static_cast<std::int64_t>(std::llround(v.d)) : v.i;
    if (n.type == NodeType::MaskedIntReg || n.type == NodeType::StructEntry) {
        int shift = 0, width = 0;
        if (!field(n, p->length, shift, width)) return error(Reason::Parse, n, "bits outside its register");
        // The other bits of the register keep their value.
        auto old = readRegister(k);
        if (!old) return old.error();
        std::uint64_t raw = decodeUnsigned(*old, n.bigEndian);
        const std::uint64_t mask = (width >= 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << width) - 1))
                                   << shift;
        // Clears the field and puts the new bits in. With an old value of 0xAB, shift 4, width 4
        // and a new value of 3, the mask is 0xF0 and the result 0x3B. The mask on the new value
        // keeps a negative or too large number from spilling into neighbouring bits.
        raw = (raw & ~mask) | ((static_cast<std::uint64_t>(i) << shift) & mask);
        encodeUnsigned(raw, bytes, n.bigEndian);
    } else {
        encodeUnsigned(static_cast<std::uint64_t>(i), bytes, n.bigEndian);
    }
    return writeRegister(k, bytes);
}

// Runs one of the node's formulas, supplying its variables from constants, other nodes or the
// node's named expressions. Only IntSwissKnife and IntConverter compute with integers. For
// converters, input is the value standing for TO or FROM.
Result<Number> NodeMap::Impl::evaluate(int k, const Formula &f, std::optional<Number> input) {
    const Node &n = nodes[k];
    const auto arithmetic = (n.type == NodeType::IntSwissKnife || n.type == NodeType::IntConverter)
                                ? Arithmetic::Integer
                                : Arithmetic::Float;
    // A std::function and not a plain lambda, because an expression is evaluated with the same
    // callback and so the callback has to refer to itself.
    std::function<Result<Number>(std::size_t)> variable;
    int expressionDepth = 0;
    variable = [&](std::size_t index) -> Result<Number> {
        // An index past the variables is the converter input that addNode() appended when parsing.
        if (index >= n.variables.size()) {
            if (input) return *input;
            return error(Reason::Parse, n, "a formula input without a value");
        }
        const Variable &v = n.variables[index];
        switch (v.kind) {
            case Variable::Kind::Constant:
                return v.constant;
            case Variable::Kind::Input:
                return input.value_or(Number{});
            case Variable::Kind::Expression: {
                if (v.expression < 0)
                    return error(Reason::Parse, n, "expression " + v.name + " cannot be read");
                // Expressions are not nodes, so enter() cannot see a loop among them. The depth
                // counter catches one that uses itself, and the shared step count limits the total
                // work.
                if (++expressionDepth > limits.maxEvaluationDepth || ++steps > limits.maxEvaluationSteps)
                    return error(Reason::ReferenceLoop, n, "expression " + v.name + " depends on itself");
                auto r = n.expressions[v.expression].evaluate(arithmetic, variable);
                --expressionDepth;
                return r;
            }
            case Variable::Kind::Node: {
                auto t = target(v.node, n);
                if (!t) return t.error();
                // Goes through enter(), so a formula that reaches its own node again through a
                // variable is reported as a loop.
                return number(*t);
            }
        }
        return error(Reason::Parse, n, "a bad variable");
    };
    auto r = f.evaluate(arithmetic, variable);
    // The evaluator does not know which node it works for, so arithmetic errors get the node's
    // name added here. Other errors pass through unchanged.
    if (!r && r.error().reason == Reason::Arithmetic) return error(Reason::Arithmetic, n, r.error().message);
    return r;
}

// The current value of a node as a number. References, formulas and registers all come back here
// for each node they need, so this one method carries the loop and step checks. It does not check
// access; readableNode() does that once for the feature the caller named.
Result<Number> NodeMap::Impl::number(int k) {
    if (auto e = enter(k)) return *e;
    Guard g{this};
    const Node &n = nodes[k];
    if (n.formulaError) return *n.formulaError;
    switch (n.type) {
        case NodeType::Integer:
        case NodeType::Float:
        case NodeType::Boolean:
        case NodeType::Enumeration:
        case NodeType::Command: {
            if (n.value.kind == Prop::Kind::Literal) {
                // A feature with a literal Value has no register behind it. What was last written
                // takes precedence over the number in the XML.
                auto it = written.find(k);
                Number v = it != written.end() ? it->second : n.value.literal;
                if (n.type != NodeType::Float && v.isFloat)
                    v = Number::integer(static_cast<std::int64_t>(v.d));
                return v;
            }
            if (n.value.kind != Prop::Kind::Ref)
                return error(Reason::Parse, n, "neither <Value> nor <pValue>");
            auto t = target(n.value, n);
            if (!t) return t.error();
            auto v = number(*t);
            if (!v) return v;
            // A Float stays a double even when its target is an integer register, so callers and
            // formulas see the type of the feature and not of its storage.
            if (n.type == NodeType::Float) return Number::floating(v->asDouble());
            if (v->isFloat) return Number::integer(static_cast<std::int64_t>(std::llround(v->d)));
            return v;
        }
        case NodeType::IntReg:
        case NodeType::MaskedIntReg:
        case NodeType::StructEntry:
        case NodeType::FloatReg:
            return registerNumber(k);
        case NodeType::SwissKnife:
        case NodeType::IntSwissKnife:
            return evaluate(k, *n.formula, std::nullopt);
        case NodeType::Converter:
        case NodeType::IntConverter: {
            auto t = target(n.value, n);
            if (!t) return t.error();
            // Reads the raw value first, then converts it. With FormulaFrom TO * 0.5 and a raw
            // value of 10 the feature reads 5.
            auto raw = number(*t);
            if (!raw) return raw;
            return evaluate(k, *n.formulaFrom, *raw);
        }
        default:
            return error(Reason::WrongType, n,
                         std::string("a ") + nodeTypeName(n.type) + " has no numeric value");
    }
}

// Writes a number through the same references number() reads through, each level converting the
// value to its own type and passing it on. Access and ranges are not checked here, only in the
// public setters and for the feature named there.
Status NodeMap::Impl::setNumber(int k, Number v) {
    if (auto e = enter(k)) return *e;
    Guard g{this};
    const Node &n = nodes[k];
    if (n.formulaError) return *n.formulaError;
    // Recorded before the write, so each node on the way down takes part in invalidation: a
    // pInvalidator may name the feature, a node in the middle or the register at the end.
    writePath.push_back(k);
    switch (n.type) {
        case NodeType::Integer:
        case NodeType::Float:
        case NodeType::Boolean:
        case NodeType::Enumeration:
        case NodeType::Command: {
            if (n.type != NodeType::Float && v.isFloat)
                v = Number::integer(static_cast<std::int64_t>(std::llround(v.d)));
            if (n.type == NodeType::Float) v = Number::floating(v.asDouble());
            if (n.value.kind == Prop::Kind::Literal) {
                // Kept in memory only; the port is not involved.
                written[k] = v;
                return Done{};
            }
            auto t = target(n.value, n);
            if (!t) return t.error();
            return setNumber(*t, v);
        }
        case NodeType::IntReg:
        case NodeType::MaskedIntReg:
        case NodeType::StructEntry:
        case NodeType::FloatReg:
            return setRegisterNumber(k, v);
        case NodeType::Converter:
        case NodeType::IntConverter: {
            auto t = target(n.value, n);
            if (!t) return t.error();
            // FormulaTo turns the feature's value into the raw one: with FROM / 0.5, writing 5
            // sends 10 to the target. The formula's variables are read during the write and so can
            // cause port reads.
            auto raw = evaluate(k, *n.formulaTo, v);
            if (!raw) return raw.error();
            return setNumber(*t, *raw);
        }
        // Includes the SwissKnife types, which have a formula for reading only.
        default:
            return error(Reason::WrongType, n,
                         std::string("a ") + nodeTypeName(n.type) + " cannot be set to a number");
    }
}

// The values a node accepts. A register's limits follow from its width and sign, an Integer starts
// from those of its target, and its own Min, Max and Inc replace the inherited ones one by one.
Result<IntegerRange> NodeMap::Impl::intRange(int k) {
    if (auto e = enter(k)) return *e;
    Guard g{this};
    const Node &n = nodes[k];
    IntegerRange r{std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), 1};
    if (n.type == NodeType::IntReg || n.type == NodeType::MaskedIntReg || n.type == NodeType::StructEntry) {
        auto p = place(k);
        if (!p) return p.error();
        int shift = 0, width = static_cast<int>(p->length * 8);
        if (n.type != NodeType::IntReg && !field(n, p->length, shift, width))
            return error(Reason::Parse, n, "bits outside its register");
        if (width < 64) {
            if (n.isSigned) {
                // Eight signed bits give -128..127, and eight unsigned bits 0..255.
                r.min = -(std::int64_t{1} << (width - 1));
                r.max = (std::int64_t{1} << (width - 1)) - 1;
            } else {
                r.min = 0;
                r.max = static_cast<std::int64_t>((std::uint64_t{1} << width) - 1);
            }
        } else if (!n.isSigned) {
            r.min = 0;
        }
        return r;
    }
    if (n.type == NodeType::Integer && n.value.kind == Prop::Kind::Ref && n.value.ref >= 0 &&
        (!n.min.present() || !n.max.present() || !n.inc.present())) {
        // Only these targets have limits in the same unit as the Integer. Behind a converter the
        // raw limits would not apply to the converted value, so the full 64-bit range is kept.
        const auto t = nodes[n.value.ref].type;
        if (t == NodeType::Integer || t == NodeType::IntReg || t == NodeType::MaskedIntReg ||
            t == NodeType::StructEntry) {
            auto inner = intRange(n.value.ref);
            if (!inner) return inner;
            r = *inner;
        }
    }
    for (auto [prop, field] :
         {std::pair{&n.min, &r.min}, std::pair{&n.max, &r.max}, std::pair{&n.inc, &r.inc}})
        if (auto e = optionalProp(*prop, n, *field)) return *e;
    // setInteger() divides by the increment, so zero must not get that far.
    if (r.inc <= 0) return error(Reason::OutOfRange, n, "an increment of " + std::to_string(r.inc));
    return r;
}

Result<FloatRange> NodeMap::Impl::floatRange(int k) {
    if (auto e = enter(k)) return *e;
    Guard g{this};
    const Node &n = nodes[k];
    // Without limits in the XML the range covers all finite doubles. An increment of 0 means that
    // none was given.
    FloatRange r{-std::numeric_limits<double>::max(), std::numeric_limits<double>::max(), 0};
    for (auto [prop, field] :
         {std::pair{&n.min, &r.min}, std::pair{&n.max, &r.max}, std::pair{&n.inc, &r.inc}})
        if (auto e = optionalProp(*prop, n, *field)) return *e;
    return r;
}

// Gathers the registers that the value, limits, address or variables of node k depend on. Node k
// itself may hold no bytes, so a feature is invalidated by dropping the registers beneath it. The
// shared seen list ends loops and keeps a register from being listed twice.
void NodeMap::Impl::collectRegisters(int k, std::vector<int> &out, std::vector<char> &seen, int depth) {
    if (k < 0 || seen[k] || depth > limits.maxEvaluationDepth) return;
    seen[k] = 1;
    const Node &n = nodes[k];
    if (isRegister(n.type)) out.push_back(k);
    for (const Prop *p : {&n.value, &n.min, &n.max, &n.inc, &n.index, &n.length, &n.commandValue})
        if (p->kind == Prop::Kind::Ref) collectRegisters(p->ref, out, seen, depth + 1);
    for (const auto &p : n.addresses)
        if (p.kind == Prop::Kind::Ref) collectRegisters(p.ref, out, seen, depth + 1);
    for (const auto &v : n.variables)
        if (v.kind == Variable::Kind::Node) collectRegisters(v.node.ref, out, seen, depth + 1);
}

// For each node the write went through, drops the cached registers of the nodes that name it as
// pInvalidator and of the features it selects. The next read of those asks the port again.
void NodeMap::Impl::invalidateAfterWrite() {
    std::vector<int> registers;
    std::vector<char> seen(nodes.size(), 0);
    for (int w : writePath) {
        for (int r : invalidatedBy[w]) collectRegisters(r, registers, seen, 0);
        for (const auto &s : nodes[w].selected) collectRegisters(s.ref, registers, seen, 0);
    }
    for (int r : registers) {
        const int key = nodes[r].cacheKey;
        // Erases the register at all of its addresses, as a selector may have left several under
        // one key. The cache is an ordered map with the key first, so they lie side by side and
        // can be erased as one range.
        cache.erase(cache.lower_bound({key, 0}),
                    cache.upper_bound({key, std::numeric_limits<std::uint64_t>::max()}));
    }
    writePath.clear();
}

// Finds a node and makes sure it can be read now, with a separate error for each reason it cannot.
Result<int> NodeMap::Impl::readableNode(std::string_view name) {
    auto k = find(name);
    if (!k) return k;
    begin();
    auto a = accessOf(*k);
    if (!a) return a.error();
    const Node &n = nodes[*k];
    if (*a == Access::NotImplemented) return error(Reason::NotImplemented, n, "not implemented");
    if (*a == Access::NotAvailable) return error(Reason::NotAvailable, n, "not available now");
    if (!readable(*a)) return error(Reason::NotReadable, n, "write-only");
    // The access check has used up steps. Starting afresh gives the read that follows its full
    // budget.
    begin();
    return k;
}

// Finds a node and makes sure it can be written now. The setters call it before any range check,
// so a locked feature reports the lock even when the value is also out of range.
Result<int> NodeMap::Impl::writableNode(std::string_view name) {
    auto k = find(name);
    if (!k) return k;
    begin();
    const Node &n = nodes[*k];
    // Asked separately because accessOf() folds the lock into its result, where a locked node
    // looks like a read-only or unavailable one.
    auto locked = flag(n.isLocked, n, false);
    if (!locked) return locked.error();
    begin();
    auto a = accessOf(*k);
    if (!a) return a.error();
    if (*a == Access::NotImplemented) return error(Reason::NotImplemented, n, "not implemented");
    // The node that locks it is named, so a user can see what to change (TLParamsLocked, say).
    const std::string lockedText =
        n.isLocked.kind == Prop::Kind::Ref ? "locked (by " + n.isLocked.refName + ")" : std::string("locked");
    // A locked write-only feature, such as a command, arrives here as NotAvailable, so the lock is
    // named as the cause if there is one.
    if (*a == Access::NotAvailable)
        return error(Reason::NotAvailable, n, *locked ? lockedText : "not available now");
    if (*locked) return error(Reason::Locked, n, lockedText);
    if (!writable(*a)) return error(Reason::Locked, n, "read-only");
    begin();
    return k;
}

// The common entry of the typed methods. Access is checked before the kind, so an unavailable node
// of the wrong kind reports NotAvailable. With Reach::Find nothing is evaluated and begin() is not
// called, so the caller has to call it before evaluating.
Result<int> NodeMap::Impl::reach(std::string_view name, Reach how, bool (*kind)(NodeType),
                                 const char *wanted) {
    auto k = how == Reach::Read ? readableNode(name) : how == Reach::Write ? writableNode(name) : find(name);
    if (!k) return k;
    const Node &n = nodes[*k];
    if (!kind(n.type))
        return error(Reason::WrongType, n, std::string("a ") + nodeTypeName(n.type) + ", not " + wanted);
    return k;
}

// ---------------- the public face ----------------

using Reach = NodeMap::Impl::Reach;

NodeMap::NodeMap(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The move operations and the destructor are defined here, where Impl is a complete type, as
// unique_ptr needs that to delete it. A NodeMap that has been moved from has no Impl and can only
// be assigned to or destroyed.
NodeMap::NodeMap(NodeMap &&) noexcept = default;
NodeMap &NodeMap::operator=(NodeMap &&) noexcept = default;
NodeMap::~NodeMap() = default;

// The limits must be in place before loadDocument(), which checks against them from its first
// line. No port is needed to load; until setPort() is called, only features that need a register
// fail.
Result<NodeMap> NodeMap::load(std::string_view xml, NodeMapLimits limits) {
    auto impl = std::make_unique<Impl>();
    impl->limits = limits;
    if (auto r = impl->loadDocument(xml); !r) return r.error();
    return NodeMap(std::move(impl));
}

void NodeMap::setPort(RegisterPort *port) {
    impl_->port = port;
    // Cached bytes came from the previous port and may not match the new one. Values written to
    // literal features are kept.
    impl_->cache.clear();
}
const DocumentInfo &NodeMap::document() const {
    return impl_->document;
}
// Counts only nodes this map can read; an element of another kind gives false even though find()
// knows its name.
bool NodeMap::has(std::string_view name) const {
    return impl_->byName.count(std::string(name)) > 0;
}

std::vector<std::string> NodeMap::nodeNames() const {
    std::vector<std::string> names;
    for (const auto &n : impl_->nodes) names.push_back(n.info.name);
    return names;
}

Result<NodeInfo> NodeMap::info(std::string_view name) const {
    auto k = impl_->find(name);
    if (!k) return k.error();
    return impl_->nodes[*k].info;
}

Result<std::vector<std::string>> NodeMap::features(std::string_view category) const {
    auto k = impl_->reach(category, Reach::Find, is<NodeType::Category>, "a Category");
    if (!k) return k.error();
    const Node &n = impl_->nodes[*k];
    std::vector<std::string> names;
    // The names as the XML lists them, in that order. A name may have no node behind it, so look
    // it up before relying on it.
    for (const auto &f : n.features) names.push_back(f.refName);
    return names;
}

Status NodeMap::checkWritable(std::string_view name) {
    // Runs the same checks as a setter without writing anything; being writable says nothing about
    // which values are in range.
    auto k = impl_->writableNode(name);
    if (!k) return k.error();
    return Done{};
}

Result<Access> NodeMap::access(std::string_view name) {
    auto k = impl_->find(name);
    if (!k) return k.error();
    impl_->begin();
    return impl_->accessOf(*k);
}

Result<std::int64_t> NodeMap::integer(std::string_view name) {
    auto k = impl_->reach(name, Reach::Read, readsAsInteger, "an integer");
    if (!k) return k.error();
    return impl_->integerOf(*k);
}

// Checks access, range and step before anything is written. The range is computed on each call,
// because its limits may depend on other features.
Status NodeMap::setInteger(std::string_view name, std::int64_t value) {
    auto k = impl_->reach(name, Reach::Write, isIntegerType, "an integer");
    if (!k) return k.error();
    const Node &n = impl_->nodes[*k];
    auto range = impl_->intRange(*k);
    if (!range) return range.error();
    if (value < range->min || value > range->max)
        return impl_->error(Reason::OutOfRange, n,
                            std::to_string(value) + " is outside " + std::to_string(range->min) + ".." +
                                std::to_string(range->max));
    // Unsigned subtraction gives the right distance even if the minimum is the smallest 64-bit
    // integer, where signed subtraction could overflow. With minimum 4 and increment 4, the value
    // 10 has distance 6, leaves a remainder of 2 and is refused.
    if (range->inc > 1 && (static_cast<std::uint64_t>(value) - static_cast<std::uint64_t>(range->min)) %
                                  static_cast<std::uint64_t>(range->inc) !=
                              0)
        return impl_->error(Reason::OutOfRange, n,
                            std::to_string(value) + " is not " + std::to_string(range->min) +
                                " plus a multiple of " + std::to_string(range->inc));
    return impl_->writeNumber(*k, Number::integer(value));
}

Result<IntegerRange> NodeMap::integerRange(std::string_view name) {
    // The range can be asked for without read or write access to the feature itself, so a locked
    // feature still shows its limits.
    auto k = impl_->reach(name, Reach::Find, isIntegerType, "an integer");
    if (!k) return k.error();
    impl_->begin();
    return impl_->intRange(*k);
}

Result<double> NodeMap::floating(std::string_view name) {
    auto k = impl_->reach(name, Reach::Read, isNumberType, "a number");
    if (!k) return k.error();
    auto v = impl_->number(*k);
    if (!v) return v.error();
    return v->asDouble();
}

Status NodeMap::setFloat(std::string_view name, double value) {
    auto k = impl_->reach(name, Reach::Write, isFloatType, "a float");
    if (!k) return k.error();
    const Node &n = impl_->nodes[*k];
    if (!std::isfinite(value)) return impl_->error(Reason::OutOfRange, n, "not a finite number");
    // Only Float nodes go through the range check; FloatReg and Converter take any finite value.
    if (n.type == NodeType::Float) {
        auto range = impl_->floatRange(*k);
        if (!range) return range.error();
        if (value < range->min || value > range->max)
            return impl_->error(Reason::OutOfRange, n,
                                formatDouble(value) + " is outside " + formatDouble(range->min) + ".." +
                                    formatDouble(range->max));
    }
    return impl_->writeNumber(*k, Number::floating(value));
}

Result<FloatRange> NodeMap::floatRange(std::string_view name) {
    auto k = impl_->reach(name, Reach::Find, is<NodeType::Float>, "a Float");
    if (!k) return k.error();
    impl_->begin();
    return impl_->floatRange(*k);
}

Result<bool> NodeMap::boolean(std::string_view name) {
    auto k = impl_->reach(name, Reach::Read, is<NodeType::Boolean>, "a Boolean");
    if (!k) return k.error();
    const Node &n = impl_->nodes[*k];
    auto v = impl_->integerOf(*k);
    if (!v) return v.error();
    // The value is compared with the feature's own on and off values, so a Boolean with on value 2
    // reads true for 2 and gives an error for 1. If both values were the same, true would win.
    if (*v == n.onValue) return true;
    if (*v == n.offValue) return false;
    return impl_->error(Reason::OutOfRange, n,
                        "reads " + std::to_string(*v) + ", neither its on nor its off value");
}

Status NodeMap::setBoolean(std::string_view name, bool value) {
    auto k = impl_->reach(name, Reach::Write, is<NodeType::Boolean>, "a Boolean");
    if (!k) return k.error();
    const Node &n = impl_->nodes[*k];
    return impl_->writeNumber(*k, Number::integer(value ? n.onValue : n.offValue));
}

Result<std::string> NodeMap::string(std::string_view name) {
    auto k = impl_->reach(name, Reach::Read, is<NodeType::StringReg>, "a string");
    if (!k) return k.error();
    auto bytes = impl_->readRegister(*k);
    if (!bytes) return bytes.error();
    // The text ends at the first zero byte. A register filled to its end has no zero byte, and the
    // whole of it is the text.
    const auto end = std::find(bytes->begin(), bytes->end(), 0);
    return std::string(bytes->begin(), end);
}

Status NodeMap::setString(std::string_view name, std::string_view value) {
    auto k = impl_->reach(name, Reach::Write, is<NodeType::StringReg>, "a string");
    if (!k) return k.error();
    const Node &n = impl_->nodes[*k];
    auto p = impl_->place(*k);
    if (!p) return p.error();
    // A text that fills the register exactly is allowed, even though no terminating zero byte fits
    // then.
    if (value.size() > p->length)
        return impl_->error(
            Reason::OutOfRange, n,
            "a text of " + std::to_string(value.size()) + " bytes in " + std::to_string(p->length));
    // Starts as zeros, so the rest of the register is cleared and no tail of a longer, earlier
    // text remains.
    std::vector<std::uint8_t> bytes(p->length, 0);
    std::copy(value.begin(), value.end(), bytes.begin());
    impl_->begin();
    auto r = impl_->writeRegister(*k, bytes);
    // writeRegister() records the node only if the write succeeded. Adding it here makes
    // invalidation run after a failure too, and a double entry does no harm because
    // collectRegisters() skips nodes already seen.
    impl_->writePath.push_back(*k);
    impl_->invalidateAfterWrite();
    return r;
}

Result<std::string> NodeMap::enumeration(std::string_view name) {
    auto k = impl_->reach(name, Reach::Read, is<NodeType::Enumeration>, "an Enumeration");
    if (!k) return k.error();
    const Node &n = impl_->nodes[*k];
    auto v = impl_->integerOf(*k);
    if (!v) return v.error();
    // Several entries may share a value, with only some of them implemented on a given device. The
    // first implemented match gives the name; an entry whose flag cannot be evaluated is passed
    // over.
    for (const auto &e : n.entries) {
        if (e.value != *v) continue;
        impl_->begin();
        auto implemented = impl_->flag(e.isImplemented, n, true);
        if (implemented && *implemented) return e.symbolic;
    }
    return impl_->error(Reason::OutOfRange, n,
                        "reads " + std::to_string(*v) + ", which names none of its entries");
}

Status NodeMap::setEnumeration(std::string_view name, std::string_view entry) {
    auto k = impl_->reach(name, Reach::Write, is<NodeType::Enumeration>, "an Enumeration");
    if (!k) return k.error();
    const Node &n = impl_->nodes[*k];
    // The first entry with this name decides: if it is not usable now, the call fails without
    // looking further.
    for (const auto &e : n.entries) {
        if (e.symbolic != entry) continue;
        impl_->begin();
        auto implemented = impl_->flag(e.isImplemented, n, true);
        if (!implemented) return implemented.error();
        auto available = impl_->flag(e.isAvailable, n, true);
        if (!available) return available.error();
        if (!*implemented || !*available)
            return impl_->error(Reason::NotAvailable, n, "entry " + e.symbolic + " is not available now");
        return impl_->writeNumber(*k, Number::integer(e.value));
    }
    return impl_->error(Reason::OutOfRange, n, "has no entry \"" + std::string(entry) + "\"");
}

Result<std::vector<std::string>> NodeMap::enumEntries(std::string_view name) {
    auto k = impl_->reach(name, Reach::Find, is<NodeType::Enumeration>, "an Enumeration");
    if (!k) return k.error();
    const Node &n = impl_->nodes[*k];
    std::vector<std::string> names;
    for (const auto &e : n.entries) {
        // Each entry starts a new evaluation, so a long list of entries does not add up to the
        // step limit.
        impl_->begin();
        auto implemented = impl_->flag(e.isImplemented, n, true);
        if (!implemented) return implemented.error();
        auto available = impl_->flag(e.isAvailable, n, true);
        if (!available) return available.error();
        if (*implemented && *available) names.push_back(e.symbolic);
    }
    return names;
}

// Running a command means writing its command value through the same path as any number,
// invalidation included.
Status NodeMap::execute(std::string_view command) {
    auto k = impl_->reach(command, Reach::Write, is<NodeType::Command>, "a Command");
    if (!k) return k.error();
    const Node &n = impl_->nodes[*k];
    impl_->begin();
    auto v = n.commandValue.present() ? impl_->propInt(n.commandValue, n) : Result<std::int64_t>(1);
    if (!v) return v.error();
    return impl_->writeNumber(*k, Number::integer(*v));
}

// A command counts as done once its value no longer equals the command value. If the device clears
// the register, a start value of 1 reads back as 1 while it runs and as 0 afterwards.
Result<bool> NodeMap::commandDone(std::string_view command) {
    auto k = impl_->reach(command, Reach::Find, is<NodeType::Command>, "a Command");
    if (!k) return k.error();
    const Node &n = impl_->nodes[*k];
    impl_->begin();
    if (n.value.kind == Prop::Kind::Ref && n.value.ref >= 0) {
        auto a = impl_->accessOf(n.value.ref);
        if (!a) return a.error();
        if (!readable(*a)) return true;  // a write-only command register cannot say otherwise
    }
    // Three separate evaluations follow one another here: the target's access, the command value
    // and the current value. Each gets its own step budget.
    impl_->begin();
    auto v = n.commandValue.present() ? impl_->propInt(n.commandValue, n) : Result<std::int64_t>(1);
    if (!v) return v.error();
    impl_->begin();
    auto now = impl_->integerOf(*k);
    if (!now) return now.error();
    return *now != *v;
}

Result<std::vector<std::uint8_t>> NodeMap::bytes(std::string_view name) {
    // Accepts each register type, not only Register. For a StructEntry or MaskedIntReg the result
    // is the whole register, not just the bits of the field.
    auto k = impl_->reach(name, Reach::Read, isRegister, "a register");
    if (!k) return k.error();
    return impl_->readRegister(*k);
}

Status NodeMap::setBytes(std::string_view name, std::span<const std::uint8_t> data) {
    // Only plain Register nodes can be written as raw bytes; typed registers must go through
    // setters that know their format and range. The data has to match the register length exactly,
    // which writeRegister() checks.
    auto k = impl_->reach(name, Reach::Write, is<NodeType::Register>, "a Register");
    if (!k) return k.error();
    impl_->begin();
    auto r = impl_->writeRegister(*k, data);
    impl_->invalidateAfterWrite();
    return r;
}

// The length in bytes as it is now; it may depend on another feature, so ask again after changing
// one.
Result<std::size_t> NodeMap::length(std::string_view name) {
    auto k = impl_->reach(name, Reach::Find, isRegister, "a register");
    if (!k) return k.error();
    impl_->begin();
    auto p = impl_->place(*k);
    if (!p) return p.error();
    return p->length;
}

namespace {

// Prints an integer in the form its Representation asks for and in decimal otherwise. Address
// forms use only the low 32 or 48 bits, most significant byte first. Hexadecimal shows the bits
// unsigned, so -1 prints as sixteen f digits, which parseNumber() turns back into -1.
std::string integerText(std::int64_t v, const std::string &representation) {
    const auto u = static_cast<std::uint64_t>(v);
    char buf[64];
    if (representation == "IPV4Address") {
        std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", unsigned(u >> 24 & 0xFF), unsigned(u >> 16 & 0xFF),
                      unsigned(u >> 8 & 0xFF), unsigned(u & 0xFF));
        return buf;
    }
    if (representation == "MACAddress") {
        std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", unsigned(u >> 40 & 0xFF),
                      unsigned(u >> 32 & 0xFF), unsigned(u >> 24 & 0xFF), unsigned(u >> 16 & 0xFF),
                      unsigned(u >> 8 & 0xFF), unsigned(u & 0xFF));
        return buf;
    }
    if (representation == "HexNumber") {
        std::snprintf(buf, sizeof buf, "0x%" PRIx64, u);
        return buf;
    }
    return std::to_string(v);
}

// Reads an integer the user typed. For an IPV4Address the dotted form is tried first, and a plain
// number is still accepted. A number with a fractional part or exponent is refused, not rounded.
std::optional<std::int64_t> integerFromText(std::string_view text, const std::string &representation) {
    const std::string t = trim(text);
    if (representation == "IPV4Address") {
        unsigned a, b, c, d;
        char tail;
        // The extra %c catches trailing text: with anything left after the fourth number, sscanf()
        // returns 5 and the dotted form is rejected.
        if (std::sscanf(t.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) == 4 && a < 256 && b < 256 &&
            c < 256 && d < 256)
            return static_cast<std::int64_t>((a << 24) | (b << 16) | (c << 8) | d);
    }
    auto n = parseNumber(t);
    if (!n || n->isFloat) return std::nullopt;
    return n->i;
}

}  // namespace

// Picks the typed getter by node type and formats what it returns. Access checks happen inside
// those getters, so their errors are the same here as when they are called directly.
Result<std::string> NodeMap::valueText(std::string_view name) {
    auto k = impl_->find(name);
    if (!k) return k.error();
    const Node &n = impl_->nodes[*k];
    switch (n.type) {
        case NodeType::Enumeration:
            return enumeration(name);
        case NodeType::Boolean: {
            auto b = boolean(name);
            if (!b) return b.error();
            return std::string(*b ? "true" : "false");
        }
        case NodeType::StringReg:
            return string(name);
        case NodeType::Register: {
            auto b = bytes(name);
            if (!b) return b.error();
            std::string s;
            // Two hex digits and the NUL, reused for each byte.
            char buf[4];
            for (auto byte : *b) {
                std::snprintf(buf, sizeof buf, "%02x", byte);
                s += buf;
            }
            return s;
        }
        case NodeType::Category:
        case NodeType::Port:
        case NodeType::Command:
            return impl_->error(Reason::WrongType, n,
                                std::string("a ") + nodeTypeName(n.type) + " has no value");
        default:
            if (isFloatType(n.type)) {
                auto v = floating(name);
                if (!v) return v.error();
                return formatDouble(*v);
            }
            auto v = integer(name);
            if (!v) return v.error();
            return integerText(*v, n.info.representation);
    }
}

// The counterpart of valueText(): parses the text according to the node type and calls the typed
// setter, which does the access and range checks.
Status NodeMap::setFromText(std::string_view name, std::string_view text) {
    auto k = impl_->find(name);
    if (!k) return k.error();
    const Node &n = impl_->nodes[*k];
    const auto bad = [&](const char *what) {
        return impl_->error(Reason::OutOfRange, n, "\"" + std::string(text) + "\" is no " + what);
    };
    switch (n.type) {
        case NodeType::Enumeration:
            return setEnumeration(name, trim(text));
        case NodeType::Boolean: {
            const auto t = trim(text);
            if (t == "true" || t == "1" || t == "True") return setBoolean(name, true);
            if (t == "false" || t == "0" || t == "False") return setBoolean(name, false);
            return bad("boolean (true or false)");
        }
        case NodeType::StringReg:
            // Passed on untrimmed, because leading and trailing spaces may be part of a string.
            return setString(name, text);
        case NodeType::Command:
            // The text is ignored: setting a command to anything runs it.
            return execute(name);
        default:
            if (isFloatType(n.type)) {
                auto v = parseNumber(text);
                if (!v) return bad("number");
                // Whole numbers are accepted for a float, so 5 and 0x10 work as well as 5.0.
                return setFloat(name, v->asDouble());
            }
            if (isIntegerType(n.type)) {
                auto v = integerFromText(text, n.info.representation);
                if (!v) return bad("integer");
                return setInteger(name, *v);
            }
            return impl_->error(Reason::WrongType, n,
                                std::string("a ") + nodeTypeName(n.type) + " cannot be set from text");
    }
}

// For changes the map cannot know of, such as a device altering its registers by itself. Bytes are
// read from the port again at the next use, while values written to literal features stay.
void NodeMap::invalidate() {
    impl_->cache.clear();
}

}  // namespace orvyn::genicam
