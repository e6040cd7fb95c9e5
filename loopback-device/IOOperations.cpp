// The device clock and the IO cycle. Until they are built a device refuses to start IO.

#include "IOOperations.h"

namespace murmel {

namespace {
Status not_built(audiodrv::DriverRef driver, ObjectID device) {
    if (!is_our_driver(driver) || !is_device(device)) return audiodrv::kStatusBadObject;
    return audiodrv::kStatusUnsupportedOperation;
}
}  // namespace

Status Murmel_StartIO(audiodrv::DriverRef driver, ObjectID device, std::uint32_t) { return not_built(driver, device); }

Status Murmel_StopIO(audiodrv::DriverRef driver, ObjectID device, std::uint32_t) { return not_built(driver, device); }

Status Murmel_GetZeroTimeStamp(audiodrv::DriverRef driver, ObjectID device, std::uint32_t, double*, std::uint64_t*,
                               std::uint64_t*) {
    return not_built(driver, device);
}

Status Murmel_WillDoIOOperation(audiodrv::DriverRef driver, ObjectID device, std::uint32_t, std::uint32_t,
                                audiodrv::Bool8*, audiodrv::Bool8*) {
    return not_built(driver, device);
}

Status Murmel_BeginIOOperation(audiodrv::DriverRef driver, ObjectID device, std::uint32_t, std::uint32_t,
                               std::uint32_t, const audiodrv::IOCycleInfo*) {
    return not_built(driver, device);
}

Status Murmel_DoIOOperation(audiodrv::DriverRef driver, ObjectID device, ObjectID, std::uint32_t, std::uint32_t,
                            std::uint32_t, const audiodrv::IOCycleInfo*, void*, void*) {
    return not_built(driver, device);
}

Status Murmel_EndIOOperation(audiodrv::DriverRef driver, ObjectID device, std::uint32_t, std::uint32_t,
                             std::uint32_t, const audiodrv::IOCycleInfo*) {
    return not_built(driver, device);
}

}  // namespace murmel
