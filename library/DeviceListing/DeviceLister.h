// Input devices the engine can capture from: the media framework's capture devices turned into the engine's records,
// listed once or kept up to date, and printed as the device list block.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ovra::qel {

// One capture device.
struct InputDevice {
    std::string name;
    std::string type;    // "video", "monitor" or "audio"
    std::string module;  // "blackmagic" for DeckLink devices, otherwise "default"
    std::string id;      // what the capture sources take back (camera index, audio device id, display id)
    std::string elementFactoryName;
    std::optional<std::string> uid;
    std::optional<uint32_t> width;   // displays only
    std::optional<uint32_t> height;  // displays only
    std::optional<bool> hdr;         // displays only
};

using InputDeviceList = std::vector<InputDevice>;

class cDeviceLister {
public:
    virtual ~cDeviceLister() = default;

    virtual std::shared_ptr<InputDeviceList> listInputDevices() = 0;

    // Fills the record from the device; true when the device is of a kind the engine captures from.
    bool parseDevice(GstDevice* device, InputDevice& out);
    // The device element's settings that differ from their defaults, serialised and joined, to be released with
    // g_free; null when the device makes no element.
    gchar* getDeviceID(GstDevice* device);
    // The factory name of the element the device makes (released with g_free), or null.
    gchar* getDevicePluginName(GstDevice* device);

    // The input channel count of the audio device whose id is the given decimal text (leading blanks allowed,
    // anything after the number ignored); 0 when the text is no number or the device has no input.
    static unsigned probeDeviceChannels(const std::string& deviceId);

    // The id of the first of the system's audio devices (at most 64 are read) whose name is exactly the given one;
    // 0xFFFFFFFF when there is none.
    static uint32_t getAudioDeviceID(const char* deviceName);

    // The name of an audio device into a buffer of 256 bytes (cut to fit, always terminated); 0 on success, the
    // platform's "bad object" status when there is no such device.
    static int32_t getAudioDeviceName(uint32_t deviceId, char* name);
};

// One snapshot of the devices present.
class cStaticDeviceLister : public cDeviceLister {
public:
    cStaticDeviceLister();
    ~cStaticDeviceLister() override;
    cStaticDeviceLister(const cStaticDeviceLister&) = delete;
    cStaticDeviceLister& operator=(const cStaticDeviceLister&) = delete;

    // Starts the device monitor and collects what it reports at once. While the monitor starts, the process's
    // standard output and error go to "stdoutredirect.txt" and "stderrredirect.txt" in the working directory.
    std::shared_ptr<InputDeviceList> listInputDevices() override;

    static gboolean busMsgHandler(GstBus* bus, GstMessage* message, gpointer self);
    void quitLoop();
    static void quitLoopWith(GMainLoop* loop);

private:
    void newDeviceCallback(GstDevice* device);

    // A context of its own: the listing may run on any thread, whatever loop serves the default context.
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GstDeviceMonitor* monitor_ = nullptr;
    GSource* busWatch_ = nullptr;
    guint busWatchId_ = 0;
    std::shared_ptr<InputDeviceList> devices_ = std::make_shared<InputDeviceList>();
};

// The devices present, kept up to date while the main context of the thread that made it runs.
class cDynamicDeviceLister : public cDeviceLister {
public:
    cDynamicDeviceLister();
    ~cDynamicDeviceLister() override;
    cDynamicDeviceLister(const cDynamicDeviceLister&) = delete;
    cDynamicDeviceLister& operator=(const cDynamicDeviceLister&) = delete;

    // Starts the device monitor (true when it runs); while it starts, standard error goes to "stderrredirect.txt".
    bool start();
    bool stop();
    // A copy of the current list; callable from any thread.
    std::shared_ptr<InputDeviceList> listInputDevices() override;

    static gboolean busMsgHandler(GstBus* bus, GstMessage* message, gpointer self);
    void newDeviceCallback(GstDevice* device);
    void removedDeviceCallback(GstDevice* device);
    void changedDeviceCallback(GstDevice* device);

private:
    // What the bus watch calls through: it outlives the lister while a dispatch on the loop's thread still runs.
    struct WatchTarget {
        std::mutex mutex;
        cDynamicDeviceLister* lister = nullptr;
    };
    static gboolean dispatchBusMessage(GstBus* bus, GstMessage* message, gpointer target);

    GstDeviceMonitor* monitor_ = nullptr;
    GSource* busWatch_ = nullptr;
    guint busWatchId_ = 0;
    WatchTarget* watchTarget_ = nullptr;  // owned by the watch
    std::shared_ptr<InputDeviceList> devices_ = std::make_shared<InputDeviceList>();
    bool started_ = false;
    std::mutex mutex_;
};

class cDeviceListFormatter {
public:
    enum DevicePrintFormat { json = 0, plain = 1 };

    // The device list block: "source-devices-list-begin", "[", one object per line, "]", "source-devices-list-end",
    // each line ending in a line feed. In json form every value is escaped (and invalid UTF-8 replaced); in plain
    // form the values are written as they are.
    std::string formatDeviceList(const std::shared_ptr<InputDeviceList>& devices, DevicePrintFormat format);
};

}  // namespace ovra::qel
