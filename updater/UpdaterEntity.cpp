// UpdaterEntity - the upgrade command of one module: loader and firmware transfer steps
#include "UpdaterEntity.h"

#include <algorithm>
#include <vector>

#include "Link.h"
#include "Log.h"
#include "Module.h"
#include "aByteOrder.h"
#include "aTime.h"
#include "SystemClass.h"
#include "aUEI.h"

using Pelmora::Corvane::Link;
using Pelmora::Corvane::Module;
using Pelmora::Corvane::SystemClass;
using Pelmora::Corvane::uei;

namespace {

constexpr uint32_t kAddressBytes = 4; // every loader and firmware block opens with its address
constexpr size_t kReplyBuffer = 32;   // a packet's data and then some

// Adds the bytes into a 32-bit total that wraps on overflow; checkSum compares it with the total
// the module reports. For example, the bytes 0x01 and 0xFF sum to 0x00000100.
uint32_t ByteSum(const uint8_t* data, uint32_t length) {
    uint32_t sum = 0;
    for (uint32_t i = 0; i < length; i++)
        sum += data[i];
    return sum;
}

// Tries to connect up to attempts times, pausing between tries; the last answer. which
// names the kind of attempt in the log (empty, or with a leading space).
template <typename Connect>
aErr ConnectAttempts(int attempts, uint32_t delayMs, const char* which, Connect connect) {
    // Answered as is when attempts is 0 or less, since connect is then never called.
    aErr err = aErrNotFound;
    for (int attempt = 1; attempt <= attempts; attempt++) {
        Log::log(DEBUG_Network, "NETWORK: Attempting to reconnect%s. Attempt: %d of %d\n", which,
                 attempt, attempts);
        err = connect();
        if (err == aErrNone) {
            Log::log(DEBUG_Network, "NETWORK: Reconnected to device\n");
            return aErrNone;
        }
        Log::log(DEBUG_Network, "NETWORK: Couldn't reconnect to device delaying: %d ms\n",
                 int(delayMs));
        // Sleeps after every failed try, the last one included, so a run that fails entirely costs
        // attempts × delayMs.
        aTime_MSSleep(delayMs);
    }
    return err;
}

} // namespace

// Clears uei_data on every init, so CheckUEIDataSupport must run again after each init before byte
// runs are used. routed only changes how LoaderReboot waits.
void UpdaterEntity::init(Module* target, uint8_t index, bool validate_sums, bool routed) {
    module = target;
    validate = validate_sums;
    through_router = routed;
    uei_data = false;
    EntityClass::init(target, cmdUPGRADE, index);
}

aErr UpdaterEntity::send(uint8_t option, const uint8_t* extra, uint8_t length) {
    // The packet holds the option byte and at most 27 extra bytes. A longer extra is cut to 27
    // without an error, so length + 1 always fits the packet.
    uint8_t data[28] = {option};
    length = std::min<uint8_t>(length, sizeof data - 1);
    if (length) std::copy(extra, extra + length, data + 1);
    return sendPacket(cmdUPGRADE, uint8_t(length + 1), data);
}

aErr UpdaterEntity::receive(uint8_t option, uint8_t* data, uint8_t& length) {
    // The reply must open with cmdUPGRADE and the option, so its payload starts at index 2. length
    // goes in as the size of that match, and callers read it afterwards as the reply's length.
    const uint8_t match[2] = {cmdUPGRADE, option};
    length = sizeof match;
    return receivePacket(match, &length, data);
}

aErr UpdaterEntity::sendAnnounced(uint8_t option, const char* what, const char* name) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: %s {cmdUPGRADE, val_UPGRADE_%s}\n", what, name);
    aErr err = send(option, nullptr, 0);
    if (err != aErrNone)
        Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_%s (%d)\n", name, int(err));
    return err;
}

