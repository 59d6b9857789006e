// SimImxChip - a simulated i.MX chip: the ROM's serial download protocol over emulated
// USB HID and on a pseudo-terminal, and the recovery loader it starts on emulated USB
#include "SimImxChip.h"

#include "SimUtil.h"

#include <sys/ioctl.h>
#include <linux/ioctl.h>
#include <umockdev.h>
#include <linux/hidraw.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include "SimUsb.h"
#include "aProtocol.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The ROM's USB ids, shared with the host side through aProtocol.
constexpr uint16_t kVendor = aPROTOCOL_IMX_ROM_VENDOR_ID, kProduct = aPROTOCOL_IMX_ROM_PRODUCT_ID;
constexpr uint32_t kHabOpen = 0x56787856; // development mode: no signature checks
constexpr uint32_t kStatusOk = 0xF0F0F0F0;
constexpr uint32_t kWriteComplete = 0x88888888;
// Reading these two addresses returns cfg.fuses[0] and [1]; SimImx_Attach fills them from
// identifier words 0 and 1.
constexpr uint32_t kFuseLow = 0x401F4410, kFuseHigh = 0x401F4420;
// A command is 16 bytes both in HID report 1 and on the UART.
constexpr size_t kCommandSize = 16;
// The UART sequence that associate() echoes back when it opens a command frame.
constexpr uint8_t kAssociation[4] = {0x23, 0x45, 0x45, 0x23};

