// aDescriptorWrite - writing a block to a non-blocking descriptor within a deadline
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "aError.h"

// Writes all of data, waiting in poll while the descriptor takes nothing: aErrNone once
// every byte is handed over, aErrTimeout at the deadline, aErrIO for a write error or a
// hang-up (an adapter gone, a closed peer). A writer never blocks past its deadline, so a
// peer that stopped reading costs a time-out instead of the writer thread.
aErr aDescriptor_WriteAll(int fd, const uint8_t* data, size_t length,
                          std::chrono::steady_clock::time_point deadline);