// Sends INIT and expects the two match bytes plus a big-endian 32-bit load base at reply[2..5].
// The base is only logged.
aErr UpdaterEntity::LoaderInit() {
    aErr err = sendAnnounced(val_UPGRADE_INIT, "Loader Initialization", "INIT");
    if (err != aErrNone) return err;
    uint8_t reply[kReplyBuffer];
    uint8_t length = 0;
    err = receive(val_UPGRADE_INIT, reply, length);
    if (err != aErrNone) return err;
    // Six bytes are the least that carry the whole base. A shorter answer counts as a malformed
    // packet.
    if (length <= 5) return aErrPacket;
    uint32_t base = aByteOrder_GetBE32(reply + 2);
    Log::log(DEBUG_Network_FIRM, "NETWORK: load base = %d [%08X]\n", int(base), base);
    return aErrNone;
}

// An update cut off after LOAD leaves the module in its loader, which does not answer INIT.
// Silence alone does not tell it from an application that fails INIT, so the module must
// also answer WRITE, which only a loader knows. A WRITE of no bytes writes nothing: with
// no chunk received the loader refuses it, and a refusal is as good an answer as any.
aErr UpdaterEntity::LoaderProbe() {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader probe {cmdUPGRADE, val_UPGRADE_WRITE, 0}\n");
    const uint8_t request[2] = {0, 0};
    aErr err = send(val_UPGRADE_WRITE, request, sizeof request);
    if (err != aErrNone) return err;
    uint8_t reply[kReplyBuffer];
    uint8_t length = 0;
    // Any failed receive or short reply becomes aErrNotFound. The status byte is logged but not
    // checked, because any status proves a loader answered.
    if (receive(val_UPGRADE_STATUS, reply, length) != aErrNone || length < 3) return aErrNotFound;
    Log::log(DEBUG_Network_FIRM, "NETWORK: the module runs its loader [status %02X]\n", reply[2]);
    return aErrNone;
}

// Sends the block's flags and its four address bytes. The loader must answer status 0, and its
// reply may carry a big-endian 16-bit chunk size at reply[3..4]. The chunk_size passed in is only
// logged, then overwritten.
aErr UpdaterEntity::TransferPrepare(const uint8_t* block_data, uint32_t block_length, uint8_t flags,
                                    uint16_t& chunk_size) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: TransferPrepare(..., %d, %02X, %d)\n", int(block_length),
             flags, int(chunk_size));
    // A block too short to hold its address is refused before anything is sent.
    if (!block_data || block_length < kAddressBytes) return aErrSize;
    const uint8_t* a = block_data;
    Log::log(DEBUG_Network_FIRM,
             "NETWORK: TransferPrepare {cmdUPGRADE, val_UPGRADE_PREPARE, %02X, [%02X %02X %02X "
             "%02X]} \n",
             flags, a[0], a[1], a[2], a[3]);
    Log::log(DEBUG_Network_FIRM, "NETWORK: Address: %d\n", int(aByteOrder_GetBE32(a)));
    const uint8_t request[5] = {flags, a[0], a[1], a[2], a[3]};
    aErr err = send(val_UPGRADE_PREPARE, request, sizeof request);
    if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_PREPARE (%d)\n", int(err));
        return err;
    }
    uint8_t reply[kReplyBuffer];
    uint8_t length = 0;
    err = receive(val_UPGRADE_STATUS, reply, length);
    if (err != aErrNone) return err;
    if (length < 3 || reply[2] != 0) {
        Log::log(DEBUG_Network_FIRM,
                 "NETWORK: Invalid or error reply when initializing loader for firmware.\n");
        return aErrInvalidOption;
    }
    // A reply without the size asks for nothing usable; the transfer refuses size 0.
    chunk_size = length >= 5 ? aByteOrder_GetBE16(reply + 3) : 0;
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated firmware init [%d block size]\n",
             int(chunk_size));
    return aErrNone;
}

