// The property handlers behind the driver's five property operations, one family per kind of object, and the
// helpers they share to answer in the driver's rules.
//
// The driver operations check the driver reference, the pointers the operation needs and the object id (1 to 12)
// before they call a handler, so handlers see a known object of their kind and non-null pointers (the qualifier and
// the data buffer excepted: a zero size may come with a null pointer). A selector the object does not have is
// 'who?' everywhere but in Has, which answers false; so is a write of a property that is not settable.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstring>

#include "PlugInState.h"

namespace murmel {

using audiodrv::Bool8;
using audiodrv::PropertyAddress;

#define MURMEL_PROPERTY_HANDLERS(Kind)                                                                                \
    bool Murmel_Has##Kind##Property(ObjectID object, pid_t client, const PropertyAddress& address);                   \
    Status Murmel_Is##Kind##PropertySettable(ObjectID object, pid_t client, const PropertyAddress& address,           \
                                             Bool8* outIsSettable);                                                   \
    Status Murmel_Get##Kind##PropertyDataSize(ObjectID object, pid_t client, const PropertyAddress& address,          \
                                              std::uint32_t qualifierSize, const void* qualifier,                     \
                                              std::uint32_t* outDataSize);                                            \
    Status Murmel_Get##Kind##PropertyData(ObjectID object, pid_t client, const PropertyAddress& address,              \
                                          std::uint32_t qualifierSize, const void* qualifier, std::uint32_t dataSize, \
                                          std::uint32_t* outDataSize, void* outData);                                 \
    Status Murmel_Set##Kind##PropertyData(ObjectID object, pid_t client, const PropertyAddress& address,              \
                                          std::uint32_t qualifierSize, const void* qualifier, std::uint32_t dataSize, \
                                          const void* data);

// PlugIn: object 1; Box: 2 (ObjectModel.cpp). Device: 3 and 12; Stream: 4 and 7; Control: 5, 6, 8, 9, 10, 11
// (DeviceProperties.cpp, StreamProperties.cpp, ControlProperties.cpp).
MURMEL_PROPERTY_HANDLERS(PlugIn)
MURMEL_PROPERTY_HANDLERS(Box)
MURMEL_PROPERTY_HANDLERS(Device)
MURMEL_PROPERTY_HANDLERS(Stream)
MURMEL_PROPERTY_HANDLERS(Control)
#undef MURMEL_PROPERTY_HANDLERS

// ---- Answer helpers --------------------------------------------------------------------------------------------
// A single value: '!siz' when the buffer is smaller than the value.
template <typename T>
Status answer_value(const T& value, std::uint32_t dataSize, std::uint32_t* outDataSize, void* outData) {
    if (dataSize < sizeof(T)) return audiodrv::kStatusBadPropertySize;
    std::memcpy(outData, &value, sizeof(T));
    *outDataSize = sizeof(T);
    return audiodrv::kStatusOK;
}

// A list: as many whole items as fit, possibly none, never an error.
template <typename T>
Status answer_list(const T* items, std::uint32_t count, std::uint32_t dataSize, std::uint32_t* outDataSize,
                   void* outData) {
    std::uint32_t n = dataSize / sizeof(T);
    if (n > count) n = count;
    if (n > 0) std::memcpy(outData, items, n * sizeof(T));
    *outDataSize = n * std::uint32_t(sizeof(T));
    return audiodrv::kStatusOK;
}

// An object reference handed to the caller, who releases it: the reference passed in is the caller's to take, and is
// released here when the buffer cannot hold it.
inline Status answer_object(pl::ObjRef owned, std::uint32_t dataSize, std::uint32_t* outDataSize, void* outData) {
    Status status = answer_value(owned, dataSize, outDataSize, outData);
    if (status != audiodrv::kStatusOK) pl::release(owned);
    return status;
}

// A write must have exactly the value's size.
template <typename T> Status read_written_value(std::uint32_t dataSize, const void* data, T* out) {
    if (dataSize != sizeof(T)) return audiodrv::kStatusBadPropertySize;
    std::memcpy(out, data, sizeof(T));
    return audiodrv::kStatusOK;
}

// The object reference a qualifier holds: exactly one reference, else '!siz' (also for a null qualifier).
inline Status read_qualifier_ref(std::uint32_t qualifierSize, const void* qualifier, pl::ObjRef* out) {
    if (qualifier == nullptr || qualifierSize != sizeof(pl::ObjRef)) return audiodrv::kStatusBadPropertySize;
    std::memcpy(out, qualifier, sizeof(pl::ObjRef));
    return audiodrv::kStatusOK;
}

}  // namespace murmel
