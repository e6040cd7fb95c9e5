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
    // Of the last receiver created: the longest time-out (ms) an audio capture was given once it had had its first
    // audio frame
    int lastLongestAudioWaitMs;
} QelNdiDoubleState;

typedef void (*qelndi_double_state_fn)(QelNdiDoubleState* state);
typedef void (*qelndi_double_fail_initialize_fn)(int fail);
typedef void (*qelndi_double_audio_ahead_fn)(int frames);

// Fills the record with the runtime's current counts.
void qelndi_double_state(QelNdiDoubleState* state);
// While set, initialize answers false (the runtime "cannot run on this machine").
void qelndi_double_fail_initialize(int fail);
// Audio frames reach every receiver this many frames before they fall due, as over a network that delivered them
// ahead: a receiver finds that many queued the first time it asks after its first frame. 0 (the default) ends it;
// at most the receiver's queue depth less one.
void qelndi_double_audio_ahead(int frames);

#ifdef __cplusplus
}
#endif
