// cvusb_driver - modules on USB through libusb or through the kernel driver's nodes
#include "cvusb_driver.h"
#include "aMisuse.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <libusb.h>
#include <new>
#include <poll.h>
#include <thread>
#include <unistd.h>

#include "aDescriptorWrite.h"
#include "aUsbContext.h"
#include "aFile.h"

namespace {

constexpr uint16_t kDriverMarker = 0xC5B0;
constexpr size_t kReadBuffer = 1024;
// A close waits this long for the cancelled read to come back before it gives the
// transfer up (leaked rather than freed under libusb's feet).
constexpr auto kCancelWait = std::chrono::milliseconds(1000);
constexpr unsigned kWriteTimeoutMs = 50;
constexpr int kWriteFailures = 10;
// A transfer of a whole number of 512-byte packets would leave the module waiting for
// a zero-length packet that never comes, so such a chunk goes one byte short.
constexpr size_t kAwkwardChunk = 512;
// I/O errors in a row that are absorbed before the device counts as failed.
constexpr uint8_t kToleratedErrors = 4;
// A node write may take this long, plus a millisecond per this many bytes; a module that
// stops taking bytes costs a time-out, never the writer thread.
constexpr unsigned kKernelWriteMarginMs = 250;
constexpr size_t kKernelBytesPerMs = 64;
constexpr size_t kSerialTextMax = 256;

// The bulk IN transfer kept in flight while the device is open, with no time-out and
// nothing discarded between gets; a close cancels it. The context's event thread completes
// it, so a wait for bytes is a wait on its arrival signal beside the caller's wake: it
// ends when bytes come, a wake is raised or the caller's time is up, and costs nothing
// meanwhile. It lives apart from the record so a transfer that never comes back after a
// cancel can be left behind safely.
struct InRead {
    libusb_transfer* transfer = nullptr;
    // Set by the completion callback on the event thread, after arrived is raised.
    std::atomic<int> done{0};
    aWakeRef arrived = nullptr; // raised by the completion, lowered when it is taken
    bool inFlight = false;      // the reading thread's (and close's, once it has stopped)
    uint8_t buffer[kReadBuffer];
    ~InRead() {
        if (transfer) libusb_free_transfer(transfer);
        aWake_Destroy(&arrived);
    }
};

struct DriverRecord {
    uint16_t check = kDriverMarker;
    cvusbBackEnd backEnd;
    char serialText[16] = {};
    libusb_device_handle* handle = nullptr;
    int fd = -1; // kernel node; -1 when closed
    // Written by whichever of the reading and writing threads meets an error.
    std::atomic<uint8_t> state{cvusb_STATE_CREATED};
    std::atomic<uint8_t> errorCount{0};
    int interfaceNumber = -1;
    bool holdsEvents = false; // while open: the context's event thread completes our read
    uint8_t outEndpoint = 0, inEndpoint = 0;
    uint16_t outMaxPacket = 0, inMaxPacket = 0;
    // The reading thread's alone.
    uint8_t rx[kReadBuffer];
    size_t rxPos = 0, rxCount = 0;
    InRead* in = nullptr; // libusb back end, while open
};

DriverRecord* record(cvusbRef ref) {
    DriverRecord* r = reinterpret_cast<DriverRecord*>(ref);
    return r && r->check == kDriverMarker ? r : nullptr;
}

// Applies the tolerance rule to the result of one libusb read or write.
aErr tolerate(DriverRecord* r, aErr err, aErr absorbedAs) {
    if (err != aErrIO) {
        r->errorCount = 0;
        return err;
    }
    // One increment however the reader and the writer interleave; it saturates, so a
    // device that keeps failing never wraps back into tolerance.
    uint8_t before = r->errorCount;
    while (before < 0xFF && !r->errorCount.compare_exchange_weak(before, uint8_t(before + 1))) {
    }
    if (before < kToleratedErrors) return absorbedAs;
    r->state = cvusb_STATE_FAILED;
    return aErrIO;
}

// Answers the error a libusb transfer may not start with, or aErrNone when claimed.
aErr readiness(const DriverRecord* r) {
    uint8_t state = r->state;
    if (state == cvusb_STATE_READY) return aErrNone;
    if (state == cvusb_STATE_CLOSED) return aErrConnection;
    if (state == cvusb_STATE_CREATED || state == cvusb_STATE_OPEN) return aErrNotReady;
    return aErrIO;
}

// ---- libusb back end ----

// The serial-number string of an open device, ASCII; false when it cannot be read.
bool readSerial(libusb_device_handle* h, const libusb_device_descriptor& d, char* text,
                size_t size) {
    if (d.iSerialNumber == 0) return false;
    int n = libusb_get_string_descriptor_ascii(h, d.iSerialNumber,
                                               reinterpret_cast<unsigned char*>(text), int(size));
    if (n < 0) return false;
    text[size_t(n) < size ? size_t(n) : size - 1] = '\0';
    return true;
}

// Takes the bulk or interrupt endpoints of one alternate setting of the vendor interface.
bool takeEndpoints(DriverRecord* r, const libusb_interface_descriptor& alt) {
    r->inEndpoint = r->outEndpoint = 0;
    for (int e = 0; e < alt.bNumEndpoints; e++) {
        const libusb_endpoint_descriptor& ep = alt.endpoint[e];
        uint8_t kind = ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK;
        if (kind != LIBUSB_TRANSFER_TYPE_BULK && kind != LIBUSB_TRANSFER_TYPE_INTERRUPT) continue;
        if (ep.bEndpointAddress & LIBUSB_ENDPOINT_IN) {
            r->inEndpoint = ep.bEndpointAddress;
            r->inMaxPacket = ep.wMaxPacketSize;
        } else {
            r->outEndpoint = ep.bEndpointAddress;
            r->outMaxPacket = ep.wMaxPacketSize;
        }
    }
    r->interfaceNumber = alt.bInterfaceNumber;
    return r->inEndpoint != 0 && r->outEndpoint != 0 && r->outMaxPacket != 0;
}

aErr findEndpoints(DriverRecord* r, libusb_device* dev) {
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_config_descriptor(dev, 0, &config) != LIBUSB_SUCCESS) return aErrConfiguration;
    bool found = false;
    for (int i = 0; i < config->bNumInterfaces && !found; i++) {
        const libusb_interface& itf = config->interface[i];
        for (int a = 0; a < itf.num_altsetting && !found; a++) {
            const libusb_interface_descriptor& alt = itf.altsetting[a];
            found = alt.bInterfaceClass == cvusb_INTERFACE_CLASS &&
                    alt.bInterfaceSubClass == cvusb_INTERFACE_SUBCLASS &&
                    alt.bInterfaceProtocol == cvusb_INTERFACE_PROTOCOL && takeEndpoints(r, alt);
        }
    }
    libusb_free_config_descriptor(config);
    return found ? aErrNone : aErrConfiguration;
}