// Asks the loader for its running sum and accepts only status 0 with a sum equal to ours.
aErr UpdaterEntity::checkSum(uint32_t sum, uint32_t block_count) {
    Log::log(DEBUG_Network_FIRM,
             "\nNETWORK: Block Transfer Validation {cmdUPGRADE, val_UPGRADE_SUM}\n");
    send(val_UPGRADE_SUM, nullptr, 0); // a lost request shows as a missing reply
    uint8_t reply[kReplyBuffer];
    uint8_t length = 0;
    if (receive(val_UPGRADE_STATUS, reply, length) != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "\nNETWORK(STATUS): No reply when initializing upgrade.\n");
        return aErrPacket;
    }
    // A missing status byte reads as 0xFF, which is never 0.
    uint8_t status = length >= 3 ? reply[2] : 0xFF;
    // A reply without the sum compares against ~sum, which always differs. For example, our sum
    // 0x00001234 is set against 0xFFFFEDCB, so the check fails.
    uint32_t theirs = length >= 7 ? aByteOrder_GetBE32(reply + 3) : ~sum;
    if (status == 0 && theirs == sum) {
        Log::log(DEBUG_Network_FIRM,
                 "\nNETWORK: Validate transfer [%02X] [%08X == %08X][%d blocks].\n", status, sum,
                 theirs, int(block_count));
        return aErrNone;
    }
    Log::log(0, "\nNETWORK: Unable to validate transfer [%02X] [%08X != %08X].\n", status, sum,
             theirs);
    return aErrInvalidOption;
}

// Sends one run of bytes. It goes either as a single UEI byte value, or packet by packet, each
// packet echoed with the count the module took. The sum covers only accepted packets and is
// checked at the end when validate is set. block_count is not reset here, so it grows across calls
// by the same caller.
aErr UpdaterEntity::_block_transfer(const uint8_t* data, uint32_t length, uint32_t& block_count) {
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer\n");
    uint32_t remaining = length, sum = 0;
    aErr err = aErrNone;
    if (uei_data) {
        err = _block_transfer_uei_helper(data, length, block_count, sum);
        if (err != aErrNone) return err;
        // The UEI path sends the whole run at once, so the packet loop below is skipped.
        remaining = 0;
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d bytes \n", int(length));
    }
    int resends = 0;
    while (remaining > 0 && err == aErrNone) {
        // Each packet carries the smaller of what is left and kDataPayload. Its bytes start where
        // the accepted ones end.
        uint8_t n = uint8_t(std::min<uint32_t>(remaining, kDataPayload));
        const uint8_t* next = data + (length - remaining);
        Log::log(DEBUG_Network_FIRM,
                 "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA, %d} \n", int(n));
        err = send(val_UPGRADE_DATA, next, n);
        if (err != aErrNone) {
            Log::log(DEBUG_Network_FIRM, "\nNETWORK: Error sending UPGRADE_DATA (%d)\n", int(err));
            return err;
        }
        uint8_t reply[kReplyBuffer];
        uint8_t replyLength = 0;
        if (receive(val_UPGRADE_DATA, reply, replyLength) != aErrNone) {
            Log::log(DEBUG_Network_FIRM, "\nNETWORK(DATA): No reply when initializing upgrade.\n");
            err = aErrPacket;
            break;
        }
        // The module echoes how many bytes it took in reply[2]. A reply too short to carry that
        // counts as 0 taken.
        uint8_t accepted = replyLength >= 3 ? reply[2] : 0;
        if (accepted != n) {
            Log::log(DEBUG_Network_FIRM,
                     "\nNETWORK: Invalid upgrade transfer response [%d != %d].\n", int(accepted),
                     int(n));
            // A module that keeps miscounting would otherwise be fed the same bytes forever.
            if (++resends > kMaxDataResends) {
                Log::log(0, "\nNETWORK: Upgrade transfer count still wrong after %d resends.\n",
                         kMaxDataResends);
                err = aErrPacket;
            }
            // remaining is untouched, so the same bytes go again. Once err is set, the loop
            // condition ends the run.
            continue;
        }
        // The resend count is for consecutive misses only; one good packet resets it.
        resends = 0;
        sum += ByteSum(next, n);
        remaining -= n;
        block_count++;
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n",
                 int(n), int(remaining), int(length));
    }
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: transferred %d of %d bytes\n", int(length - remaining),
             int(length));
    // The sum is checked only after every byte went through and only when validate is on. A failed
    // send returns its own error without a check.
    if (err == aErrNone && validate) return checkSum(sum, block_count);
    return err;
}

