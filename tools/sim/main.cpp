// corvane-sim - simulated modules over TCP/IP, serial and emulated USB for tests, demos and scripts
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "SimConfig.h"
#include "SimLpcBoot.h"
#include "SimUsb.h"
#include "Simulator.h"

namespace {

// Runs the simulated modules and LPC chips that a command line or configuration file describes. It
// then either prints the ready lines and waits for signals, or runs a command beside them and
// returns that command's status. main blocks the stop signals, SIGUSR1 and SIGCHLD before any
// thread exists, parses the arguments before "--", builds and starts the Simulator, and then
// starts the chips; any error text ends it with status 1. Signals are taken synchronously with
// sigwait or sigtimedwait rather than by handlers, each SIGUSR1 resets the chips, and the chips
// stop before the simulator does.
const char* kUsage =
    "Usage:\n"
    "  corvane-sim [--bind ADDR] [--discovery IFADDR] [--dump-dir DIR] [--verbose]\n"
    "              [--discovery-fault truncated|oversized|magic|flood|nowhere|twice]\n"
    "              [module options] [-- COMMAND [ARG...]]\n"
    "  corvane-sim --config FILE [--bind ADDR] [--discovery IFADDR] [--dump-dir DIR] [--verbose]\n"
    "              [-- COMMAND [ARG...]]\n"
    "  corvane-sim --help\n"
    "\n"
    "Module options (one module; a configuration file takes the same keys):\n"
    "  --serial HEX  --model N  --address N  --router N  --version M.m.p  --build N\n"
    "  --name TEXT  --features N  --uei-bytes yes|no  --chunk N  --heartbeat TENTHS\n"
    "  --after-load keep|reconnect|deadbeef  --restart-ms MS  --load-base N  --lack OPTION\n"
    "  --after-reboot new|old|gone  --appear-ms MS  --leave-ms MS  --in-loader\n"
    "  --tcp yes|no|[ADDR:]PORT  --pty  --usb  --usb-node  --on ROUTERSERIAL\n"
    "i.MX chip (the module is its recovery loader, on USB once the ROM started it):\n"
    "  --imx hid|pty|both  --imx-id W0,W1,W2,W3  --imx-loader-serial deaddead|own\n"
    "  --imx-baud RATE  --imx-boot-ms MS\n"
    "  --imx-fault none|silent|early-answer|no-complete|no-enumerate|chatty|other-loader\n"
    "Faults:\n"
    "  --drop-reply HEX[,COUNT]  --corrupt-sum N  --refuse-prepare N  --no-load-reply\n"
    "  --drop-after-data N  --unplug-after-data N  --busy  --reply-delay MS  --baud RATE\n"
    "  --init-reply BYTES  --data-takes-nothing  --no-write-reply  --half-run\n"
    "  (chunk 0 is allowed too)\n"
    "  --uei-replies long|command  (UEI replies a byte too long, or of the wrong class)\n"
    "  --noise BYTES  --bad-lengths  --flood N   (the link: random bytes on connecting,\n"
    "  impossible lengths before replies, N unasked packets with every reply)\n"
    "A simulated LPC chip (ISP bootloader on a pty) instead of, or beside, the module:\n"
    "  --lpc  --chip-id W0,W1,W2,W3  --chip-baud RATE  --chip-module-serial HEX\n"
    "  --chip-module-model N  --chip-part-id N  --chip-boot-version M.m  --chip-resync yes|no\n"
    "  --chip-silent  --chip-resend-at N[,COUNT]  --chip-refuse LETTERS  --chip-crp\n"
    "  --chip-silent-after BYTES  --chip-noise  --chip-erase-us US  --chip-program-us US\n"
    "  (or a [chip] section with family = lpc)\n"
    "\n"
    "Once every endpoint is open it prints one line per endpoint and a last line:\n"
    "  corvane-sim ready tcp SERIAL ADDR:PORT\n"
    "  corvane-sim ready serial SERIAL PTYPATH\n"
    "  corvane-sim ready usb SERIAL UMOCKDEV_DIR\n"
    "  corvane-sim ready usb-node SERIAL /dev/corvane.SERIAL\n"
    "  corvane-sim ready routed SERIAL ROUTERSERIAL ADDRESS\n"
    "  corvane-sim ready discovery IFADDR\n"
    "  corvane-sim ready lpc PTYPATH\n"
    "  corvane-sim ready imx-hid SERIAL UMOCKDEV_DIR\n"
    "  corvane-sim ready imx-serial SERIAL PTYPATH\n"
    "  corvane-sim ready\n"
    "SIGUSR1 resets every LPC chip (as its reset line would) and prints, once done:\n"
    "  corvane-sim reset lpc PTYPATH\n"
    "It runs until SIGINT or SIGTERM and then exits with status 0; a bad command line or\n"
    "an endpoint that cannot be opened ends it with status 1 and a message.\n"
    "With a COMMAND it prints no ready lines: it runs the command with the modules\n"
    "attached (under umockdev's preload library, UMOCKDEV_DIR set, when a module is on\n"
    "USB), passes SIGINT and SIGTERM on to it, and exits with its exit status (128 plus\n"
    "the signal when a signal ended it, 127 when it could not be started).\n"
    "An i.MX chip's pty path is then in the command's CORVANE_SIM_IMX_PTY.\n"
    "See tools/sim/README.md.\n";

// Runs the command with the emulated devices in reach, passing the stop signals on and
// resetting the chips on SIGUSR1; answers its exit status.
// SIGCHLD must be blocked in every thread (see main), or a thread that does not wait for
// it could take it.
int runCommand(char** command, const std::string& usbRoot, const std::string& imxPty,
               SimLpcBoot& chips) {
    // The set holds every signal the loop below takes; main already blocked all four, so they stay
    // pending here instead of being delivered.
    sigset_t waitFor;
    sigemptyset(&waitFor);
    sigaddset(&waitFor, SIGINT);
    sigaddset(&waitFor, SIGTERM);
    sigaddset(&waitFor, SIGUSR1);
    sigaddset(&waitFor, SIGCHLD);
    pid_t pid = fork();
    if (pid < 0) {
        fprintf(stderr, "corvane-sim: cannot start %s: %s\n", command[0], strerror(errno));
        return 127;
    }
    if (pid == 0) {
        if (!usbRoot.empty()) {
            const char* old = getenv("LD_PRELOAD");
            // kSimUsbPreload goes first, and a non-empty LD_PRELOAD already in the environment is
            // kept after a colon.
            std::string preload =
                std::string(kSimUsbPreload) + (old && *old ? std::string(":") + old : "");
            setenv("LD_PRELOAD", preload.c_str(), 1);
            setenv("UMOCKDEV_DIR", usbRoot.c_str(), 1);
            // A sanitized command would refuse a library loaded before its runtime.
            const char* asan = getenv("ASAN_OPTIONS");
            // Any existing ASAN_OPTIONS are kept, and the link-order setting is appended after
            // them.
            std::string options = std::string(asan && *asan ? std::string(asan) + ":" : "") +
                                  "verify_asan_link_order=0";
            setenv("ASAN_OPTIONS", options.c_str(), 1);
        }
        // The command finds a simulated i.MX chip's serial port here.
        if (!imxPty.empty()) setenv("CORVANE_SIM_IMX_PTY", imxPty.c_str(), 1);
        // exec keeps the signal mask and an ignored disposition, so without this the command would
        // start with the stop signals blocked and SIGPIPE ignored, as main set them.
        sigset_t none;
        sigemptyset(&none);
        pthread_sigmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        execvp(command[0], command);
        fprintf(stderr, "corvane-sim: cannot run %s: %s\n", command[0], strerror(errno));
        // _exit rather than exit, so the child runs none of the parent's atexit handlers and does
        // not flush the stdio buffers it copied.
        _exit(127);
    }
    for (;;) {
        // The end is also checked once a second, whatever became of its signal.
        const timespec second = {1, 0};
        // Answers the signal taken, or -1 after a second with none; the SIGCHLD of an ended
        // command is consumed here and only wakes the loop early.
        int sig = sigtimedwait(&waitFor, nullptr, &second);
        // The stop signal is forwarded and the loop keeps waiting, so the command decides when and
        // how it ends.
        if (sig == SIGINT || sig == SIGTERM) kill(pid, sig);
        if (sig == SIGUSR1) chips.reset();
        int status = 0;
        pid_t done = waitpid(pid, &status, WNOHANG);
        // A normal exit answers its code, and otherwise a signal ended the command: SIGTERM (15)
        // gives 143. Without WUNTRACED, waitpid reports only ended children.
        if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // A result of 0 means the command still runs; waitpid failing for any reason other than an
        // interruption gives up with 127.
        if (done < 0 && errno != EINTR) return 127;
    }
}

} // namespace

