// IPv4 addresses between the core's numbers and text, and the peer of a connection
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "aLinkTypes.h"
#include "aNet.h"

namespace {

TEST(aNet, AddressTextNeedsRoomForTheLongestAddress) {
    char text[aNET_ADDRESS_TEXT];
    ASSERT_TRUE(aNet_AddressText(inet_addr("255.255.255.255"), text, sizeof text));
    EXPECT_STREQ("255.255.255.255", text);
    EXPECT_FALSE(aNet_AddressText(aLINK_LOOPBACK, text, sizeof text - 1)) << "even a short one";
    EXPECT_STREQ("", text);
    EXPECT_FALSE(aNet_AddressText(aLINK_LOOPBACK, nullptr, sizeof text));
    // aNet_Address returns the same dotted text as a value, so the caller needs no buffer.
    EXPECT_EQ("127.0.0.1", aNet_Address(aLINK_LOOPBACK));
}

// Each rejected input must leave the output unchanged, and the sentinel 7 checks this. The bad
// inputs are empty, three parts, an octet above 255, a trailing space, an interface name, IPv6 and
// a wildcard.
TEST(aNet, ParseTakesOnlyDottedIPv4) {
    uint32_t address = 0;
    ASSERT_TRUE(aNet_ParseAddress("10.1.2.3", &address));
    EXPECT_EQ(inet_addr("10.1.2.3"), address);
    for (const char* bad : {"", "10.1.2", "256.1.2.3", "10.1.2.3 ", "eth0", "::1", "*"}) {
        address = 7;
        EXPECT_FALSE(aNet_ParseAddress(bad, &address)) << bad;
        EXPECT_EQ(7u, address) << bad << ": the address was touched";
    }
    EXPECT_FALSE(aNet_ParseAddress(nullptr, &address));
    EXPECT_FALSE(aNet_ParseAddress("10.1.2.3", nullptr));
}

TEST(aNet, PeerTextNamesAnIPv4PeerOnly) {
    // The address a starts zeroed, so binding with port 0 lets the kernel pick a port, and
    // getsockname writes that port back into a.
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = aLINK_LOOPBACK;
    socklen_t length = sizeof a;
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a));
    ASSERT_EQ(0, listen(listener, 1));
    ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length));
    int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(0, connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a));
    // The expected peer text is "address:port", with the port converted from network order.
    EXPECT_EQ("127.0.0.1:" + std::to_string(ntohs(a.sin_port)), aNet_PeerText(client));
    // A listening socket has no peer, an AF_UNIX pair is not IPv4, and -1 is not a socket. Each of
    // these gives an empty string.
    EXPECT_EQ("", aNet_PeerText(listener)) << "not connected";
    int pair[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
    EXPECT_EQ("", aNet_PeerText(pair[0])) << "not IPv4";
    EXPECT_EQ("", aNet_PeerText(-1));
    for (int fd : {listener, client, pair[0], pair[1]})
        close(fd);
}

} // namespace