aErr UpdaterEntity::_block_transfer_uei_helper(const uint8_t* data, uint32_t length,
                                               uint32_t& block_count, uint32_t& sum) {
    Log::log(DEBUG_Network_FIRM,
             "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA_UEI, %d} \n", int(length));
    uei value;
    value.type = Pelmora::Corvane::ueiTypeBytes;
    value.v.bytes = const_cast<uint8_t*>(data); // only read when sending
    value.length = length;
    aErr err = setUEI(val_UPGRADE_DATA_UEI, &value);
    if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: Error sending UPGRADE_DATA_UEI (%d)\n", int(err));
        return err;
    }
    sum += ByteSum(data, length);
    // A whole run sent as one UEI value counts as one block. This overwrites whatever the caller
    // had counted.
    block_count = 1;
    return aErrNone;
}

// Skips the four address bytes, which only TransferPrepare sends, and sends the rest as one run.
// Its block count is dropped.
aErr UpdaterEntity::LoaderTransfer(const uint8_t* block_data, uint32_t block_length) {
    if (!block_data || block_length < kAddressBytes) return aErrSize;
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Transfer (addr=%08X, len=%d)\n",
             aByteOrder_GetBE32(block_data), int(block_length - kAddressBytes));
    uint32_t count = 0;
    return _block_transfer(block_data + kAddressBytes, block_length - kAddressBytes, count);
}

// Sends LOAD and waits for its echo. When none comes, the module may have restarted into its
// loader, so it reconnects with 500 ms pauses and waits once more. Every failure after the first
// wait becomes aErrTimeout, which startLoader treats as success.
aErr UpdaterEntity::LoaderStart() {
    aErr err = sendAnnounced(val_UPGRADE_LOAD, "Loader Start", "LOAD");
    if (err != aErrNone) return err;
    uint8_t reply[kReplyBuffer];
    uint8_t length = 0;
    if (receive(val_UPGRADE_LOAD, reply, length) == aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated start\n");
        return aErrNone;
    }
    err = _reconnect(500);
    if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Invalid or reply when starting loader. [%d, %s]\n",
                 int(err), aError_GetErrorText(err));
        return aErrTimeout;
    }
    err = receive(val_UPGRADE_LOAD, reply, length);
    if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM,
                 "NETWORK: Invalid or reply when starting loader (Reconnect). [%d, %s]\n", int(err),
                 aError_GetErrorText(err));
        return aErrTimeout;
    }
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated start (Reconnect)\n");
    return aErrNone;
}

// First tries the module's own reconnect up to kReconnectAttempts times. If that fails, tries a
// USB connection to kDefaultSerial, disconnecting before each try. A module that does not exist
// answers aErrResource.
aErr UpdaterEntity::_reconnect(uint32_t delay_ms) {
    if (!module) return aErrResource;
    module->disconnect();
    // The empty which string leaves the log line without a suffix; the fallback passes one with
    // its leading space.
    aErr err =
        ConnectAttempts(kReconnectAttempts, delay_ms, "", [this] { return module->reconnect(); });
    if (err == aErrNone) return err;
    return ConnectAttempts(kReconnectAttempts, delay_ms, " DEFAULT sn", [this] {
        module->disconnect();
        return module->connect(USB, kDefaultSerial);
    });
}

// Sets uei_data only when the module advertises setting val_UPGRADE_DATA_UEI. A failed check
// leaves the flag as it was, cleared by init.
aErr UpdaterEntity::CheckUEIDataSupport() {
    if (!module) return aErrResource;
    aErr err = module->hasUEI(cmdUPGRADE, val_UPGRADE_DATA_UEI, 0, aUEI_OPTION_SET);
    Log::log(DEBUG_Network_FIRM, "NETWORK: CheckUEIDataSupport: Error: %d\n", int(err));
    if (err == aErrNone) uei_data = true;
    return err;
}