int main(int argc, char** argv) {
    // The help option is recognized only as the first argument.
    if (argc > 1 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
        fputs(kUsage, stdout);
        return 0;
    }
    // The signals are taken with sigwait, so every thread must have them blocked; so
    // must SIGCHLD, which tells of a command's end.
    sigset_t stopSignals, blocked;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    blocked = stopSignals;
    sigaddset(&blocked, SIGUSR1);
    sigaddset(&blocked, SIGCHLD);
    // This must come before Simulator::start, because a new thread inherits the mask of the thread
    // that creates it.
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    // Writes to a closed socket or pty then fail with EPIPE instead of ending the process.
    signal(SIGPIPE, SIG_IGN);

    // Everything after "--" is the command to run with the modules attached.
    int ownArgs = argc;
    for (int i = 1; i < argc; i++)
        if (std::string(argv[i]) == "--") {
            ownArgs = i;
            break;
        }
    // argv[argc] is null, so a trailing "--" leaves command pointing at that null, and that case
    // is rejected below.
    char** command = ownArgs < argc ? argv + ownArgs + 1 : nullptr;
    SimSetup setup;
    // Only the arguments before "--" are parsed, so the command's own options never reach the
    // module parser.
    std::string error = SimConfig_ParseArgs(ownArgs, argv, setup);
    if (error.empty() && command && !*command) error = "no command after --";
    Simulator sim;
    if (error.empty()) error = SimConfig_Build(setup, sim);
    if (error.empty()) error = sim.start();
    // It is constructed whatever happened before, but started only when the simulator started.
    SimLpcBoot chips(setup);
    if (error.empty()) error = chips.start();
    // On this return the simulator's destructor stops it if it had started.
    if (!error.empty()) {
        fprintf(stderr, "corvane-sim: %s\n", error.c_str());
        return 1;
    }
    if (command) {
        std::string imxPty;
        // If several imx-serial endpoints are listed, the last one wins.
        for (const auto& e : sim.endpoints())
            if (e.kind == "imx-serial") imxPty = e.where;
        int status = runCommand(command, sim.usbRoot(), imxPty, chips);
        chips.stop();
        sim.stop();
        return status;
    }
    // Discovery lines carry no serial number; the others print it as eight uppercase hex digits.
    for (const auto& e : sim.endpoints()) {
        if (e.kind == "discovery")
            printf("corvane-sim ready discovery %s\n", e.where.c_str());
        else
            printf("corvane-sim ready %s %08X %s\n", e.kind.c_str(), e.serial, e.where.c_str());
    }
    chips.printReady();
    printf("corvane-sim ready\n");
    // Flushed at once, because a script waiting for these lines may read stdout through a
    // block-buffered pipe.
    fflush(stdout);
    sigset_t taken = stopSignals;
    sigaddset(&taken, SIGUSR1);
    int signal = 0;
    // SIGUSR1 resets the chips and waits again; SIGINT, SIGTERM or a failing sigwait ends the
    // loop.
    while (sigwait(&taken, &signal) == 0 && signal == SIGUSR1)
        chips.reset();
    // Stopped in the reverse of their start order.
    chips.stop();
    sim.stop();
    return 0;
}
