// StravikMultiOutputDeviceHandlerDeprecated -create | -destroy | -h: the stacked multi-output device
// "MIRELMultiOutputDevice".
#include "AggregateTool.h"

using namespace ovra::devicetools;

namespace {

// A stacked multi-output device for which no clock master is written; its uid comes from
// STRAVIK_MULTI_OUTPUT_DEVICE_UID.
const AggregateToolConfig kConfig{
    "MIRELMultiOutputDevice",
    STRAVIK_MULTI_OUTPUT_DEVICE_UID,
    true,
    false,
    "Handles the life of a multi output device",
    "-create : Create a multi output device containing MirelLiveAudio and the current active output device, named "
    "MIRELMultiOutputDevice, and switches active output device to it. Returns OSStatus",
    "-destroy : to destroy the multi output device called MIRELMultiOutputDevice. Returns OSStatus",
};

// Binds this tool's configuration into the no-argument operations that runTool expects.
ovra::audiohw::Status CreateMOD() { return createDevice(kConfig); }
ovra::audiohw::Status DestroyMOD() { return destroyDevice(kConfig); }

}  // namespace

// The exit status follows runTool and exitStatus.
int main(int argc, char** argv) { return runTool(kConfig, argc, argv, CreateMOD, DestroyMOD); }
