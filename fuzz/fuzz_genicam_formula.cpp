// A formula of a SwissKnife or converter: parsed with three variables, then evaluated in integer and in
// double arithmetic with values from the input. Parsing is bounded, evaluation deterministic, and every
// refusal says why. Input: the values of A, B, C (8 bytes each), then the formula text.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_records.h"
#include "genicam/formula.h"

using namespace orvyn::genicam;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    orvyn::fuzz::RecordReader reader({data, size});
    std::int64_t values[3];
    for (auto &v : values) {
        std::uint64_t u = 0;
        for (int i = 0; i < 8; ++i) u = u << 8 | reader.byte();
        v = static_cast<std::int64_t>(u);
    }
    const auto rest = reader.rest();
    const std::string text(reinterpret_cast<const char *>(rest.data()), rest.size());
    static const std::vector<std::string> names{"A", "B", "C"};
    auto formula = Formula::parse(text, names);
    if (!formula) {
        ORVYN_FUZZ_CHECK(formula.error().reason == Error::Reason::Parse);
        ORVYN_FUZZ_CHECK(!formula.error().message.empty());
        return 0;
    }
    for (auto arithmetic : {Arithmetic::Integer, Arithmetic::Float}) {
        auto variable = [&](std::size_t k) -> Result<Number> {
            if (k == 2) return Number::floating(static_cast<double>(values[k]) / 7.0);
            return Number::integer(values[k]);
        };
        auto first = formula->evaluate(arithmetic, variable);
        auto second = formula->evaluate(arithmetic, variable);
        ORVYN_FUZZ_CHECK(static_cast<bool>(first) == static_cast<bool>(second));
        if (!first) {
            ORVYN_FUZZ_CHECK(!first.error().message.empty());
            continue;
        }
        ORVYN_FUZZ_CHECK(first->isFloat == (arithmetic == Arithmetic::Float));
        if (arithmetic == Arithmetic::Integer)
            ORVYN_FUZZ_CHECK(first->i == second->i);
        else
            ORVYN_FUZZ_CHECK(std::memcmp(&first->d, &second->d, sizeof(double)) == 0 || std::isnan(first->d));
    }
    return 0;
}