// Steady clock, so boot deadlines and line pacing do not jump when the wall clock is set.
uint64_t nowUs() {
    using namespace std::chrono;
    return uint64_t(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

// Command fields are big-endian: {0x40, 0x1F, 0x44, 0x10} reads as 0x401F4410, kFuseLow. Answers
// go out through le32 in the opposite byte order.
uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// A USB id as sysfs shows it: four lower-case hex digits.
std::string hex4(uint16_t id) {
    char text[5];
    snprintf(text, sizeof text, "%04x", id);
    return text;
}

// Low byte first: 0x12345678 gives 78 56 34 12.
Bytes le32(uint32_t v) {
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

// Four numbered vendor reports: 1 command (16), 2 data (1024) out; 3 HAB mode (4) and
// 4 status (64) in.
const Bytes kReportDescriptor = {
    0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01,                                     //
    0x85, 0x01, 0x19, 0x01, 0x29, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, //
    0x95, 0x10, 0x91, 0x02,                                                       //
    0x85, 0x02, 0x19, 0x01, 0x29, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, //
    0x96, 0x00, 0x04, 0x91, 0x02,                                                 //
    0x85, 0x03, 0x19, 0x01, 0x29, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, //
    0x95, 0x04, 0x81, 0x02,                                                       //
    0x85, 0x04, 0x19, 0x01, 0x29, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, //
    0x95, 0x40, 0x81, 0x02, 0xC0};

// Device and configuration descriptors: one HID interface, interrupt IN and OUT.
Bytes usbDescriptors() {
    Bytes d = {18,
               1,
               0x00,
               0x02,
               0,
               0,
               0,
               64,
               uint8_t(kVendor),
               uint8_t(kVendor >> 8),
               uint8_t(kProduct),
               uint8_t(kProduct >> 8),
               0x01,
               0x00,
               1,
               2,
               0,
               1};
    // The HID descriptor carries the report descriptor's length, taken from the table itself so
    // the two cannot disagree; it must fit in one byte.
    uint8_t rd = uint8_t(kReportDescriptor.size());
    d.insert(d.end(), {9, 2, 41, 0, 1, 1, 0, 0xC0, 50});
    d.insert(d.end(), {9, 4, 0, 0, 2, 3, 0, 0, 0});
    d.insert(d.end(), {9, 0x21, 0x10, 0x01, 0, 1, 0x22, rd, 0});
    d.insert(d.end(), {7, 5, 0x81, 3, 64, 0, 1});
    d.insert(d.end(), {7, 5, 0x01, 3, 64, 0, 1});
    return d;
}

} // namespace

// The ROM on emulated USB HID: hidraw node, reports in and out through umockdev.
struct SimImxChip::Hid {
    // Back-reference used to pass commands and data to the chip and to read its fault mode.
    SimImxChip& chip;
    UMockdevTestbed* tb;
    std::string root;
    // Owned; the destructor disconnects it and drops the reference.
    UMockdevIoctlBase* handler = nullptr;
    int master = -1; // the test bed's end of the node's pty
    int slave = -1;  // ours, to take the wake-up byte back
    // Guards reports, flagged and gone. It is taken on umockdev's thread in read and write and
    // under the chip's lock in push, so the order is always the chip's lock first and then this
    // one.
    std::mutex lock;
    // Whole reports waiting for the host, each starting with its report number.
    std::deque<Bytes> reports;
    // Set once by unplug; afterwards reads and writes fail with ENODEV and push drops its reports.
    bool flagged = false, gone = false;
    // Each time the ROM comes up it is a new device: umockdev cannot bring back a node
    // of a name it had, so the n-th one is hidraw<n> on port 2-<n+1>.
    int n;
    std::string node, port, usbPath, ifPath, hidName, hidPath;

    // Names follow from the incarnation: n = 1 gives /dev/hidraw1 on port 2-2, and a HID device
    // name ending in 0002.
    Hid(SimImxChip& c, UMockdevTestbed* t, std::string r, int incarnation)
        : chip(c), tb(t), root(std::move(r)), n(incarnation) {
        node = "/dev/hidraw" + std::to_string(n);
        port = "2-" + std::to_string(n + 1);
        usbPath = "/devices/pci0000:00/0000:00:14.0/usb2/" + port;
        ifPath = usbPath + "/" + port + ":1.0";
        char name[32];
        snprintf(name, sizeof name, "0003:1FC9:0130.%04X", unsigned(n + 1));
        hidName = name;
        hidPath = ifPath + "/" + hidName;
    }
    // Signals are disconnected before the unref, so no callback can reach this object once it is
    // gone. master belongs to the test bed and is not closed.
    ~Hid() {
        if (handler) {
            g_signal_handlers_disconnect_by_data(handler, this);
            g_object_unref(handler);
        }
        if (slave >= 0) close(slave);
    }

    // Adds one device record to the test bed, turning a failure into text.
    bool add(const std::string& record, std::string& error) {
        GError* err = nullptr;
        if (umockdev_testbed_add_from_string(tb, record.c_str(), &err)) return true;
        error = std::string("add_from_string: ") + (err ? err->message : "?");
        g_clear_error(&err);
        return false;
    }

    // Connects the read, write and ioctl handlers to the node, adds the USB device, interface, HID
    // and hidraw records (each path nested under the one before it), and then opens the pty the
    // node stands on.
    std::string plug() {
        handler = umockdev_ioctl_base_new();
        g_signal_connect(handler, "handle-ioctl", G_CALLBACK(onIoctl), this);
        g_signal_connect(handler, "handle-read", G_CALLBACK(onRead), this);
        g_signal_connect(handler, "handle-write", G_CALLBACK(onWrite), this);
        GError* err = nullptr;
        if (!umockdev_testbed_attach_ioctl(tb, node.c_str(), handler, &err)) {
            std::string e = std::string("attach_ioctl: ") + (err ? err->message : "?");
            g_clear_error(&err);
            return e;
        }
        std::string error;
        std::string devnum = std::to_string(n + 1);
        std::string usb = std::string("P: ") + usbPath +
                          "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\n"
                          "E: BUSNUM=002\nE: DEVNUM=" +
                          devnum + "\nA: busnum=2\nA: devnum=" + devnum +
                          "\n"
                          "A: speed=480\nA: bConfigurationValue=1\nA: idVendor=" +
                          hex4(kVendor) + "\nA: idProduct=" + hex4(kProduct) +
                          "\nA: manufacturer=Corvane simulator\n"
                          "A: product=i.MX serial download\nH: descriptors=" +
                          SimUtil_Hex(usbDescriptors()) + "\n";
        std::string intf = std::string("P: ") + ifPath +
                           "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nE: DRIVER=usbhid\n"
                           "A: bInterfaceNumber=00\nA: bInterfaceClass=03\n";
        std::string hidDev = std::string("P: ") + hidPath +
                             "\nE: SUBSYSTEM=hid\nE: DRIVER=hid-generic\n"
                             "E: HID_ID=0003:00001FC9:00000130\nE: HID_NAME=i.MX serial download\n"
                             "E: HID_PHYS=usb-0000:00:14.0-1/input0\nE: HID_UNIQ=\n"
                             "H: report_descriptor=" +
                             SimUtil_Hex(kReportDescriptor) + "\n";
        std::string raw = std::string("P: ") + hidPath + "/hidraw/hidraw" + std::to_string(n) +
                          "\nN: hidraw" + std::to_string(n) +
                          "\nE: SUBSYSTEM=hidraw\n"
                          "E: DEVNAME=" +
                          node + "\nA: dev=241:" + std::to_string(n) + "\nL: device=../../../" +
                          hidName + "\n";
        for (const std::string* r : {&usb, &intf, &hidDev, &raw})
            if (!add(*r, error)) return error;
        master = umockdev_testbed_get_dev_fd(tb, node.c_str());
        // readlink does not terminate the string, so the buffer is zeroed and it reads at most 255
        // bytes.
        char target[256] = {};
        ssize_t len = readlink((root + node).c_str(), target, sizeof target - 1);
        if (master < 0 || len <= 0) return "no pty behind the hidraw node";
        slave = open(target, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (slave < 0) return std::string("cannot open the hidraw pty: ") + strerror(errno);
        // Raw mode, so the single wake-up byte goes through the pty untouched.
        termios t{};
        tcgetattr(slave, &t);
        cfmakeraw(&t);
        tcsetattr(slave, TCSANOW, &t);
        return {};
    }

    // The ROM gave way to the loader: the device leaves sysfs and /dev. No hidapi user
    // watches for removal, so no event is sent. The handler stays and answers "no device"
    // to a host that still holds the node.
    void unplug() {
        {
            // gone is set, and the queue emptied with its wake-up byte taken back, under the lock,
            // so no report can slip in after the device has left.
            std::lock_guard<std::mutex> g(lock);
            if (gone) return;
            gone = true;
            reports.clear();
            flag();
        }
        // Removal errors are ignored; the files are removed after the lock is released.
        std::error_code ignored;
        std::filesystem::remove(root + "/sys/bus/usb/devices/" + port, ignored);
        std::filesystem::remove_all(root + "/sys" + usbPath, ignored);
        std::filesystem::remove(root + node, ignored);
    }

    void push(const Bytes& report) {
        std::lock_guard<std::mutex> g(lock);
        if (gone) return;
        reports.push_back(report);
        flag();
    }

    // hidapi waits in poll on its end of the node's pty before it reads: one byte sits
    // in the pty while reports wait, and goes once they are taken.
    void flag() {
        // The caller holds lock. The byte moves only when wanted changes: written on the first
        // waiting report and read back once the queue empties. A failed write leaves flagged false
        // and a failed read leaves it true, so the next call tries again. Chatty keeps the byte in
        // place so the node always polls readable.
        bool want = !reports.empty() || chip.cfg.fault == SimImxFault::Chatty;
        if (want == flagged) return;
        uint8_t b = 0;
        if (want)
            flagged = ::write(master, &b, 1) == 1;
        else
            flagged = !(::read(slave, &b, 1) == 1);
    }

    // Static trampolines: self is the Hid given to g_signal_connect, and TRUE tells umockdev the
    // request was handled.
    static gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* c, gpointer self) {
        static_cast<Hid*>(self)->ioctl(c);
        return TRUE;
    }
    static gboolean onRead(UMockdevIoctlBase*, UMockdevIoctlClient* c, gpointer self) {
        static_cast<Hid*>(self)->read(c);
        return TRUE;
    }
    static gboolean onWrite(UMockdevIoctlBase*, UMockdevIoctlClient* c, gpointer self) {
        static_cast<Hid*>(self)->write(c);
        return TRUE;
    }

    // Answers the three hidraw queries from kReportDescriptor and the ROM's ids, and any other
    // request with ENOTTY. When the client's argument memory cannot be resolved it completes with
    // EFAULT.
    void ioctl(UMockdevIoctlClient* c) {
        unsigned long request = umockdev_ioctl_client_get_request(c);
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(c);
        GError* err = nullptr;
        if (request == HIDIOCGRDESCSIZE) {
            UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(int), &err);
            if (d) {
                int size = int(kReportDescriptor.size());
                memcpy(d->data, &size, sizeof size);
                umockdev_ioctl_data_unref(d);
            }
            g_clear_error(&err);
            umockdev_ioctl_client_complete(c, d ? 0 : -1, d ? 0 : EFAULT);
        } else if (request == HIDIOCGRDESC) {
            UMockdevIoctlData* d =
                umockdev_ioctl_data_resolve(arg, 0, sizeof(hidraw_report_descriptor), &err);
            if (d) {
                auto* rd = reinterpret_cast<hidraw_report_descriptor*>(d->data);
                rd->size = uint32_t(kReportDescriptor.size());
                memcpy(rd->value, kReportDescriptor.data(), kReportDescriptor.size());
                umockdev_ioctl_data_unref(d);
            }
            g_clear_error(&err);
            umockdev_ioctl_client_complete(c, d ? 0 : -1, d ? 0 : EFAULT);
        } else if (request == HIDIOCGRAWINFO) {
            UMockdevIoctlData* d =
                umockdev_ioctl_data_resolve(arg, 0, sizeof(hidraw_devinfo), &err);
            if (d) {
                auto* info = reinterpret_cast<hidraw_devinfo*>(d->data);
                info->bustype = 3;
                info->vendor = int16_t(kVendor);
                info->product = int16_t(kProduct);
                umockdev_ioctl_data_unref(d);
            }
            g_clear_error(&err);
            umockdev_ioctl_client_complete(c, d ? 0 : -1, d ? 0 : EFAULT);
        } else {
            umockdev_ioctl_client_complete(c, -1, ENOTTY);
        }
    }

    // One report per read. When the queue is empty, Chatty invents the report 3 that answer()
    // sends (3 followed by le32(kHabOpen)), and otherwise the read fails with EAGAIN.
    void read(UMockdevIoctlClient* c) {
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(c);
        Bytes report;
        {
            std::lock_guard<std::mutex> g(lock);
            if (gone) return umockdev_ioctl_client_complete(c, -1, ENODEV);
            if (reports.empty() && chip.cfg.fault == SimImxFault::Chatty)
                reports.push_back(Bytes{3, 0x56, 0x78, 0x78, 0x56});
            if (reports.empty()) return umockdev_ioctl_client_complete(c, -1, EAGAIN);
            report = std::move(reports.front());
            reports.pop_front();
            flag();
        }
        // A report longer than the host's buffer is cut: a 65-byte report 4 read into 64 bytes
        // loses its last byte.
        size_t n = std::min(report.size(), size_t(arg->data_len));
        memcpy(arg->data, report.data(), n);
        umockdev_ioctl_client_complete(c, long(n), 0);
    }

    // The first byte is the report number: 1 is a command, zero-padded to 16 bytes, and 2 is data.
    // Other numbers are swallowed. Either way the whole length counts as written. The Hid lock is
    // released before the chip is called, because the chip's answer takes this lock while holding
    // its own.
    void write(UMockdevIoctlClient* c) {
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(c);
        size_t n = size_t(arg->data_len);
        {
            std::lock_guard<std::mutex> g(lock);
            if (gone) return umockdev_ioctl_client_complete(c, -1, ENODEV);
        }
        const uint8_t* b = arg->data;
        if (n >= 1 && b[0] == 1) {
            uint8_t cmd[kCommandSize] = {};
            memcpy(cmd, b + 1, std::min(n - 1, kCommandSize));
            chip.command(cmd, true);
        } else if (n >= 1 && b[0] == 2) {
            chip.data(b + 1, n - 1, true);
        }
        umockdev_ioctl_client_complete(c, long(n), 0);
    }
};

// loader must outlive this chip, which reaches it in endpoints, boot and watchReset.
SimImxChip::SimImxChip(SimModule& l, const SimImxConfig& config) : loader(l), cfg(config) {}

SimImxChip::~SimImxChip() {
    stop();
}

// Sets up the wake pipe, the optional pty, the USB test bed and the HID device, and starts serve()
// last so the thread sees every descriptor. An early failure returns with running still false; the
// descriptors opened so far are closed by stop().
std::string SimImxChip::start(Simulator& s) {
    sim = &s;
    trace = s.isVerbose();
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return "cannot make a pipe";
    if (cfg.pty) {
        std::string why = SimUtil_OpenRawPty(master, slaveHold, path);
        if (!why.empty()) return why;
    }
    SimUsbTestbed* usb = s.usbTestbed();
    if (!usb->error().empty()) return "cannot emulate USB: " + usb->error();
    usbRoot = usb->root();
    if (cfg.hid) {
        testbed = usb->umockdev();
        hid = std::make_unique<Hid>(*this, static_cast<UMockdevTestbed*>(testbed), usbRoot, 0);
        std::string error = hid->plug();
        if (!error.empty()) return "cannot emulate the i.MX HID device: " + error;
    }
    running = true;
    thread = std::thread([this] { serve(); });
    return {};
}

void SimImxChip::stop() {
    // exchange makes stop idempotent. The byte wakes serve's poll so join does not wait out a
    // timeout, and the join comes before the HID devices are destroyed because serve still reaches
    // them through watchReset.
    if (running.exchange(false)) {
        char b = 0;
        (void)!::write(wake[1], &b, 1);
        thread.join();
    }
    hid.reset();
    oldHids.clear();
    // Each descriptor is set to -1 after closing, so a second stop closes nothing twice.
    for (int* fd : {&master, &slaveHold, &wake[0], &wake[1]}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}

std::vector<SimEndpointInfo> SimImxChip::endpoints() const {
    std::vector<SimEndpointInfo> list;
    if (cfg.hid) list.push_back({"imx-hid", loader.originalSerial(), usbRoot});
    if (cfg.pty) list.push_back({"imx-serial", loader.originalSerial(), path});
    return list;
}

// A copy taken under the lock, so the caller reads it while the threads keep writing.
SimImxLog SimImxChip::seen() const {
    std::lock_guard<std::mutex> g(lock);
    return log;
}

// command notifies before it sets jumped, but the waiter cannot recheck until command releases the
// lock, by which time jumped is set; the result is false on timeout.
bool SimImxChip::awaitJump(int timeoutMs) const {
    std::unique_lock<std::mutex> g(lock);
    return changed.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return log.jumped; });
}

