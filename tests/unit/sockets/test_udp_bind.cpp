// A failed bind says which step failed and the system's reason, with its errno.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "net/ipv4.h"
#include "net/udp_socket.h"

using orvyn::net::UdpSocket;

TEST(UdpBind, aTakenPortFailsWithTheAddressAndTheSystemsReason) {
    auto first = UdpSocket::bind({0x7F000001, 0});
    ASSERT_TRUE(first) << first.error().text;
    const auto taken = first->local();
    const auto second = UdpSocket::bind(taken);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().number, EADDRINUSE);
    EXPECT_EQ(second.error().text,
              "bind " + orvyn::net::formatEndpoint(taken) + ": " + std::strerror(EADDRINUSE));
}

TEST(UdpBind, anAddressThisHostDoesNotHaveFails) {
    // 192.0.2.1 (TEST-NET-1) is on no interface here.
    const auto socket = UdpSocket::bind({0xC0000201, 0});
    ASSERT_FALSE(socket);
    EXPECT_EQ(socket.error().number, EADDRNOTAVAIL);
    EXPECT_EQ(socket.error().text.rfind("bind 192.0.2.1:0: ", 0), 0u) << socket.error().text;
}
