// Properties of the controls 5, 6, 8, 9, 10 and 11. Until they are built every selector is unknown to them.

#include "ObjectProperties.h"

namespace murmel {

bool Murmel_HasControlProperty(ObjectID, pid_t, const PropertyAddress&) { return false; }

Status Murmel_IsControlPropertySettable(ObjectID, pid_t, const PropertyAddress&, Bool8*) {
    return audiodrv::kStatusUnknownProperty;
}

Status Murmel_GetControlPropertyDataSize(ObjectID, pid_t, const PropertyAddress&, std::uint32_t, const void*,
                                      std::uint32_t*) {
    return audiodrv::kStatusUnknownProperty;
}

Status Murmel_GetControlPropertyData(ObjectID, pid_t, const PropertyAddress&, std::uint32_t, const void*, std::uint32_t,
                                  std::uint32_t*, void*) {
    return audiodrv::kStatusUnknownProperty;
}

Status Murmel_SetControlPropertyData(ObjectID, pid_t, const PropertyAddress&, std::uint32_t, const void*, std::uint32_t,
                                  const void*) {
    return audiodrv::kStatusUnknownProperty;
}

}  // namespace murmel