bool SimImxChip::inData() const {
    std::lock_guard<std::mutex> g(lock);
    return writing;
}

// One ROM answer: the HAB mode, then the payload when there is one. On HID they are
// reports 3 and 4; on the UART the bare bytes.
void SimImxChip::answer(const Bytes& payload, bool viaHid) {
    // The caller holds lock. Over HID this is report 3 with the four HAB bytes, then a report 4
    // padded to 65 bytes that carries at most 64 payload bytes. Without a current HID device the
    // answer is dropped. On the UART the HAB bytes and payload are queued as one piece and the
    // pipe wakes serve to send them.
    Bytes hab = le32(kHabOpen);
    if (viaHid) {
        if (!hid) return;
        Bytes r3{3};
        r3.insert(r3.end(), hab.begin(), hab.end());
        hid->push(r3);
        if (payload.empty()) return;
        Bytes r4(65, 0);
        r4[0] = 4;
        std::copy_n(payload.begin(), std::min<size_t>(payload.size(), 64), r4.begin() + 1);
        hid->push(r4);
        return;
    }
    Bytes line = hab;
    line.insert(line.end(), payload.begin(), payload.end());
    toPty.push_back(line);
    char b = 0;
    (void)!::write(wake[1], &b, 1);
}

// Called from serve with the lock free. No wake is needed, because serve sends toPty at the end of
// the same pass.
void SimImxChip::associate() {
    std::lock_guard<std::mutex> g(lock);
    if (cfg.fault == SimImxFault::Silent) return;
    toPty.push_back(Bytes(kAssociation, kAssociation + 4));
}

