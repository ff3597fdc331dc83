// The feature subcommands: a camera's feature tree, values by name, and assignments under control,
// each one query of the camera library (cameraFeatureQuery) and its answer as text or JSON.
#include <nlohmann/json.hpp>

#include <iostream>
#include <sstream>
#include <vector>

#include "commands.h"
#include "device_id.h"
#include "json_text.h"
#include "tool_failure.h"

// Another implementation of the camera library may lack it: the feature subcommands then say so.
#pragma weak cameraFeatureQuery

namespace orvyn::tools {
namespace {

using json = nlohmann::ordered_json;

std::string deviceName(std::uint32_t deviceId) {
    return "device ID " + std::to_string(deviceId);
}

// Requests to the library hold one entry per line, so with "\n" as separator no part may contain a
// line break; the validators in main.cpp see to that. {"Width", "Height"} becomes "Width\nHeight".
std::string joined(const std::vector<std::string> &parts, const char *between) {
    std::string s;
    for (const auto &p : parts) s += (s.empty() ? "" : between) + p;
    return s;
}

// A number of the answer as it reads best: integers as they are, floats without trailing zeros.
std::string numberText(const json &n) {
    if (n.is_number_integer()) return n.dump();
    std::ostringstream s;
    s << n.get<double>();
    return s.str();
}

// "RW, Integer, 16..640 inc 1" and the like.
std::string featureDetails(const json &f) {
    const std::string access = f.value("access", std::string("?"));
    std::string d = access + ", " + f.value("type", std::string("?"));
    // A range tells what a write may give; a read-only feature's is only its type's.
    if ((access == "RW" || access == "WO") && f.contains("min") && f.contains("max")) {
        // operator[] on a const json is undefined for a missing key, so the contains tests must
        // come first. With min 16 and max 640 this appends ", 16..640".
        d += ", " + numberText(f["min"]) + ".." + numberText(f["max"]);
        if (f.contains("inc")) d += " inc " + numberText(f["inc"]);
    }
    if (f.contains("unit")) d += ", " + f["unit"].get<std::string>();
    if (f.contains("entries")) d += ": " + joined(f["entries"].get<std::vector<std::string>>(), " | ");
    return d;
}

// An empty value is shown as "", so it reads as one.
std::string shownValue(const std::string &value) {
    return value.empty() ? "\"\"" : value;
}

// Walks the tree depth first: a category prints its heading and calls this again for its children,
// two spaces deeper, while a node of another type ends the descent with one line. A category
// without "features" prints just its heading.
void printTree(std::ostream &out, const json &node, int depth) {
    const std::string indent(static_cast<std::size_t>(depth) * 2, ' ');
    const std::string name = node.value("name", std::string("?"));
    if (node.value("type", std::string()) == "Category") {
        out << indent << name
            << (node.contains("error") ? "  (" + node["error"].get<std::string>() + ")" : "")
            << (node.value("shownAbove", false) ? "  (shown above)" : "") << "\n";
        for (const auto &child : node.value("features", json::array())) printTree(out, child, depth + 1);
        return;
    }
    out << indent << name;
    // The order of the tests matters: access "NA" hides a value or error the node may also carry,
    // and a value wins over an error. A node with none of these shows only its name and details.
    if (node.value("access", std::string()) == "NA")
        out << ": not available";
    else if (node.contains("value"))
        out << ": " << shownValue(node["value"].get<std::string>());
    else if (node.contains("error"))
        out << ": ? (" << node["error"].get<std::string>() << ")";
    out << "  (" << featureDetails(node) << ")\n";
}

// The reason of a refused entry, with a hint where a user can act on it.
std::string refusal(const json &entry) {
    std::string why = entry.value("error", std::string("refused"));
    // A message that already says "read-only" gets no hint, as stopping the stream is advice for a
    // feature that is locked only for now.
    if (entry.value("reason", std::string()) == "locked" && why.find("read-only") == std::string::npos)
        why += "; cameras lock such features while they acquire: stop the stream and try again";
    return why;
}

}  // namespace

std::string queryFeatures(std::uint32_t deviceId, std::uint32_t query, const std::string &request,
                          const std::string &what) {
    const std::uint32_t selector = deviceSelector(deviceId);
    // An unresolved weak symbol has a null address, so this test has to come before the call.
    if (!&cameraFeatureQuery)
        throw Failure(what + " of " + deviceName(deviceId) +
                      ": this camera library has no cameraFeatureQuery, which reads and writes features");
    std::vector<char> buffer(64 * 1024);
    for (int round = 0;; ++round) {
        std::uint32_t needed = 0;
        const int status = cameraFeatureQuery(selector, query, request.c_str(), buffer.data(),
                                              static_cast<std::uint32_t>(buffer.size()), &needed);
        // The status alone does not show a short buffer; the reported size must also exceed it. If
        // 100000 bytes are needed, the first round with 65536 resizes and asks again, and a second
        // refusal falls through to the error below, so the loop ends.
        if (status == STATUS_INVALID_PARAMETER && needed > buffer.size() && round == 0) {
            buffer.resize(needed);
            continue;
        }
        if (status != STATUS_SUCCESS) {
            // The library says why where it can (a description it cannot read, say).
            const auto answer = json::parse(buffer.data(), nullptr, false);
            // The parse above is told not to throw: text that is not JSON, or an empty buffer,
            // gives a discarded value that is no object, and the plain status is reported instead.
            if (answer.is_object() && answer.contains("error"))
                throw Failure(what + " of " + deviceName(deviceId) + ": " +
                              answer["error"].get<std::string>());
            throw Failure(what + " of " + deviceName(deviceId), status);
        }
        return std::string(buffer.data());
    }
}

void showFeatures(std::ostream &out, std::uint32_t deviceId, bool asJson) {
    const std::string answer = queryFeatures(deviceId, FEATURE_QUERY_TREE, "", "cannot read the features");
    if (asJson) {
        out << answer << "\n";
        return;
    }
    const auto tree = json::parse(answer);
    out << tree.value("vendorName", std::string()) << " " << tree.value("modelName", std::string()) << ", "
        << deviceName(deviceId) << "\n";
    for (const auto &category : tree.value("categories", json::array())) printTree(out, category, 0);
}

// A name that cannot be read does not stop the others from printing, yet a single one makes the
// whole command fail at the end.
void getFeatures(std::ostream &out, std::uint32_t deviceId, const std::vector<std::string> &names,
                 bool asJson) {
    const auto answer =
        json::parse(queryFeatures(deviceId, FEATURE_QUERY_GET, joined(names, "\n"), "cannot read features"));
    std::string failures;
    for (const auto &entry : answer) {
        const std::string name = entry.value("name", std::string("?"));
        if (entry.contains("value")) {
            if (!asJson) out << name << ": " << shownValue(entry["value"].get<std::string>()) << "\n";
        } else {
            // main puts "orvyn-tool: " before the message once, so the second and later failures
            // bring their own prefix after the line break.
            failures += (failures.empty() ? "" : "\norvyn-tool: ") + ("cannot get " + name + " from ") +
                        deviceName(deviceId) + ": " + entry.value("error", std::string("?"));
        }
    }
    // Printed before the throw, so the JSON still reaches the reader when some names failed.
    if (asJson) out << jsonText(answer) << "\n";
    if (!failures.empty()) throw Failure(failures);
}

void setFeatures(std::ostream &out, std::uint32_t deviceId, const std::vector<std::string> &assignments,
                 bool asJson) {
    const auto answer = json::parse(
        queryFeatures(deviceId, FEATURE_QUERY_SET, joined(assignments, "\n"), "cannot set features"));
    std::optional<json> refused;
    for (const auto &entry : answer) {
        if (!entry.contains("value")) {
            refused = entry;
            continue;
        }
        if (!asJson)
            out << entry.value("name", std::string("?")) << ": "
                << shownValue(entry["value"].get<std::string>()) << "\n";
    }
    if (asJson) out << jsonText(answer) << "\n";
    if (refused) {
        const std::string name = refused->value("name", std::string("?"));
        std::string value = "?";
        // A refused entry has no value, so it is looked up in the user's own text. rfind at
        // position 0 is a starts-with test, and the "=" keeps Width from matching "WidthMax=5".
        // "Width=320" gives "320"; "AcquisitionStart=" gives an empty value, which drops " to "
        // from the message.
        for (const auto &a : assignments)
            if (a.rfind(name + "=", 0) == 0) value = a.substr(name.size() + 1);
        // The ending relies on the answer stopping at the refused entry: one entry means the first
        // assignment was refused, three mean that two were written before it.
        throw Failure("cannot set " + name + (value.empty() ? "" : " to " + value) + " on " +
                      deviceName(deviceId) + ": " + refusal(*refused) +
                      (answer.size() > 1 ? " (the ones before it were written)" : " (nothing was written)"));
    }
}

}  // namespace orvyn::tools
