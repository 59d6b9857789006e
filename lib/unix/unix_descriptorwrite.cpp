// unix_descriptorwrite - the one write loop of the descriptor transports
#include "aDescriptorWrite.h"
#include "aMisuse.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

// Writes all length bytes to fd and waits on poll between writes that make no progress, up to
// deadline; a zero length returns aErrNone without any write.
aErr aDescriptor_WriteAll(int fd, const uint8_t* data, size_t length,
                          std::chrono::steady_clock::time_point deadline) {
    if (aMISUSE(!data && length)) return aErrParam;
    if (fd < 0) return aErrParam;
    size_t sent = 0;
    while (sent < length) {
        ssize_t n = write(fd, data + sent, length - sent);
        if (n > 0) {
            sent += size_t(n);
            continue;
        }
        // A write of zero bytes, EAGAIN or EINTR falls through to the wait; any other errno ends
        // with aErrIO.
        if (n < 0 && errno != EAGAIN && errno != EINTR) return aErrIO;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return aErrTimeout;
        struct pollfd p = {fd, POLLOUT, 0};
        // A poll that times out or fails only loops back to write again, where the deadline check
        // decides; only a hangup, error or invalid descriptor ends the loop.
        if (poll(&p, 1, int(left.count())) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)))
            return aErrIO;
    }
    return aErrNone;
}