aErr UpdaterEntity::CheckPooledPacketsSupport() {
    if (!module) return aErrResource;
    SystemClass system;
    system.init(module, 0);
    uint32_t features = 0;
    aErr err = system.getProtocolFeatures(&features);
    Log::log(DEBUG_Network_FIRM, "NETWORK: Protocol Version: %d Error: %d\n", int(features),
             int(err));
    if (err != aErrNone) return err;
    // A module without pooled packets is not an error; nothing changes and the transfer goes on as
    // before.
    if (!(features & aPROTOCOL_FEATURE_POOLED)) return aErrNone;
    Link* link = module->getLink();
    // Pooled packets are switched on for the module's link itself. A module without a link answers
    // aErrConnection.
    return link ? link->enablePooledPackets(true) : aErrConnection;
}

// Splits the block after its address into chunks of chunk_size bytes. Each chunk is sent through
// _block_transfer and then committed with FirmwareWrite(n). The progress fraction counts the
// address bytes in both parts. For example, a block_length of 1028 with chunk size 512 shows (1028
// − 512) / 1028 ≈ 0.50 after the first chunk and 1.0 after the second.
aErr UpdaterEntity::FirmwareTransfer(const uint8_t* block_data, uint32_t block_length,
                                     uint16_t chunk_size, UpdaterDisplayInterface& display) {
    if (!block_data || block_length < kAddressBytes) return aErrSize;
    Log::log(DEBUG_Network_FIRM, "NETWORK: Firmware Transfer (addr=%08X, len=%d)\n",
             aByteOrder_GetBE32(block_data), int(block_length - kAddressBytes));
    uint32_t remaining = block_length - kAddressBytes, count = 0;
    const uint8_t* next = block_data + kAddressBytes;
    aErr err = aErrNone;
    display.display_progress(true);
    // A block holding only its address has nothing to send and passes even with chunk size 0.
    if (remaining > 0 && chunk_size == 0) {
        // Chunks of no bytes would never finish the block.
        Log::log(0, "NETWORK: Loader asked for firmware chunks of 0 bytes\n");
        err = aErrRange;
    }
    while (remaining > 0 && err == aErrNone) {
        uint32_t n = std::min<uint32_t>(remaining, chunk_size);
        err = _block_transfer(next, n, count);
        if (err == aErrNone) {
            next += n;
            remaining -= n;
            count++;
            display.update_progress(double(block_length - remaining) / block_length, nullptr);
            Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n",
                     int(n), int(remaining), int(block_length));
        }
        // A chunk is written only after it arrived whole, and the loop stops at the first failure.
        if (err == aErrNone) err = FirmwareWrite(n);
    }
    // The progress bar is hidden again on every path, success or failure.
    display.display_progress(false);
    Log::log(DEBUG_Network_FIRM, "NETWORK: transferred %d of %d bytes\n",
             int(block_length - remaining), int(block_length));
    if (err != aErrNone) Log::log(0, "NETWORK: Failed to transfer firmware\n");
    return err;
}

// Tells the loader to commit the last length bytes it received. length goes as a big-endian 16-bit
// count; chunk_size is 16 bits, so every chunk fits.
aErr UpdaterEntity::FirmwareWrite(uint32_t length) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Firmware Write {cmdUPGRADE, val_UPGRADE_WRITE, %d}\n\n",
             int(length));
    const uint8_t request[2] = {uint8_t(length >> 8), uint8_t(length)};
    aErr err = send(val_UPGRADE_WRITE, request, sizeof request);
    if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_WRITE (%d, %s)\n", int(err),
                 aError_GetErrorText(err));
        return err;
    }
    uint8_t reply[kReplyBuffer];
    uint8_t replyLength = 0;
    err = receive(val_UPGRADE_STATUS, reply, replyLength);
    // A missing status reads as 0xFF. A send that succeeded but got no good reply answers
    // aErrInvalidOption, like a refusal.
    uint8_t status = replyLength >= 3 ? reply[2] : 0xFF;
    if (err != aErrNone || status != 0) {
        Log::log(DEBUG_Network_FIRM,
                 "NETWORK: invalid or error reply when loader writing firmware.\n\n");
        return aErrInvalidOption;
    }
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated write\n\n");
    return aErrNone;
}