aErr claimError(int rc) {
    if (rc == LIBUSB_ERROR_BUSY || rc == LIBUSB_ERROR_NO_DEVICE) return aErrBusy;
    if (rc == LIBUSB_ERROR_ACCESS) return aErrPermission;
    return aErrUnknown;
}

// Holds the matching device's handle: finds its endpoints and claims its interface.
aErr claim(DriverRecord* r, libusb_device* dev, libusb_device_handle* h) {
    r->handle = h;
    r->state = cvusb_STATE_OPEN;
    aErr err = findEndpoints(r, dev);
    int rc = err == aErrNone ? libusb_claim_interface(h, r->interfaceNumber) : LIBUSB_SUCCESS;
    if (err == aErrNone && rc != LIBUSB_SUCCESS) err = claimError(rc);
    if (err != aErrNone) {
        libusb_close(h);
        r->handle = nullptr;
        r->state = cvusb_STATE_CLOSED;
        return err;
    }
    r->errorCount = 0;
    r->rxPos = r->rxCount = 0;
    r->in = new (std::nothrow) InRead;
    if (r->in) {
        r->in->transfer = libusb_alloc_transfer(0);
        r->in->arrived = aWake_Create();
    }
    r->holdsEvents = r->in && r->in->transfer && r->in->arrived && Corvane_libusb_hold_events();
    if (!r->holdsEvents) {
        err = r->in && r->in->transfer && r->in->arrived ? aErrResource : aErrMemory;
        delete r->in;
        r->in = nullptr;
        libusb_release_interface(h, r->interfaceNumber);
        libusb_close(h);
        r->handle = nullptr;
        r->state = cvusb_STATE_CLOSED;
        return err;
    }
    r->state = cvusb_STATE_READY;
    return aErrNone;
}

