// unix_net - IPv4 addresses as dotted text, and the peer of a connected socket
#include "aNet.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

static_assert(aNET_ADDRESS_TEXT >= INET_ADDRSTRLEN, "room for every dotted address");

bool aNet_AddressText(uint32_t address, char* text, size_t size) {
    // From here on, the text is left empty whenever the call fails.
    if (!text || size == 0) return false;
    text[0] = '\0';
    // Buffers smaller than aNET_ADDRESS_TEXT are refused even when the address would fit.
    if (size < aNET_ADDRESS_TEXT) return false;
    // address is taken as network byte order, the layout of s_addr.
    in_addr a = {address};
    return inet_ntop(AF_INET, &a, text, socklen_t(size)) != nullptr;
}

std::string aNet_Address(uint32_t address) {
    char text[aNET_ADDRESS_TEXT] = {};
    aNet_AddressText(address, text, sizeof text);
    // Gives an empty string when the conversion fails.
    return text;
}

bool aNet_ParseAddress(const char* text, uint32_t* address) {
    in_addr a = {};
    // inet_pton returns 1 only for a valid dotted IPv4 address; the stored value is in network
    // byte order.
    if (!text || !address || inet_pton(AF_INET, text, &a) != 1) return false;
    *address = a.s_addr;
    return true;
}

std::string aNet_PeerText(int descriptor) {
    sockaddr_in a = {};
    socklen_t length = sizeof a;
    // An unconnected socket or a peer that is not IPv4 gives an empty string. Otherwise the result
    // is the dotted address, a colon, and the port in host order.
    if (getpeername(descriptor, reinterpret_cast<sockaddr*>(&a), &length) != 0 ||
        length != sizeof a || a.sin_family != AF_INET)
        return {};
    return aNet_Address(a.sin_addr.s_addr) + ":" + std::to_string(ntohs(a.sin_port));
}
