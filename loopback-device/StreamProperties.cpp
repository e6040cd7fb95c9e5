// Properties of the streams 4 and 7. Until they are built every selector is unknown to them.

#include "ObjectProperties.h"

namespace murmel {

bool Murmel_HasStreamProperty(ObjectID, pid_t, const PropertyAddress&) { return false; }

Status Murmel_IsStreamPropertySettable(ObjectID, pid_t, const PropertyAddress&, Bool8*) {
    return audiodrv::kStatusUnknownProperty;
}

Status Murmel_GetStreamPropertyDataSize(ObjectID, pid_t, const PropertyAddress&, std::uint32_t, const void*,
                                      std::uint32_t*) {
    return audiodrv::kStatusUnknownProperty;
}

Status Murmel_GetStreamPropertyData(ObjectID, pid_t, const PropertyAddress&, std::uint32_t, const void*, std::uint32_t,
                                  std::uint32_t*, void*) {
    return audiodrv::kStatusUnknownProperty;
}

Status Murmel_SetStreamPropertyData(ObjectID, pid_t, const PropertyAddress&, std::uint32_t, const void*, std::uint32_t,
                                  const void*) {
    return audiodrv::kStatusUnknownProperty;
}

}  // namespace murmel