// Opens dev when it is a module with that exact serial text; the handle or null.
// refused is set when a module's node could not be opened for lack of permission.
libusb_device_handle* openIfMatching(libusb_device* dev, const char* serialText, bool& refused) {
    libusb_device_descriptor d;
    if (libusb_get_device_descriptor(dev, &d) != LIBUSB_SUCCESS) return nullptr;
    if (!cvusb_is_module_id(d.idVendor, d.idProduct)) return nullptr;
    libusb_device_handle* h = nullptr;
    int rc = libusb_open(dev, &h);
    if (rc == LIBUSB_ERROR_ACCESS) refused = true;
    if (rc != LIBUSB_SUCCESS) return nullptr;
    char text[kSerialTextMax + 1];
    if (readSerial(h, d, text, sizeof text) && strcmp(text, serialText) == 0) return h;
    libusb_close(h);
    return nullptr;
}

aErr libusbOpen(DriverRecord* r, const char* serialText) {
    if (r->state == 0) return aErrResource;
    libusb_context* ctx = Corvane_libusb_context();
    libusb_device** list = nullptr;
    ssize_t count = ctx ? libusb_get_device_list(ctx, &list) : -1;
    if (count < 0) return aErrNotFound;
    aErr err = aErrNotFound;
    bool refused = false;
    for (ssize_t i = 0; i < count; i++) {
        libusb_device_handle* h = openIfMatching(list[i], serialText, refused);
        if (!h) continue;
        err = claim(r, list[i], h);
        break;
    }
    libusb_free_device_list(list, 1);
    // A module we may not open could be the one asked for: say so rather than "not found".
    if (err == aErrNotFound && refused) err = aErrPermission;
    return err;
}

// Clears a stalled endpoint; false when the device refuses.
bool clearHalt(DriverRecord* r, uint8_t endpoint) {
    return libusb_clear_halt(r->handle, endpoint) == LIBUSB_SUCCESS;
}

size_t chunkSize(const DriverRecord* r, size_t remaining) {
    size_t chunk = remaining < r->outMaxPacket ? remaining : r->outMaxPacket;
    return chunk == kAwkwardChunk ? chunk - 1 : chunk;
}

aErr libusbWriteOnce(DriverRecord* r, const uint8_t* data, size_t length) {
    aErr err = readiness(r);
    if (err != aErrNone) return err;
    size_t sent = 0;
    int failures = 0;
    while (sent < length && failures < kWriteFailures) {
        int moved = 0;
        int rc = libusb_bulk_transfer(r->handle, r->outEndpoint, const_cast<uint8_t*>(data + sent),
                                      int(chunkSize(r, length - sent)), &moved, kWriteTimeoutMs);
        // A time-out may still have moved part of the chunk.
        if (moved > 0) sent += size_t(moved);
        // A transfer that moved nothing counts as failed, so the loop stays bounded.
        if (rc == LIBUSB_SUCCESS && moved > 0) continue;
        failures++;
        if (rc == LIBUSB_ERROR_PIPE && !clearHalt(r, r->outEndpoint)) err = aErrIO;
    }
    if (err == aErrNone && sent < length) err = aErrWrite;
    return err;
}

