// The simulated platform: the one model of the machine that every stand-in layer reads (OS version, displays,
// applications and windows, cameras, audio devices, NDI senders). Built-in defaults, replaced as a whole by the JSON
// file named in STRAVIK_SIM_PLATFORM; tests change it through update().
//
// Readers take an immutable snapshot (cheap shared_ptr copy), so a capture thread never sees a half-applied change.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ovra::sim {

struct Display {
    uint32_t id = 0;
    std::string name;
    int width = 0;       // points
    int height = 0;      // points
    double scale = 1.0;  // pixels per point
    bool hdr = false;
    int x = 0;  // origin in the global desktop space (points)
    int y = 0;
};

struct Application {
    std::string name;
    std::string bundleId;
    int32_t pid = 0;
    float audioLevel = 0.1f;  // level of the sound it plays, as seen by system-audio capture
};

struct Window {
    uint32_t id = 0;
    int32_t pid = 0;                   // owning application
    std::optional<std::string> title;  // absent: the window has no title at all
    int x = 0;
    int y = 0;
    int width = 0;   // points
    int height = 0;  // points
    bool onScreen = true;
    int layer = 0;
    uint32_t displayId = 0;  // display it stands on (0: the main display)
};

struct Camera {
    std::string name;
    std::string uniqueId;
    int width = 1280;
    int height = 720;
    int fpsNumerator = 30;
    int fpsDenominator = 1;
    int pattern = 0;  // picture shown by the simulated camera
};

struct AudioDevice {
    uint32_t id = 0;
    std::string name;
    std::string uid;
    std::vector<int> inputChannels;   // channels per input buffer (empty: no input)
    std::vector<int> outputChannels;  // channels per output buffer (empty: no output)
    int sampleRate = 48000;
    bool hidden = false;
    std::string kind = "builtin";         // builtin, virtual, multi-output, aggregate
    std::vector<std::string> subdevices;  // member uids of a multi-output or aggregate device
    std::string master;                   // uid of the member that clocks a multi-output or aggregate device
    int inputTotal() const;
    int outputTotal() const;
};

// A call of the simulated audio hardware that is made to fail (tests): every call that matches answers the status
// and changes nothing.
struct AudioFault {
    std::string call;      // "size", "get", "set", "settable", "create" or "destroy"
    std::string selector;  // four-character property selector; empty: any
    uint32_t object = 0;   // object id; 0: any
    int32_t status = 0;    // non-zero
};

struct NdiSender {
    std::string name;  // "MACHINE (Source)"
    std::string url;   // "host:port"
    int appearAfterMs = 0;
    int disappearAfterMs = -1;  // < 0: stays
    // Video (xres 0: audio-only sender)
    std::string fourcc = "UYVY";
    int xres = 1280;
    int yres = 720;
    int frameRateN = 30;
    int frameRateD = 1;
    // Audio (channels 0: video-only sender)
    int sampleRate = 48000;
    int channels = 2;
    int samplesPerFrame = 1600;
    // Metadata text every video frame carries (empty: none), e.g. a colorimetry element
    std::string metadata;
    // Format switch after this many frames of each kind (< 0: never): video to the second size, audio to the second
    // format (0: unchanged)
    int switchAfterFrames = -1;
    int switchXres = 640;
    int switchYres = 360;
    int switchSampleRate = 0;
    int switchChannels = 0;
    int switchSamplesPerFrame = 0;
};

struct Model {
    std::string osProductVersion = "15.0.0";  // what the OS version command prints
    std::string darwinRelease = "24.0.0";     // kernel release
    std::vector<Display> displays;            // online displays, main display first
    std::vector<Application> applications;
    std::vector<Window> windows;  // front to back
    std::vector<Camera> cameras;
    std::vector<AudioDevice> audioDevices;
    uint32_t defaultInputDevice = 0;
    uint32_t defaultOutputDevice = 0;
    uint32_t nextAudioDeviceId = 0;  // id of the next device the audio system creates (0: one above the highest)
    std::vector<AudioFault> audioFaults;
    std::vector<std::string> audioCalls;  // the latest calls made to the audio hardware, oldest first
    std::vector<NdiSender> ndiSenders;
    int32_t ownPid = 0;  // our own process id as the platform sees it (0: the real one)

    const Display* findDisplay(uint32_t id) const;
    const Window* findWindow(uint32_t id) const;
    const Application* findApplication(int32_t pid) const;
    const AudioDevice* findAudioDevice(uint32_t id) const;
    const AudioDevice* findAudioDeviceByName(const std::string& name) const;
};

// A file that cannot be read or does not describe a model. The message names the file and the field.
class ModelError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The built-in model: one HDR display 69733378 (1512x982 pt at 2x) and one external display 2 (2560x1440),
// a few applications and windows, one camera, a microphone and the loop-back device, two NDI senders.
Model defaultModel();

// The model in force. On first use it is read from STRAVIK_SIM_PLATFORM when that names a file (a bad file
// throws ModelError: the defaults are never used in its place), otherwise it is the built-in model.
std::shared_ptr<const Model> current();

// Replaces the model (tests; the device tools after a change they must keep).
void set(Model model);
// Applies a change to a copy of the current model and makes it current. Returns the new model.
std::shared_ptr<const Model> update(const std::function<void(Model&)>& change);
// Back to the built-in model (tests).
void reset();
// Called after every set/update with the new model (the device providers watch for hot-plugged devices).
// Returns an id for removeListener. Listeners run on the thread that changed the model.
int addListener(std::function<void(const Model&)> listener);
void removeListener(int id);

// JSON form of a model (every field optional; missing ones keep their defaults in each record).
Model parseModel(const std::string& jsonText, const std::string& origin);
Model loadModel(const std::string& path);
std::string modelToJson(const Model& model);
// Writes the model to the file under an exclusive lock, so that two processes changing it do not mix.
void saveModel(const Model& model, const std::string& path);
// Reads the file under the lock, applies the change, writes it back and makes it current, all under the lock.
std::shared_ptr<const Model> updateFile(const std::string& path, const std::function<void(Model&)>& change);

}  // namespace ovra::sim