// Sends REBOOT, then waits up to kRebootPolls × kRebootPollMs for the link to drop. It answers
// only whether the request was sent, not whether the module went.
aErr UpdaterEntity::LoaderReboot(UpdaterDisplayInterface& display) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: LoaderReboot {cmdUPGRADE, val_UPGRADE_REBOOT}\n");
    aErr result = send(val_UPGRADE_REBOOT, nullptr, 0);
    if (result != aErrNone) Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending Loader REBOOT\n");
    // Bounded: a link that never notices the module went must not hold the update.
    for (int pass = 0; module && module->isConnected() && pass < kRebootPolls; pass++) {
        aTime_MSSleep(kRebootPollMs);
        display.update_spinner(true, "Verifying Update");
        Log::log(DEBUG_Network_FIRM, "Waiting for link to drop.\n");
        Log::log(DEBUG_Network_FIRM, "Rebooting Device\n");
        if (through_router) break; // the router's link stays up
    }
    display.update_spinner(false, "Verifying Update");
    return result;
}

// ---- Stages -----------------------------------------------------------------------------

namespace {

using enum UpdaterDisplayInterface::Level;
// How many times one firmware block is prepared and sent before the update gives up on it.
constexpr int kFirmwareTries = 5;

} // namespace

namespace {

// One loader block prepared and sent; number counts from 1 for the messages.
aErr sendLoaderBlock(UpdaterDisplayInterface& display, UpdaterEntity& entity,
                     const BirdBlock& block, uint32_t number) {
    // Loader blocks go packet by packet, so the chunk size the loader asks for is not needed.
    uint16_t unused = 0;
    aErr err = entity.TransferPrepare(block.data, block.length, block.flags, unused);
    // A PREPARE timeout is let through and the block is sent anyway. Every other refusal stops the
    // loader here.
    if (err != aErrNone && err != aErrTimeout) {
        Log::log(DEBUG_Updater, "Error Preparing transfer [%d, %s].\n", int(err),
                 aError_GetErrorText(err));
        display.message(Error, "Loader block %d was refused [%d, %s]", int(number), int(err),
                        aError_GetErrorText(err));
        return err;
    }
    err = entity.LoaderTransfer(block.data, block.length);
    if (err != aErrNone) {
        // A loader that did not arrive whole must never be started.
        Log::log(DEBUG_Updater, "Error loader transfer [%d, %s].\n", int(err),
                 aError_GetErrorText(err));
        display.message(Error, "Loader block %d failed to transfer [%d, %s]", int(number), int(err),
                        aError_GetErrorText(err));
    }
    return err;
}

// The loader's blocks in order, up to the first that fails.
aErr sendLoaderBlocks(UpdaterDisplayInterface& display, UpdaterEntity& entity,
                      BirdFile& bird_file) {
    display.message(Info, "Transferring loader to device");
    std::vector<BirdBlock> blocks = bird_file.FindBlocks(BLOCK_LOADER);
    display.display_progress(true);
    aErr err = aErrNone;
    uint32_t number = 1, total = 0;
    for (const BirdBlock& block : blocks) {
        display.message(Info, "Transferring loader block %d of %d, %d bytes", int(number),
                        int(blocks.size()), int(block.length));
        err = sendLoaderBlock(display, entity, block, number);
        if (err != aErrNone) break;
        total += block.length;
        number++;
    }
    // number − 1 counts the blocks that went whole, because number only moves after a success.
    display.message(Info, "Transferred %d blocks, %d total bytes", int(number - 1), int(total));
    display.display_progress(false);
    return err;
}

// A LoaderStart timeout counts as success; any other error is reported and answered.
aErr startLoader(UpdaterDisplayInterface& display, UpdaterEntity& entity) {
    display.message(Info, "Starting Load on Device");
    aErr err = entity.LoaderStart();
    if (err == aErrTimeout) {
        Log::log(DEBUG_Updater,
                 "Timeout on LoaderStart. Usually indicates this is an iMX Load ignore err.\n");
        err = aErrNone;
    } else if (err != aErrNone) {
        display.message(Error, "Error starting loader [%d, %s]", int(err),
                        aError_GetErrorText(err));
    }
    return err;
}

} // namespace

