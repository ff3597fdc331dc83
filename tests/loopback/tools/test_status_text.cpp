// Every status the camera API header defines has its own name and meaning in the tools' messages.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "status_text.h"

#ifndef ORVYN_API_HEADER
#error "ORVYN_API_HEADER must name core/orvyn_api.h"
#endif

TEST(StatusText, namesEveryStatusOfTheHeader) {
    std::ifstream header(ORVYN_API_HEADER);
    ASSERT_TRUE(header);
    std::stringstream text;
    text << header.rdbuf();
    // The regex iterators point into this string, so it has to stay alive through the loop.
    const std::string source = text.str();
    // Matches only single-spaced defines with a plain decimal value; a hex, negative or bracketed
    // one is not counted.
    const std::regex define(R"(#define (STATUS_[A-Z_]+) (\d+))");
    std::set<std::string> meanings;
    int statuses = 0;
    for (std::sregex_iterator it(source.begin(), source.end(), define), end; it != end; ++it, ++statuses) {
        const int value = std::stoi((*it)[2]);
        EXPECT_EQ(orvyn::statusName(value), (*it)[1].str());
        // insert reports false for a text already in the set, so the second status with the same
        // meaning fails.
        EXPECT_TRUE(meanings.insert(orvyn::statusMeaning(value)).second) << (*it)[1] << " shares its meaning";
        EXPECT_EQ(orvyn::statusText(value),
                  (*it)[1].str() + " (" + (*it)[2].str() + "): " + orvyn::statusMeaning(value));
    }
    // Without this minimum of 16, a header where nothing matches would pass with no checks made.
    EXPECT_GT(statuses, 15);
    EXPECT_STREQ(orvyn::statusName(99), "unknown status");
}