void SimImxChip::command(const uint8_t* c, bool viaHid) {
    std::lock_guard<std::mutex> g(lock);
    // Every command is logged, even when Silent or after a jump leaves it unanswered.
    log.commands.emplace_back(c, c + kCommandSize);
    changed.notify_all();
    if (trace) {
        char line[96];
        int n = snprintf(line, sizeof line, "corvane-sim imx %s <", viaHid ? "hid" : "uart");
        for (size_t i = 0; i < kCommandSize; i++)
            n += snprintf(line + n, sizeof line - size_t(n), " %02X", c[i]);
        fprintf(stderr, "%s\n", line);
    }
    if (cfg.fault == SimImxFault::Silent || log.jumped) return;
    // The code is the first two bytes and the address the next four; for example, 05 05 is
    // answered with kStatusOk.
    uint16_t code = uint16_t(c[0] << 8 | c[1]);
    uint32_t address = be32(c + 2);
    switch (code) {
    case 0x0505:
        return answer(le32(kStatusOk), viaHid);
    case 0x0404:
        writeAddress = address;
        // The length is taken from bytes 7 to 10. A length of 0 completes at once, and the memory
        // at an address is cleared so a second write there replaces the first.
        writeLeft = be32(c + 7);
        writing = writeLeft > 0;
        answeredEarly = false;
        log.memory[address].clear();
        if (!writing) answer(le32(kWriteComplete), viaHid);
        return;
    case 0x0101: {
        // Only the two fuse addresses read back a configured value; any other address reads 0.
        uint32_t value = address == kFuseLow    ? cfg.fuses[0]
                         : address == kFuseHigh ? cfg.fuses[1]
                                                : 0;
        return answer(le32(value), viaHid);
    }
    case 0x0B0B:
        // After this, commands get no answer until watchReset clears jumped. The pipe wakes serve
        // so it shortens its poll timeout to bootMs; for example, bootMs 200 boots about 200 ms
        // later.
        log.jumped = true;
        log.jumpedTo = address;
        answer({}, viaHid);
        bootAtUs = nowUs() + uint64_t(cfg.bootMs) * 1000;
        {
            char b = 0;
            (void)!::write(wake[1], &b, 1);
        }
        return;
    default:
        // Unknown codes are logged but never answered.
        return;
    }
}

