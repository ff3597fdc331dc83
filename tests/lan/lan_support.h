// Helpers of the tests on simulated hosts: a network made for the test (skipped without root, failed
// when root cannot make it), and the library's settings for the host this test process sits on.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "live_support.h"
#include "simulated_network.h"

namespace orvyn::testing {

// Makes `var`, a SimulatedNetwork of `hosts` hosts with links of `mtu` bytes. Without root the test
// is skipped with the reason; as root (as CI runs) a network that cannot be made fails it.
#define LAN_NETWORK(var, hosts, mtu)                                           \
    std::string var##Why;                                                      \
    auto var = ::orvyn::testing::SimulatedNetwork::make(hosts, mtu, var##Why); \
    if (!var && ::geteuid() != 0) GTEST_SKIP() << var##Why;                    \
    ASSERT_TRUE(var) << "cannot make the simulated network: " << var##Why

}  // namespace orvyn::testing
