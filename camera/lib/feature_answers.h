// The answers of the C API's feature queries, worked out on a camera's node map: the feature tree,
// values by name, and assignments written in order and read back, each as JSON text. Pure code on the
// node map; the caller owns the camera's connection (and, for assignments, its control).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "genicam/node_map.h"
#include "lib/outcome.h"

namespace orvyn::camera {

// Every category from Root down with its features: name, type, access, value, range or entries.
// Nodes the camera does not implement are left out; those not available now say so and carry no value.
std::string featureTreeAnswer(genicam::NodeMap &map);

// One request line a name (get) or NAME=VALUE (set; a command as NAME=). Empty lines are skipped.
std::vector<std::string> requestLines(std::string_view request);

// [{"name", "value"} or {"name", "reason", "error"}] for each name, in order.
std::string getFeaturesAnswer(genicam::NodeMap &map, const std::vector<std::string> &names);

struct Assignment {
    std::string name, value;
};
// The assignments of `lines`; nothing for a line without '=' (or with an empty name).
std::optional<std::vector<Assignment>> parseAssignments(const std::vector<std::string> &lines);

// The first assignment the camera would refuse as it stands (unknown, not writable, locked), as its
// answer, before anything is written; nothing when each can be tried.
std::optional<std::string> refusedAssignment(genicam::NodeMap &map,
                                             const std::vector<Assignment> &assignments);

// Writes each assignment in order, each read back after its write, and stops at the first one
// refused: [{"name", "value"} ... {"name", "reason", "error"}]. A command reads back as "executed".
// `ok` tells whether every one was written.
std::string setFeaturesAnswer(genicam::NodeMap &map, const std::vector<Assignment> &assignments, bool &ok);

// {"error": message}: how a query that could not reach the features answers.
std::string errorAnswer(const std::string &message);

// Answers FEATURE_QUERY_* `query` with `request` on `map` into `answer`. A set is checked first and
// `takeControl` is called only when every assignment can be tried (its outcome ends the query when not
// Ok); `*wroteAny` tells whether a set went on to write. InvalidParameter for an unknown query or a
// request that is not one.
Outcome answerFeatureQuery(genicam::NodeMap &map, std::uint32_t query, std::string_view request,
                           const std::function<Outcome()> &takeControl, std::string &answer,
                           bool *wroteAny = nullptr);

}  // namespace orvyn::camera
