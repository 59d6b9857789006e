// aMulticast - UDP multicast sockets that send to or receive from one group and port
#pragma once

#include <cstddef>
#include <cstdint>

typedef struct aMulticast* aMulticastRef;

// A handle for one group and port on one interface (addresses IPv4 in network byte
// order; an interface of 0 or 127.0.0.1 is the loopback interface). A receiver holds the
// port exclusively (address reuse off), so a second receiver on the same port fails:
// that is how a taken discovery slot shows. Null on any failure.
aMulticastRef aMulticast_Create(uint32_t interfaceAddress, uint32_t groupAddress, uint16_t port,
                                bool isSender);

// Bytes sent, -1 when the send fails, -2 for a null handle, -3 for a receiving handle.
int aMulticast_Send(aMulticastRef handle, const uint8_t* data, size_t length);

// One datagram of up to size bytes, waited for at most one second: bytes received, -1 on
// failure or time-out, -2 for a null handle, -3 for a sending handle.
int aMulticast_Receive(aMulticastRef handle, uint8_t* buffer, size_t size);

// Closes the socket, frees the handle and nulls the caller's pointer: 0, or -2 when the
// handle is already null.
int aMulticast_Destroy(aMulticastRef* handle);

// The handle's socket, for a caller that waits on several things at once; -1 for null.
int aMulticast_Socket(aMulticastRef handle);

// One datagram of up to size bytes if one is waiting, without waiting, and the IPv4
// address it came from (network byte order; 0 when the sender is not IPv4): bytes
// received, -1 when none is waiting or on failure, -2 for a null handle or source, -3 for
// a sending handle.
int aMulticast_ReceiveNow(aMulticastRef handle, uint8_t* buffer, size_t size, uint32_t* source);