// Done is set last: once a close sees it, the callback touches the record no more.
void LIBUSB_CALL inDone(libusb_transfer* t) {
    InRead* in = static_cast<InRead*>(t->user_data);
    aWake_Raise(in->arrived);
    in->done = 1;
}

// Puts the bulk read in flight; it has no time-out: the reading thread's wait is bounded.
aErr submitRead(DriverRecord* r) {
    InRead* in = r->in;
    if (in->inFlight) return aErrNone;
    in->done = 0;
    libusb_fill_bulk_transfer(in->transfer, r->handle, r->inEndpoint, in->buffer, int(kReadBuffer),
                              inDone, in, 0);
    if (libusb_submit_transfer(in->transfer) != LIBUSB_SUCCESS) return aErrIO;
    in->inFlight = true;
    return aErrNone;
}

// Takes a finished read into the read buffer and starts the next one.
aErr takeRead(DriverRecord* r) {
    InRead* in = r->in;
    in->inFlight = false;
    in->done = 0;
    aWake_Lower(in->arrived);
    libusb_transfer* t = in->transfer;
    r->rxPos = 0;
    r->rxCount = 0;
    aErr err = aErrNone;
    switch (t->status) {
    case LIBUSB_TRANSFER_COMPLETED:
    case LIBUSB_TRANSFER_TIMED_OUT:
    case LIBUSB_TRANSFER_CANCELLED:
        if (t->actual_length > 0) {
            memcpy(r->rx, in->buffer, size_t(t->actual_length));
            r->rxCount = size_t(t->actual_length);
        }
        break;
    case LIBUSB_TRANSFER_STALL:
        clearHalt(r, r->inEndpoint);
        err = aErrNotReady;
        break;
    default:
        err = aErrIO;
        break;
    }
    if (err != aErrIO && submitRead(r) != aErrNone) err = r->rxCount > 0 ? aErrNone : aErrIO;
    return err;
}

// Fills the read buffer from the transfer kept in flight when it has come back; never waits.
aErr libusbFill(DriverRecord* r) {
    aErr err = readiness(r);
    if (err != aErrNone) return err;
    if (!r->in->inFlight && submitRead(r) != aErrNone) return aErrIO;
    return r->in->done ? takeRead(r) : aErrNotReady;
}

// Until the read in flight comes back. A record that cannot read, or a read that cannot
// be put in flight, answers at once: the get that follows reports why.
aErr libusbWait(DriverRecord* r, uint32_t timeoutMs, aWakeRef wake) {
    if (r->rxPos < r->rxCount || readiness(r) != aErrNone) return aErrNone;
    InRead* in = r->in;
    if (!in->inFlight && submitRead(r) != aErrNone) return aErrNone;
    if (in->done) return aErrNone;
    short revents = 0;
    aErr err = aWake_WaitWith(wake, aWake_Descriptor(in->arrived), POLLIN, timeoutMs, &revents);
    // The completion raises its signal just before it marks the read done.
    while (err == aErrNone && !in->done)
        std::this_thread::yield();
    return err;
}

aErr libusbGet(DriverRecord* r, uint8_t* byte) {
    aErr err = aErrNone;
    if (r->rxPos >= r->rxCount) err = libusbFill(r);
    if (err == aErrNone && r->rxPos >= r->rxCount) err = aErrNotReady;
    if (err == aErrNone) *byte = r->rx[r->rxPos++];
    return tolerate(r, err, aErrNotReady);
}

// Cancels the read in flight and waits for libusb to hand it back.
void cancelRead(DriverRecord* r) {
    InRead* in = r->in;
    r->in = nullptr;
    if (!in) return;
    if (in->inFlight && !in->done) {
        libusb_cancel_transfer(in->transfer);
        auto limit = std::chrono::steady_clock::now() + kCancelWait;
        while (!in->done) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(
                limit - std::chrono::steady_clock::now());
            if (left.count() <= 0) return; // still libusb's: left, never freed under it
            aWake_Wait(in->arrived, uint32_t(left.count()));
        }
    }
    delete in;
}