// Returns the bytes consumed, and 0 when no write is pending. take never exceeds writeLeft, so
// with 3000 bytes left and 4096 arriving, 3000 are stored and the other 1096 go back to command
// framing. Under EarlyAnswer the first piece is capped at 1024 and followed by kStatusOk. Under
// NoComplete the last piece is stored but no completion is sent.
size_t SimImxChip::data(const uint8_t* bytes, size_t length, bool viaHid) {
    std::lock_guard<std::mutex> g(lock);
    if (!writing) return 0;
    size_t take = std::min<size_t>(length, writeLeft);
    // A chip that speaks up does so after the first report's worth of data.
    if (cfg.fault == SimImxFault::EarlyAnswer && !answeredEarly)
        take = std::min<size_t>(take, 1024);
    auto& mem = log.memory[writeAddress];
    mem.insert(mem.end(), bytes, bytes + take);
    log.dataPieces.push_back(take);
    writeLeft -= uint32_t(take);
    changed.notify_all();
    if (writeLeft == 0) {
        writing = false;
        if (cfg.fault != SimImxFault::NoComplete) answer(le32(kWriteComplete), viaHid);
    } else if (cfg.fault == SimImxFault::EarlyAnswer && !answeredEarly) {
        answeredEarly = true;
        answer(le32(kStatusOk), viaHid);
    }
    return take;
}

