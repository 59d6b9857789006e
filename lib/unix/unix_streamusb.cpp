// unix_streamusb - a module on USB as a byte stream
#include "aTransport.h"
#include "aMisuse.h"

#include <cstdio>
#include <new>

#include "cvusb_driver.h"

namespace {

// The marker stamped into each record. record() accepts a ref only while this value is in place,
// and usbDelete sets it to 0 before freeing the record.
constexpr uint16_t kUsbStreamMarker = 0x05B5;

// Holds the state behind each opened stream's ref. The driver handle belongs to the record and is
// destroyed only after the device has closed.
struct UsbStreamRecord {
    uint16_t check = kUsbStreamMarker;
    uint32_t serialNumber = 0;
    cvusbRef driver = nullptr; // owned
};

// Turns an opaque ref back into a record. It yields null when ref is null or when the check field
// no longer holds the marker, as after usbDelete.
UsbStreamRecord* record(void* ref) {
    UsbStreamRecord* r = static_cast<UsbStreamRecord*>(ref);
    return r && r->check == kUsbStreamMarker ? r : nullptr;
}

aErr usbGet(uint8_t* byte, void* ref) {
    UsbStreamRecord* r = record(ref);
    return aMISUSE(!r) ? aErrParam : cvusb_get_from_device(r->driver, byte);
}

aErr usbWrite(const uint8_t* data, size_t length, void* ref) {
    UsbStreamRecord* r = record(ref);
    return aMISUSE(!r) ? aErrParam : cvusb_write_to_device(r->driver, data, length);
}

// A single byte goes out through the same bulk write as a buffer of length 1.
aErr usbPut(uint8_t byte, void* ref) {
    return usbWrite(&byte, 1, ref);
}

// Both back ends wait beside the wake: libusb for its bulk read, the kernel on its node.
aErr usbAwait(uint32_t timeoutMs, aWakeRef wake, void* ref) {
    UsbStreamRecord* r = record(ref);
    return aMISUSE(!r) ? aErrParam : cvusb_wait_for_data(r->driver, timeoutMs, wake);
}

aErr usbReady(uint32_t timeoutMs, aWakeRef wake, void* ref) {
    UsbStreamRecord* r = record(ref);
    return aMISUSE(!r) ? aErrParam : cvusb_wait_for_arrival(r->driver, timeoutMs, wake);
}

aErr usbWait(uint32_t timeoutMs, void* ref) {
    return usbAwait(timeoutMs, nullptr, ref);
}

// A close that fails keeps both records, so the caller may try again.
aErr usbDelete(void* ref) {
    UsbStreamRecord* r = record(ref);
    if (aMISUSE(!r)) return aErrParam;
    aErr err = cvusb_close_corvane_device(r->driver);
    if (err != aErrNone) return err;
    cvusb_destroy(&r->driver);
    r->check = 0;
    delete r;
    return aErrNone;
}

// The initialiser is positional, so each function fills the aStreamProcs field in the same place.
const aStreamProcs kUsbProcs = {usbGet, usbPut, usbWrite, usbDelete, usbWait, usbAwait, usbReady};

} // namespace

aErr aTransport_OpenUSB(uint32_t serialNumber, const aStreamProcs** procs, void** ref) {
    if (aMISUSE(!procs || !ref)) return aErrParam;
    // A serial number of 0 is turned away before anything is allocated.
    if (serialNumber == 0) return aErrParam;
    cvusbBackEnd backEnd = cvusb_is_kernel_driver_installed(serialNumber) ? cvusb_BACKEND_KERNEL
                                                                          : cvusb_BACKEND_LIBUSB;
    UsbStreamRecord* r = new (std::nothrow) UsbStreamRecord;
    if (!r) return aErrMemory;
    r->serialNumber = serialNumber;
    r->driver = cvusb_create_usb(backEnd);
    if (!r->driver) {
        delete r;
        return aErrResource;
    }
    char serialText[16];
    // "%08X" gives eight upper-case hex digits, so 0x1A2B becomes "00001A2B"; 16 bytes hold that
    // and the NUL.
    snprintf(serialText, sizeof serialText, "%08X", unsigned(serialNumber));
    aErr err = cvusb_open_corvane_device(r->driver, serialText);
    if (err != aErrNone) {
        // When the open fails, the driver and the record are both freed, and *procs and *ref are
        // left untouched.
        cvusb_destroy(&r->driver);
        delete r;
        return err;
    }
    *procs = &kUsbProcs;
    *ref = r;
    return aErrNone;
}
