// Properties of the devices 3 and 12. Until they are built every selector is unknown to them.

#include "ObjectProperties.h"

namespace murmel {

bool Murmel_HasDeviceProperty(ObjectID, pid_t, const PropertyAddress&) { return false; }

Status Murmel_IsDevicePropertySettable(ObjectID, pid_t, const PropertyAddress&, Bool8*) {
    return audiodrv::kStatusUnknownProperty;
}

Status Murmel_GetDevicePropertyDataSize(ObjectID, pid_t, const PropertyAddress&, std::uint32_t, const void*,
                                      std::uint32_t*) {
    return audiodrv::kStatusUnknownProperty;
}

Status Murmel_GetDevicePropertyData(ObjectID, pid_t, const PropertyAddress&, std::uint32_t, const void*, std::uint32_t,
                                  std::uint32_t*, void*) {
    return audiodrv::kStatusUnknownProperty;
}

Status Murmel_SetDevicePropertyData(ObjectID, pid_t, const PropertyAddress&, std::uint32_t, const void*, std::uint32_t,
                                  const void*) {
    return audiodrv::kStatusUnknownProperty;
}

}  // namespace murmel