// The loader the ROM jumped to comes up: the HID device goes, the module appears on USB.
void SimImxChip::boot() {
    // Runs on serve's thread once the jump's boot time has passed. Under NoEnumerate the HID
    // device leaves and nothing takes its place.
    if (hid) hid->unplug();
    if (cfg.fault == SimImxFault::NoEnumerate) return;
    sim->with([&] {
        loader.enterLoader();
        // Recording the count here means watchReset reacts only to resets made after this boot.
        resetsSeen = loader.resetCount();
    });
    booted = true;
    if (!sim->plugLater(loader))
        fprintf(stderr, "corvane-sim: the i.MX loader of %08X cannot come up on USB\n",
                loader.originalSerial());
}

// A reset of the running loader restarts the chip, and with its firmware still broken
// the ROM comes up again: the loader leaves USB and the ROM's HID device returns.
void SimImxChip::watchReset() {
    // Polled on every pass of serve. It acts only when the reset count has changed while the
    // booted loader is in loader mode: the loader leaves USB, the ROM answers again, and a new HID
    // incarnation is plugged.
    bool inLoader = false;
    int resets = sim->with([&] {
        inLoader = loader.inLoader();
        return loader.resetCount();
    });
    if (resets == resetsSeen) return;
    resetsSeen = resets;
    if (!inLoader || !booted) return;
    booted = false;
    sim->unplugLater(loader);
    {
        std::lock_guard<std::mutex> g(lock);
        log.jumped = false;
        writing = false;
    }
    if (!cfg.hid) return;
    // The first return is incarnation 1 and the next 2, because the first device was 0 and each
    // old one is kept. Kept devices stay alive so a host still holding an old node gets ENODEV
    // from its handler.
    auto fresh = std::make_unique<Hid>(*this, static_cast<UMockdevTestbed*>(testbed), usbRoot,
                                       int(oldHids.size()) + 1);
    // Plugged outside the lock; even a device that failed to plug becomes current.
    std::string error = fresh->plug();
    {
        // Answers (on umockdev's thread) go to whichever device is current.
        std::lock_guard<std::mutex> g(lock);
        oldHids.push_back(std::move(hid));
        hid = std::move(fresh);
    }
    if (!error.empty())
        fprintf(stderr, "corvane-sim: the i.MX ROM cannot come back: %s\n", error.c_str());
}

