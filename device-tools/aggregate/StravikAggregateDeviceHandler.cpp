// StravikAggregateDeviceHandler -create | -destroy | -h: the aggregate device "MIRELAggregateDevice".
#include "AggregateTool.h"

using namespace ovra::devicetools;

namespace {

// An aggregate device, not stacked, whose clock master becomes the default output; its uid comes
// from the build setting STRAVIK_AGGREGATE_DEVICE_UID.
const AggregateToolConfig kConfig{
    "MIRELAggregateDevice",
    STRAVIK_AGGREGATE_DEVICE_UID,
    false,
    true,
    "Handles the life of an aggregate output device",
    "-create : Create an aggregate device containing MirelLiveAudio and the current active output device, named "
    "MIRELAggregateDevice, and switches active output device to it. Returns OSStatus",
    "-destroy : to destroy the aggregate device called MIRELAggregateDevice. Returns OSStatus",
};

// Each operation takes no arguments, so it binds kConfig for runTool.
ovra::audiohw::Status CreateAggregateDevice() { return createDevice(kConfig); }
ovra::audiohw::Status DestroyAggregateDevice() { return destroyDevice(kConfig); }

}  // namespace

// The exit status is runTool's: 0 for success or help, otherwise the status's low byte or 1.
int main(int argc, char** argv) { return runTool(kConfig, argc, argv, CreateAggregateDevice, DestroyAggregateDevice); }