aErr libusbClose(DriverRecord* r) {
    cancelRead(r);
    if (r->holdsEvents) Corvane_libusb_release_events();
    r->holdsEvents = false;
    if (r->handle) {
        if (r->state == cvusb_STATE_READY || r->state == cvusb_STATE_FAILED)
            libusb_release_interface(r->handle, r->interfaceNumber);
        libusb_close(r->handle);
    }
    r->handle = nullptr;
    r->state = cvusb_STATE_CLOSED;
    r->inEndpoint = r->outEndpoint = 0;
    r->interfaceNumber = -1;
    r->rxPos = r->rxCount = 0;
    return aErrNone;
}

// ---- kernel driver back end ----

aErr kernelOpen(DriverRecord* r, const char* serialText) {
    char path[64];
    snprintf(path, sizeof path, "/dev/" aPROTOCOL_DRIVER_NODE_PREFIX "%s", serialText);
    // Non-blocking, so a stopping link is never held in a read; wait polls instead.
    int fd = open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return errno == EBUSY ? aErrBusy : errno == EACCES ? aErrPermission : aErrIO;
    r->fd = fd;
    r->rxPos = r->rxCount = 0;
    r->state = cvusb_STATE_READY;
    return aErrNone;
}

bool hungUp(short revents) {
    return revents & (POLLHUP | POLLERR | POLLNVAL);
}

bool nodeHungUp(int fd) {
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && hungUp(p.revents);
}

aErr kernelWrite(DriverRecord* r, const uint8_t* data, size_t length) {
    if (r->fd < 0) return aErrIO;
    using Clock = std::chrono::steady_clock;
    auto deadline =
        Clock::now() + std::chrono::milliseconds(kKernelWriteMarginMs + length / kKernelBytesPerMs);
    return aDescriptor_WriteAll(r->fd, data, length, deadline);
}

aErr kernelGet(DriverRecord* r, uint8_t* byte) {
    if (r->fd < 0) return aErrIO;
    if (r->rxPos >= r->rxCount) {
        ssize_t n = read(r->fd, r->rx, kReadBuffer);
        if (n == 0 && nodeHungUp(r->fd)) return aErrEOF;
        if (n == 0 || (n < 0 && (errno == EFAULT || errno == EAGAIN || errno == EINTR)))
            return aErrNotReady;
        if (n < 0) return aErrIO;
        r->rxPos = 0;
        r->rxCount = size_t(n);
    }
    *byte = r->rx[r->rxPos++];
    return aErrNone;
}

aErr kernelWait(DriverRecord* r, uint32_t timeoutMs, aWakeRef wake) {
    if (r->rxPos < r->rxCount) return aErrNone;
    if (r->fd < 0) return aErrIO;
    short revents = 0;
    aErr err = aWake_WaitWith(wake, r->fd, POLLIN, timeoutMs, &revents);
    // A hung-up node polls readable for ever while reads find nothing: say so instead.
    if (err == aErrNone && hungUp(revents) && !(revents & POLLIN)) return aErrEOF;
    return err;
}

aErr kernelClose(DriverRecord* r) {
    aErr err = aErrNone;
    if (r->fd >= 0 && close(r->fd) != 0) err = aErrCancel;
    r->fd = -1;
    r->rxPos = r->rxCount = 0;
    r->state = cvusb_STATE_CLOSED;
    return err;
}

} // namespace

bool cvusb_is_module_id(uint16_t vendorId, uint16_t productId) {
    return vendorId == cvusb_VENDOR_ID && (productId & cvusb_PRODUCT_NOT_MODULE) == 0;
}

bool is_corvane_device(libusb_device* device) {
    libusb_device_descriptor d;
    if (!device || libusb_get_device_descriptor(device, &d) != LIBUSB_SUCCESS) return false;
    return cvusb_is_module_id(d.idVendor, d.idProduct);
}

