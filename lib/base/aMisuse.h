// aMisuse - our own code's misuse of the device library, stopped at in debug builds
#pragma once

// A null handle, a record whose validity marker fails, or an argument that only a bug of
// ours can pass is misuse: the operation still answers its error (aErrParam), and a debug
// build also stops there, where the bug is. Device, protocol and I/O faults, and anything
// a peer's bytes can cause, are failures and never come here.
//
//     if (aMISUSE(!buffer)) return aErrParam;
//
// aMISUSE(bad) is the value of bad; without NDEBUG a true value is reported first. The
// expression is evaluated once in every build.
#ifdef NDEBUG
#define aMISUSE(bad) (static_cast<bool>(bad))
constexpr bool aMISUSE_ASSERTS = false;
#else
#define aMISUSE(bad) (static_cast<bool>(bad) && aMisuse_Report(#bad, __FILE__, __LINE__))
constexpr bool aMISUSE_ASSERTS = true;
#endif

// Reports a misuse to the installed handler (answering true so aMISUSE can yield it);
// without one it prints the place to stderr and aborts.
bool aMisuse_Report(const char* condition, const char* file, int line);

// Tests of the answer to misuse install a handler that records it instead of aborting.
// Answers the handler it replaces; null restores the abort. Safe from any thread.
typedef void (*aMisuseHandler)(const char* condition, const char* file, int line);
aMisuseHandler aMisuse_SetHandler(aMisuseHandler handler);
