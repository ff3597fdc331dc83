// Feature tree, values and assignments of a node map as JSON answers.
#include "lib/feature_answers.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include "orvyn_api.h"

namespace orvyn::camera {
namespace {

using json = nlohmann::ordered_json;
using genicam::Access;
using genicam::NodeType;

// The answer as text. A camera's strings need not be UTF-8: a byte that is none reads as U+FFFD.
std::string answerText(const json &answer) {
    // Indent -1 puts the answer on one line, and `false` leaves non-ASCII characters unescaped.
    // The library's default handler would throw on invalid UTF-8 instead of replacing it.
    return answer.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Categories nest at most this deep in an answer; a description that nests deeper (or loops) is cut.
constexpr int kMaxCategoryDepth = 32;

// Decides which range featureEntry asks for. A type in neither this group nor the floating-point
// one gets no min and max.
bool integerType(NodeType t) {
    return t == NodeType::Integer || t == NodeType::IntReg || t == NodeType::MaskedIntReg ||
           t == NodeType::IntConverter || t == NodeType::IntSwissKnife || t == NodeType::StructEntry;
}

// Converter and SwissKnife count as floating point; their Int counterparts belong to the group
// above. The two groups must not overlap, or featureEntry would take the integer range.
bool floatType(NodeType t) {
    return t == NodeType::Float || t == NodeType::FloatReg || t == NodeType::Converter ||
           t == NodeType::SwissKnife;
}

// Types whose value the tree shows (a Register's bytes may be long: `get` reads them).
bool valueShown(NodeType t) {
    return t != NodeType::Command && t != NodeType::Register && t != NodeType::Port &&
           t != NodeType::Category;
}

// The same shape serves the tree, get and set answers, so a caller can handle a failed feature in
// one way.
json errorEntry(const std::string &name, const genicam::Error &e) {
    return {{"name", name}, {"reason", genicam::reasonName(e.reason)}, {"error", e.message}};
}

// Builds the entry key by key and leaves out what does not apply or could not be read, so a reader
// of the answer must expect any key after "access" to be missing.
json featureEntry(genicam::NodeMap &map, const genicam::NodeInfo &info, Access access) {
    json f = {{"name", info.name},
              {"type", genicam::nodeTypeName(info.type)},
              {"access", genicam::accessName(access)}};
    // Returns before the value or range is asked for, so an unavailable feature shows only name,
    // type and access.
    if (access == Access::NotAvailable) return f;
    if (readable(access) && valueShown(info.type)) {
        // A value that cannot be read puts its message in the entry, and the unit and range still
        // follow. A range or entry list that fails is left out without a message.
        if (auto v = map.valueText(info.name))
            f["value"] = *v;
        else
            f["error"] = v.error().message;
    }
    if (!info.unit.empty()) f["unit"] = info.unit;
    if (!info.representation.empty()) f["representation"] = info.representation;
    if (integerType(info.type)) {
        if (auto r = map.integerRange(info.name)) {
            f["min"] = r->min;
            f["max"] = r->max;
            f["inc"] = r->inc;
        }
    } else if (floatType(info.type)) {
        if (auto r = map.floatRange(info.name)) {
            f["min"] = r->min;
            f["max"] = r->max;
            // A step of 0 or less is left out, so a floating-point feature without "inc" has no
            // step to keep to.
            if (r->inc > 0) f["inc"] = r->inc;
        }
    } else if (info.type == NodeType::Enumeration) {
        if (auto e = map.enumEntries(info.name)) f["entries"] = *e;
    }
    return f;
}

// The categories a walk of the tree has shown already: each is expanded once, so a description whose
// categories list each other many times over cannot make the answer grow beyond its own size.
using Shown = std::set<std::string>;

// The category `name` and what it lists; `path` holds the categories above it (a loop stops there).
json categoryEntry(genicam::NodeMap &map, const std::string &name, std::vector<std::string> &path,
                   Shown &shown) {
    json c = {{"name", name}, {"type", "Category"}, {"features", json::array()}};
    // The insert fails when the name is there already. If two categories both list a third, it is
    // expanded under the first and appears under the second with "shownAbove" and an empty feature
    // list.
    if (!shown.insert(name).second) {
        c["shownAbove"] = true;
        return c;
    }
    auto names = map.features(name);
    if (!names) {
        c["error"] = names.error().message;
        return c;
    }
    // Pushed only after the early returns above, so that each push meets its pop at the end and
    // the path holds exactly the open categories.
    path.push_back(name);
    for (const auto &child : *names) {
        auto info = map.info(child);
        if (!info) {
            // A child that cannot be looked up becomes an error entry in its place, so one bad
            // name does not cost the rest of the category.
            c["features"].push_back(errorEntry(child, info.error()));
            continue;
        }
        auto access = map.access(child);
        if (!access) {
            c["features"].push_back({{"name", child},
                                     {"type", genicam::nodeTypeName(info->type)},
                                     {"error", access.error().message}});
            continue;
        }
        // Features the camera does not implement are dropped entirely, while those only
        // unavailable at the moment keep a short entry.
        if (*access == Access::NotImplemented) continue;
        if (info->type == NodeType::Category) {
            // With Root as level 1, the path holds 32 names while the children of level 32 are
            // walked, so a category at level 33 is dropped. A child already on the path is dropped
            // too, without the "shownAbove" mark a repeat elsewhere gets.
            if (std::find(path.begin(), path.end(), child) != path.end() ||
                static_cast<int>(path.size()) >= kMaxCategoryDepth)
                continue;
            c["features"].push_back(categoryEntry(map, child, path, shown));
        } else {
            c["features"].push_back(featureEntry(map, *info, *access));
        }
    }
    path.pop_back();
    return c;
}

}  // namespace

std::string featureTreeAnswer(genicam::NodeMap &map) {
    std::vector<std::string> path;
    // Shared by all tops, so a category reached from two of them is expanded only once in the
    // whole answer.
    Shown shown;
    json roots = json::array();
    if (map.has("Root")) {
        roots.push_back(categoryEntry(map, "Root", path, shown));
    } else {
        // Without Root, every category no other category lists is a top.
        std::vector<std::string> categories, listed;
        for (const auto &name : map.nodeNames()) {
            auto info = map.info(name);
            if (!info || info->type != NodeType::Category) continue;
            categories.push_back(name);
            // Gathers plain features along with categories; that does no harm, as only category
            // names are looked up in it afterwards.
            if (auto f = map.features(name)) listed.insert(listed.end(), f->begin(), f->end());
        }
        for (const auto &name : categories)
            if (std::find(listed.begin(), listed.end(), name) == listed.end())
                roots.push_back(categoryEntry(map, name, path, shown));
    }
    const auto &doc = map.document();
    return answerText(
        json{{"vendorName", doc.vendorName}, {"modelName", doc.modelName}, {"categories", roots}});
}

// Splits at line feeds, takes one carriage return off each line's end and skips empty lines.
// "Width\r\n\r\nHeight" gives "Width" and "Height"; spaces are kept.
std::vector<std::string> requestLines(std::string_view request) {
    std::vector<std::string> lines;
    while (!request.empty()) {
        const auto end = request.find('\n');
        std::string_view line = request.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty()) lines.emplace_back(line);
        // The last line may lack a line feed; it was stored just above, and there is nothing left
        // to remove.
        if (end == std::string_view::npos) break;
        request.remove_prefix(end + 1);
    }
    return lines;
}

// Answers in the order of the request, one entry per name, repeats included. A name that fails
// gets an error entry and the rest are still read.
std::string getFeaturesAnswer(genicam::NodeMap &map, const std::vector<std::string> &names) {
    json answer = json::array();
    for (const auto &name : names) {
        if (auto v = map.valueText(name))
            answer.push_back({{"name", name}, {"value", *v}});
        else
            answer.push_back(errorEntry(name, v.error()));
    }
    return answerText(answer);
}

// All or nothing: one malformed line gives nullopt for the whole request, so no part of it gets
// written.
std::optional<std::vector<Assignment>> parseAssignments(const std::vector<std::string> &lines) {
    std::vector<Assignment> assignments;
    for (const auto &line : lines) {
        // Splits at the first '=', so the value may hold more of them: "A=b=c" sets A to "b=c".
        // "Width=" is accepted with an empty value, while "=5" and "Width" are refused.
        const auto eq = line.find('=');
        if (eq == std::string::npos || eq == 0) return std::nullopt;
        assignments.push_back({line.substr(0, eq), line.substr(eq + 1)});
    }
    return assignments;
}

// Stops at the first feature that cannot be written and returns the finished answer for it;
// nullopt means that all passed. It sees the state before the first write, so a write can still
// fail later.
std::optional<std::string> refusedAssignment(genicam::NodeMap &map,
                                             const std::vector<Assignment> &assignments) {
    for (const auto &a : assignments)
        if (auto w = map.checkWritable(a.name); !w)
            return answerText(json::array({errorEntry(a.name, w.error())}));
    return std::nullopt;
}

// Writes in order and stops at the first failure without undoing what was written before. If the
// second of three assignments fails, the answer has two entries and the third is not tried.
std::string setFeaturesAnswer(genicam::NodeMap &map, const std::vector<Assignment> &assignments, bool &ok) {
    json answer = json::array();
    ok = true;
    for (const auto &a : assignments) {
        if (auto w = map.setFromText(a.name, a.value); !w) {
            answer.push_back(errorEntry(a.name, w.error()));
            ok = false;
            break;
        }
        // What the camera holds now, not what a cache kept of the write.
        map.invalidate();
        auto info = map.info(a.name);
        auto access = map.access(a.name);
        // A command has no value to read back, so the entry only says that it ran.
        if (info && info->type == NodeType::Command) {
            answer.push_back({{"name", a.name}, {"value", "executed"}});
        } else if (access && !readable(*access)) {
            // A feature that cannot be read gets the requested text back, and "readBack" false
            // marks it as not confirmed by the camera.
            answer.push_back({{"name", a.name}, {"value", a.value}, {"readBack", false}});
        } else if (auto v = map.valueText(a.name)) {
            answer.push_back({{"name", a.name}, {"value", *v}});
        } else {
            // The write itself went through here; only reading it back failed. It still ends the
            // run, with `ok` false.
            answer.push_back(errorEntry(a.name, v.error()));
            ok = false;
            break;
        }
    }
    return answerText(answer);
}

std::string errorAnswer(const std::string &message) {
    return answerText(json{{"error", message}});
}

// A set request is parsed, then checked, then given control, then written, so a request that is
// malformed or refused does not take control of the camera. Where the outcome is not Ok, `answer`
// is left untouched.
Outcome answerFeatureQuery(genicam::NodeMap &map, std::uint32_t query, std::string_view request,
                           const std::function<Outcome()> &takeControl, std::string &answer, bool *wroteAny) {
    // Cleared first, so each return before the writes leaves it false.
    if (wroteAny) *wroteAny = false;
    switch (query) {
        case FEATURE_QUERY_TREE:
            answer = featureTreeAnswer(map);
            return Outcome::Ok;
        case FEATURE_QUERY_GET: {
            const auto names = requestLines(request);
            if (names.empty()) return Outcome::InvalidParameter;
            answer = getFeaturesAnswer(map, names);
            return Outcome::Ok;
        }
        case FEATURE_QUERY_SET: {
            const auto assignments = parseAssignments(requestLines(request));
            if (!assignments || assignments->empty()) return Outcome::InvalidParameter;
            if (auto refused = refusedAssignment(map, *assignments)) {
                answer = *refused;
                // Ok means that the query was answered, not that the write succeeded; the refusal
                // is in the answer's entry.
                return Outcome::Ok;
            }
            // Without control nothing is written, and the reason goes to the caller unchanged.
            if (const Outcome o = takeControl(); o != Outcome::Ok) return o;
            bool ok = false;
            answer = setFeaturesAnswer(map, *assignments, ok);
            // Set once writes were tried, even if the first one failed, so a caller should take it
            // as a sign that values may have changed.
            if (wroteAny) *wroteAny = true;
            return Outcome::Ok;
        }
        default:
            return Outcome::InvalidParameter;
    }
}

}  // namespace orvyn::camera
