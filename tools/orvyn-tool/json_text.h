// JSON output of the subcommands. What a camera says (names, strings of its features) need not be
// UTF-8: a byte that is none is written as U+FFFD rather than failing the output.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace orvyn::tools {

inline std::string jsonText(const nlohmann::ordered_json &value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace orvyn::tools