// Starts an update: INIT, then every loader block, then LOAD. The check sums are validated and the
// transfer is not routed. in_loader is set only to true, when the module already runs its loader;
// the caller supplies the false.
aErr _transfer_loader(UpdaterDisplayInterface& display, Module& module, BirdFile& bird_file,
                      bool* in_loader) {
    UpdaterEntity entity;
    entity.init(&module, 0, true, false);
    aErr err = entity.LoaderInit();
    // Only silence is worth a probe: an application that answered INIT, however badly, is
    // no loader.
    if (err == aErrTimeout && entity.LoaderProbe() == aErrNone) {
        display.message(Info, "The module is running its loader already: going on with the "
                              "firmware");
        if (in_loader) *in_loader = true;
        return aErrNone;
    }
    if (err != aErrNone) {
        Log::log(DEBUG_Updater, "Error starting loader [%d, %s].\n", int(err),
                 aError_GetErrorText(err));
        display.message(Error, "Error initializing the update [%d, %s]", int(err),
                        aError_GetErrorText(err));
        return err;
    }
    err = sendLoaderBlocks(display, entity, bird_file);
    if (err != aErrNone) return err;
    return startLoader(display, entity);
}

// Sends every firmware block in order, each with up to kFirmwareTries tries, then reboots the
// module into the new firmware. Byte runs are used only when asked for and the module supports
// them. Pooled packets are tried only in that case, and their result is ignored.
aErr _transfer_firmware(UpdaterDisplayInterface& display, Module& module, BirdFile& bird_file,
                        bool through_router, bool use_uei_bytes) {
    UpdaterEntity entity;
    entity.init(&module, 0, true, through_router);
    if (use_uei_bytes && entity.CheckUEIDataSupport() == aErrNone)
        entity.CheckPooledPacketsSupport();
    Log::log(DEBUG_Updater, "Transferring firmware to device %s\n", bird_file.path.c_str());
    std::vector<BirdBlock> blocks = bird_file.FindBlocks(BLOCK_FIRMWARE);
    aErr err = aErrNone;
    uint32_t number = 1, total = 0;
    for (const BirdBlock& block : blocks) {
        // err keeps the last try's result, so a block whose five tries all failed leaves the loop
        // with its last error.
        for (int attempt = 0; attempt < kFirmwareTries; attempt++) {
            if (attempt == 0)
                display.message(Info, "Transferring firmware block %u of %u, %d bytes", number,
                                unsigned(blocks.size()), int(block.length));
            else
                display.message(Info, "Transferring firmware block %u of %u, %d bytes  Retry %d",
                                number, unsigned(blocks.size()), int(block.length), attempt);
            // Cleared on every try, so a failed PREPARE never leaves a chunk size from an earlier
            // one.
            uint16_t chunk = 0;
            err = entity.TransferPrepare(block.data, block.length, block.flags, chunk);
            if (err != aErrNone) {
                // A refused PREPARE is tried again like a failed transfer.
                Log::log(DEBUG_Updater, "Error firmware transfer init: [%d, %s].\n", int(err),
                         aError_GetErrorText(err));
                continue;
            }
            // A refused byte run is refused packet by packet: the refusals still queued
            // from a failed try would answer this try's runs. The module answered PREPARE
            // after all of them, so they are here now.
            if (entity.usesUEIData())
                entity.drainUEI(val_UPGRADE_DATA_UEI | aUEI_OPTION_SET | aUEI_OPTION_GET);
            err = entity.FirmwareTransfer(block.data, block.length, chunk, display);
            if (err == aErrNone) break;
            Log::log(DEBUG_Updater, "Error firmware transfer [%d, %s].\n", int(err),
                     aError_GetErrorText(err));
        }
        if (err != aErrNone) {
            Log::log(DEBUG_Updater, "Error firmware transfer block failed.\n");
            display.message(Error, "Firmware block %u failed to transfer [%d, %s]", number,
                            int(err), aError_GetErrorText(err));
            break;
        }
        total += block.length;
        number++;
    }
    // The reboot happens only after every block went through. The update answers whether the
    // REBOOT request was sent.
    display.message(Info, "Transferred %d blocks, %d total bytes", int(number - 1), int(total));
    if (err != aErrNone) return err;
    return entity.LoaderReboot(display);
}