bool cvusb_is_kernel_driver_installed(uint32_t serialNumber) {
    char path[64];
    snprintf(path, sizeof path, cvusb_KERNEL_NODE_FORMAT, unsigned(serialNumber));
    return aFile_Exists(path);
}

cvusbRef cvusb_create_usb(cvusbBackEnd backEnd) {
    if (backEnd != cvusb_BACKEND_KERNEL && backEnd != cvusb_BACKEND_LIBUSB) return nullptr;
    if (backEnd == cvusb_BACKEND_LIBUSB && !Corvane_libusb_context()) return nullptr;
    DriverRecord* r = new (std::nothrow) DriverRecord;
    if (r) r->backEnd = backEnd;
    return reinterpret_cast<cvusbRef>(r);
}

aErr cvusb_open_corvane_device(cvusbRef device, const char* serialText) {
    DriverRecord* r = record(device);
    if (aMISUSE(!r || !serialText)) return aErrParam;
    if (r->handle || r->fd >= 0) cvusb_close_corvane_device(device);
    snprintf(r->serialText, sizeof r->serialText, "%s", serialText);
    if (r->backEnd == cvusb_BACKEND_LIBUSB) return libusbOpen(r, serialText);
    aErr err = kernelOpen(r, serialText);
    if (err != aErrNone) r->state = cvusb_STATE_CLOSED;
    return err;
}

aErr cvusb_write_to_device(cvusbRef device, const uint8_t* data, size_t length) {
    DriverRecord* r = record(device);
    if (aMISUSE(!r || (!data && length))) return aErrParam;
    if (r->backEnd == cvusb_BACKEND_KERNEL) return kernelWrite(r, data, length);
    return tolerate(r, libusbWriteOnce(r, data, length), aErrNone);
}

aErr cvusb_get_from_device(cvusbRef device, uint8_t* byte) {
    DriverRecord* r = record(device);
    if (aMISUSE(!r || !byte)) return aErrParam;
    return r->backEnd == cvusb_BACKEND_KERNEL ? kernelGet(r, byte) : libusbGet(r, byte);
}

aErr cvusb_wait_for_data(cvusbRef device, uint32_t timeoutMs, aWakeRef wake) {
    DriverRecord* r = record(device);
    if (aMISUSE(!r)) return aErrParam;
    return r->backEnd == cvusb_BACKEND_KERNEL ? kernelWait(r, timeoutMs, wake)
                                              : libusbWait(r, timeoutMs, wake);
}

aErr cvusb_wait_for_arrival(cvusbRef device, uint32_t timeoutMs, aWakeRef wake) {
    DriverRecord* r = record(device);
    if (aMISUSE(!r)) return aErrParam;
    // Both are set at open and cleared at close, when no thread waits any more.
    int fd = r->backEnd == cvusb_BACKEND_KERNEL ? r->fd
             : r->in                            ? aWake_Descriptor(r->in->arrived)
                                                : -1;
    if (fd < 0) return aErrIO;
    short revents = 0;
    return aWake_WaitWith(wake, fd, POLLIN, timeoutMs, &revents);
}

aErr cvusb_close_corvane_device(cvusbRef device) {
    DriverRecord* r = record(device);
    if (aMISUSE(!r)) return aErrParam;
    return r->backEnd == cvusb_BACKEND_KERNEL ? kernelClose(r) : libusbClose(r);
}

aErr cvusb_destroy(cvusbRef* device) {
    // A null handle is a second destroy, which is harmless; a bad marker is not.
    if (aMISUSE(!device || (*device && !record(*device)))) return aErrParam;
    DriverRecord* r = record(*device);
    if (!r) return aErrParam;
    cvusb_close_corvane_device(*device);
    r->check = 0;
    delete r;
    *device = nullptr;
    return aErrNone;
}

cvusbState cvusb_get_state(cvusbRef device) {
    DriverRecord* r = record(device);
    return r ? cvusbState(r->state.load()) : cvusbState(0);
}