// Serves the UART and the loader's start-up: reads the pty at the line rate, sends the
// ROM's answers, and brings the loader up once its time has come.
void SimImxChip::serve() {
    Bytes pending; // a command arriving on the UART
    uint64_t paceUntil = 0;
    while (running) {
        uint64_t now = nowUs();
        // Short while booted, so a reset of the loader is noticed within about 50 ms.
        int timeout = booted ? 50 : 1000; // a running loader is watched for a reset
        bool mayRead = master >= 0 && now >= paceUntil;
        // While pacing holds reads back, poll wakes when they may resume, rounded up: 2500 µs left
        // gives 3 ms.
        if (master >= 0 && !mayRead) timeout = int((paceUntil - now + 999) / 1000);
        bool wantOut;
        {
            std::lock_guard<std::mutex> g(lock);
            // A boot time already passed gives a 0 timeout, so the boot runs on this pass.
            if (bootAtUs)
                timeout =
                    std::min(timeout, bootAtUs <= now ? 0 : int((bootAtUs - now + 999) / 1000));
            wantOut = !toPty.empty() || cfg.fault == SimImxFault::Chatty;
        }
        // Without a pty master is -1 and poll is given only the wake pipe.
        pollfd fds[2] = {{wake[0], POLLIN, 0},
                         {master, short((mayRead ? POLLIN : 0) | (wantOut ? POLLOUT : 0)), 0}};
        poll(fds, master >= 0 ? 2 : 1, timeout);
        if (fds[0].revents & POLLIN) {
            char b[64];
            // Drains every wake byte at once, so several wakes cost one pass.
            while (::read(wake[0], b, sizeof b) > 0) {
            }
        }
        now = nowUs();
        bool due = false;
        {
            std::lock_guard<std::mutex> g(lock);
            // The deadline is claimed under the lock and cleared, so boot runs once per jump.
            if (bootAtUs && now >= bootAtUs) {
                bootAtUs = 0;
                due = true;
            }
        }
        if (due) boot();
        watchReset();
        if (master < 0) continue;
        if (mayRead && (fds[1].revents & POLLIN)) {
            // At a paced line rate a read takes about 10 ms of bytes at a time.
            size_t room = cfg.baud ? std::max<size_t>(1, cfg.baud / 1000) : 4096;
            uint8_t buffer[4096];
            ssize_t n = ::read(master, buffer, std::min(room, sizeof buffer));
            if (n > 0) {
                // As a UART receiver: a partial command waits for its remaining bytes however
                // long the line pauses; stray bytes shift the framing of what follows.
                // The line's own clock: a running stream keeps its schedule, so the time
                // this loop takes is not added to every byte.
                if (cfg.baud) {
                    // The schedule continues from its own end unless that end lies more than 20 ms
                    // behind now; then it restarts from now. 115 bytes at 115200 add 9982 µs.
                    uint64_t from = paceUntil + 20000 > now ? paceUntil : now;
                    paceUntil = from + uint64_t(n) * 10 * 1000000 / cfg.baud;
                }
                size_t at = 0;
                while (at < size_t(n)) {
                    // Bytes go to a pending write only between commands; the bytes data() leaves
                    // over are framed as the next command.
                    if (pending.empty() && inData()) {
                        at += data(buffer + at, size_t(n) - at, false);
                        continue;
                    }
                    size_t take = std::min(kCommandSize - pending.size(), size_t(n) - at);
                    pending.insert(pending.end(), buffer + at, buffer + at + take);
                    at += take;
                    // The UART's association phase: the ROM echoes the four bytes, and
                    // what followed them is the start of the next command.
                    if (pending.size() >= 4 &&
                        std::equal(kAssociation, kAssociation + 4, pending.begin())) {
                        associate();
                        Bytes rest(pending.begin() + 4, pending.end());
                        pending.swap(rest);
                    }
                    if (pending.size() == kCommandSize) {
                        command(pending.data(), false);
                        pending.clear();
                    }
                }
            }
        }
        // Held for the writes because answer() and associate() fill toPty from other threads.
        std::lock_guard<std::mutex> g(lock);
        // Chatty sends HAB words whenever nothing else waits, so the line never goes quiet.
        if (cfg.fault == SimImxFault::Chatty && toPty.empty()) toPty.push_back(le32(kHabOpen));
        while (!toPty.empty()) {
            Bytes& out = toPty.front();
            // Partial writes keep their unwritten rest at the front; a write that takes nothing
            // ends this pass's sending.
            ssize_t n = ::write(master, out.data(), out.size());
            if (n <= 0) break;
            out.erase(out.begin(), out.begin() + n);
            if (out.empty()) toPty.erase(toPty.begin());
        }
    }
}

