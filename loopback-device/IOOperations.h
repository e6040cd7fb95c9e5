// The driver's IO operations: starting and stopping IO on a device, its zero time stamps and the IO cycle.
#pragma once

#include "PlugInState.h"

namespace murmel {

// The first start on either device allocates the shared ring and anchors the clock; later starts
// only raise the running count, and a failed allocation returns kStatusUnspecified.
Status Murmel_StartIO(audiodrv::DriverRef driver, ObjectID device, std::uint32_t client);
// Refused when nothing runs; the last stop releases the ring, so later reads give silence.
Status Murmel_StopIO(audiodrv::DriverRef driver, ObjectID device, std::uint32_t client);
// All three out-pointers are required; clock source 1 uses the adjusted ticks per frame, any other
// the host's.
Status Murmel_GetZeroTimeStamp(audiodrv::DriverRef driver, ObjectID device, std::uint32_t client, double* outSampleTime,
                               std::uint64_t* outHostTime, std::uint64_t* outSeed);
Status Murmel_WillDoIOOperation(audiodrv::DriverRef driver, ObjectID device, std::uint32_t client,
                                std::uint32_t operation, audiodrv::Bool8* outWillDo, audiodrv::Bool8* outWillDoInPlace);
Status Murmel_BeginIOOperation(audiodrv::DriverRef driver, ObjectID device, std::uint32_t client,
                               std::uint32_t operation, std::uint32_t frames, const audiodrv::IOCycleInfo* cycle);
// ReadInput goes by the input time and WriteMix by the current and output times; other operations
// return OK untouched, and a late write gives kStatusUnspecified.
Status Murmel_DoIOOperation(audiodrv::DriverRef driver, ObjectID device, ObjectID stream, std::uint32_t client,
                            std::uint32_t operation, std::uint32_t frames, const audiodrv::IOCycleInfo* cycle,
                            void* mainBuffer, void* secondaryBuffer);
Status Murmel_EndIOOperation(audiodrv::DriverRef driver, ObjectID device, std::uint32_t client, std::uint32_t operation,
                             std::uint32_t frames, const audiodrv::IOCycleInfo* cycle);

}  // namespace murmel
