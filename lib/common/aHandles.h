// aHandles - owning C++ handles for the device library's heap records
#pragma once

#include <memory>

#include "aLogger.h"
#include "aMutex.h"
#include "aPacket.h"
#include "aPacketDebug.h"
#include "aStream.h"
#include "aDiscovery.h"

// Each record's Destroy takes the address of the handle and nulls it; a unique_ptr
// hands its deleter a copy, so the nulling is harmless and the record is released once.
template <typename T, auto Destroy> struct aHandleDeleter {
    void operator()(T* handle) const {
        if (handle) Destroy(&handle);
    }
};

using aPacketPtr = std::unique_ptr<aPacket, aHandleDeleter<aPacket, aPacket_Destroy>>;
using aPacketLogPtr = std::unique_ptr<aPacketLog, aHandleDeleter<aPacketLog, aPacketLog_Destroy>>;
using aStreamPtr = std::unique_ptr<aStream, aHandleDeleter<aStream, aStream_Destroy>>;
using aLinkSpecPtr = std::unique_ptr<linkSpec, aHandleDeleter<linkSpec, aLinkSpec_Destroy>>;
using aLoggerPtr = std::unique_ptr<aLogger, aHandleDeleter<aLogger, aLogger_Destroy>>;
using aMutexPtr = std::unique_ptr<aMutex, aHandleDeleter<aMutex, aMutex_Destroy>>;
