// Test controls of the project's NDI runtime double (libndi.so in the build's ndi-runtime folder). Tests look these
// up with dlsym on the runtime's handle; they are not part of the runtime's interface.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QelNdiDoubleState {
    int initializeCount;   // references held through initialize
    int finders;           // live finders
    int receivers;         // live receivers
    int videoFramesOut;    // video frames handed out and not yet freed
    int audioFramesOut;    // audio frames handed out and not yet freed
    int receiversCreated;  // receivers created since load
    // Settings of the last receiver created
    int lastColorFormat;
    int lastBandwidth;
    int lastAllowVideoFields;
    char lastReceiverName[128];
    char lastSourceName[256];
    char lastSourceUrl[128];
} QelNdiDoubleState;

typedef void (*qelndi_double_state_fn)(QelNdiDoubleState* state);
typedef void (*qelndi_double_fail_initialize_fn)(int fail);

// Fills the record with the runtime's current counts.
void qelndi_double_state(QelNdiDoubleState* state);
// While set, initialize answers false (the runtime "cannot run on this machine").
void qelndi_double_fail_initialize(int fail);

#ifdef __cplusplus
}
#endif