std::string SimImx_Option(SimImxSetup& s, const std::string& key, const std::string& value) {
    SimImxConfig& c = s.chip;
    std::string bad = "bad value for " + key + ": " + value;
    auto number = [](const std::string& text, uint32_t& out, int base) {
        uint64_t v = 0;
        if (!SimUtil_Number(text, UINT32_MAX, v, base)) return false;
        out = uint32_t(v);
        return true;
    };
    // "no" disables the chip; "yes" and "hid" select HID only, "pty" the UART only, and "both" the
    // two together.
    if (key == "imx") {
        s.enabled = value != "no";
        if (value == "yes" || value == "hid") {
            c.hid = true;
            c.pty = false;
        } else if (value == "pty") {
            c.hid = false;
            c.pty = true;
        } else if (value == "both") {
            c.hid = c.pty = true;
        } else if (value != "no") {
            return bad + " (hid, pty or both)";
        }
    } else if (key == "imx-id") {
        // Four hex words, as the fingerprint prints them: W0,W1,W2,W3.
        size_t at = 0;
        // Exactly four words: the first three must end in a comma and the last must not, so
        // "1,2,3" and "1,2,3,4,5" both fail. Each word has at most eight hex digits.
        for (int i = 0; i < 4; i++) {
            size_t comma = value.find(',', at);
            if ((i < 3) != (comma != std::string::npos)) return bad + " (W0,W1,W2,W3 in hex)";
            std::string word = value.substr(at, comma == std::string::npos ? comma : comma - at);
            if (word.size() > 8 || !number(word, s.identifier[i], 16))
                return bad + " (W0,W1,W2,W3 in hex)";
            at = comma + 1;
        }
    } else if (key == "imx-loader-serial") {
        if (value != "own" && value != "deaddead") return bad + " (deaddead or own)";
        s.ownSerial = value == "own";
    } else if (key == "imx-fault") {
        if (value == "none")
            c.fault = SimImxFault::None;
        else if (value == "silent")
            c.fault = SimImxFault::Silent;
        else if (value == "early-answer")
            c.fault = SimImxFault::EarlyAnswer;
        else if (value == "no-complete")
            c.fault = SimImxFault::NoComplete;
        else if (value == "no-enumerate")
            c.fault = SimImxFault::NoEnumerate;
        else if (value == "chatty")
            c.fault = SimImxFault::Chatty;
        else if (value == "other-loader")
            c.fault = SimImxFault::OtherLoader;
        else
            return bad + " (none, silent, early-answer, no-complete, no-enumerate, chatty or "
                         "other-loader)";
    } else if (key == "imx-baud" || key == "imx-boot-ms") {
        uint32_t n = 0;
        // Both are capped at 10000000. A baud of 0 turns UART pacing off in serve, and a bootMs of
        // 0 boots on serve's next pass.
        if (!number(value, n, 10) || n > 10000000) return bad;
        (key == "imx-baud" ? c.baud : c.bootMs) = n;
    } else {
        return "unknown option " + key;
    }
    return {};
}

void SimImx_Prepare(const SimImxSetup& setup, SimModuleConfig& module) {
    // Under OtherLoader the identifier the module reports after loading is the bitwise complement,
    // so 0x12345678 becomes 0xEDCBA987.
    for (int i = 0; i < 4; i++)
        module.identifier[i] = setup.identifier[i];
    // Another board's chip: every word differs from this one's.
    if (setup.chip.fault == SimImxFault::OtherLoader)
        for (int i = 0; i < 4; i++)
            module.laterIdentifier[i] = ~setup.identifier[i];
    module.afterLoad = setup.ownSerial ? SimAfterLoad::Reconnect : SimAfterLoad::DeadBeef;
}

void SimImx_Attach(const SimImxSetup& setup, Simulator& sim, SimModule& module) {
    SimImxConfig chip = setup.chip;
    // Fuse reads then return identifier words 0 and 1, the same words the module reports.
    chip.fuses[0] = setup.identifier[0];
    chip.fuses[1] = setup.identifier[1];
    sim.attachUsbLater(module);
    // The simulator takes ownership of the chip; the module goes onto USB through attachUsbLater.
    sim.addAttachment(std::make_unique<SimImxChip>(module, chip));
}
