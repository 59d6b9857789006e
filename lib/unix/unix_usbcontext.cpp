// aUsbContext - the one libusb context every USB user of the process shares
#include "aUsbContext.h"

#include <libusb.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace {

// Statically initialised, so the first user on any thread finds it ready.
std::mutex contextLock;
libusb_context* context = nullptr;

// The event thread and its holders; guarded by eventsLock, taken before contextLock.
std::mutex eventsLock;
std::thread events;
libusb_context* eventsContext = nullptr; // the context the thread handles
int eventHolders = 0;
std::atomic<bool> eventsEnd{false};

// An interrupt or a completion ends each round; the time-out only bounds a lost one.
void handleEvents(libusb_context* ctx) {
    while (!eventsEnd) {
        timeval tv = {60, 0};
        libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
    }
}

// With eventsLock held.
void endEventThread() {
    if (!events.joinable()) return;
    eventsEnd = true;
    libusb_interrupt_event_handler(eventsContext);
    events.join();
    eventsContext = nullptr;
}

} // namespace

libusb_context* Corvane_libusb_context() {
    std::lock_guard<std::mutex> lock(contextLock);
    if (!context && libusb_init(&context) != LIBUSB_SUCCESS) context = nullptr;
    return context;
}

libusb_context* Corvane_libusb_init() {
    return Corvane_libusb_context();
}

bool Corvane_libusb_hold_events() {
    std::lock_guard<std::mutex> lock(eventsLock);
    libusb_context* ctx = Corvane_libusb_context();
    if (!ctx) return false;
    if (eventHolders == 0) {
        eventsEnd = false;
        try {
            events = std::thread(handleEvents, ctx);
            eventsContext = ctx;
        } catch (...) {
            return false;
        }
    }
    eventHolders++;
    return true;
}

void Corvane_libusb_release_events() {
    std::lock_guard<std::mutex> lock(eventsLock);
    if (eventHolders == 0 || --eventHolders > 0) return;
    endEventThread();
}

void Corvane_libusb_exit() {
    std::lock_guard<std::mutex> holders(eventsLock);
    // Every device is closed by now; a holder that forgot must not keep a thread in a
    // context that is going.
    endEventThread();
    eventHolders = 0;
    std::lock_guard<std::mutex> lock(contextLock);
    if (context) libusb_exit(context);
    context = nullptr;
}
