// HID_SDPLoader - the serial download protocol over USB HID reports (hidapi, hidraw)
#pragma once

#include "SDPLoader.h"
#include "aProtocol.h"

typedef struct hid_device_ hid_device;

class HID_SDPLoader : public SDPLoader_Interface {
  public:
    static constexpr uint16_t kVendorId = aPROTOCOL_IMX_ROM_VENDOR_ID;
    static constexpr uint16_t kProductId = aPROTOCOL_IMX_ROM_PRODUCT_ID;
    // A reply holds the HAB-mode report (id 3 and 4 bytes) and one status report (id 4
    // and 64 bytes).
    static constexpr size_t kReplySize = 70;

    HID_SDPLoader(uint16_t vendorId, uint16_t productId) : vendor(vendorId), product(productId) {}
    ~HID_SDPLoader() override;
    HID_SDPLoader(const HID_SDPLoader&) = delete;
    HID_SDPLoader& operator=(const HID_SDPLoader&) = delete;

    bool init() override;
    ssize_t writeData(const std::vector<uint8_t>& bytes) override;
    ssize_t readData(std::vector<uint8_t>& reply, uint32_t waitMs) override;
    bool getDataFromBuffer(const std::vector<uint8_t>& reply, uint32_t index,
                           uint32_t& value) override;

  private:
    hid_device* handle = nullptr;
    uint16_t vendor;
    uint16_t product;
    bool started = false; // hidapi initialised by us
};
