// aStreamSerial - streams over a serial port, raw or carrying framed packets
#pragma once

#include <cstdint>

#include "aStream.h"

// The baud index table and aStreamSerial_BaudIndex come with aTransport.h.

// Opens and configures port: parity true generates and checks even parity; dataBits 0
// selects 8 data bits, 1 seven; stopBits 0 one stop bit, 1 two. Reads never block: no
// byte answers aErrNotReady. Writes return once the bytes left the port. The stream is
// waitable. Answers aErrResource for a null argument or bad parameters, aErrNotFound,
// aErrPermission or aErrIO when the port cannot be opened or set up; *stream receives
// a stream only on success. Destroying the stream restores the port's attributes.
aErr aStream_CreateSerial(const char* port, uint32_t baudIndex, bool parity, uint32_t dataBits,
                          uint32_t stopBits, aStreamRef* stream);

// The same port carrying packet images in checked frames (see aStreamCobs).
aErr aStream_CreateSerial_Packetized(const char* port, uint32_t baudIndex, bool parity,
                                     uint32_t dataBits, uint32_t stopBits, aStreamRef* stream);
