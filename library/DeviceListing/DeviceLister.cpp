/*
 * Lists capture devices reported by GStreamer device monitoring and renders the list as text.
 * cDeviceLister turns a GstDevice into an InputDevice record, keeping only a fixed set of source
 * factories and deriving the id from element properties that differ from a fresh element of the
 * same factory; it also looks up audio devices in the simulated platform model.
 * cStaticDeviceLister runs its own main context once to collect the devices the monitor reports at
 * start. cDynamicDeviceLister watches the thread's default context and adds and removes records
 * under a mutex as devices come and go. cDeviceListFormatter writes any list between begin and end
 * marker lines.
 */
#include "DeviceListing/DeviceLister.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "DeviceListing/ListingUtils.h"
#include "platform/sim/SimPlatform.h"
#include "utils/Log.h"

// Debug category used by GST_WARNING in this file, registered lazily by initDebugCategory.
GST_DEBUG_CATEGORY_STATIC(qel_device_lister_debug);
#define GST_CAT_DEFAULT qel_device_lister_debug

namespace ovra::qel {

namespace {

// Files that receive the process's standard output and standard error while a monitor is starting.
constexpr const char* kStdoutRedirectFile = "stdoutredirect.txt";
constexpr const char* kStderrRedirectFile = "stderrredirect.txt";
constexpr int32_t kBadObjectStatus = 0x216F626A;  // '!obj'

// Registers the debug category once per process; the function-local static runs its initializer
// only on the first call, even across threads.
void initDebugCategory() {
    static const bool done = [] {
        GST_DEBUG_CATEGORY_INIT(qel_device_lister_debug, "qeldevicelister", 0, "Input device listing");
        return true;
    }();
    (void)done;
}

// The element a device makes, owned by the caller, or null.
GstElement* makeDeviceElement(GstDevice* device) {
    // The floating reference is sunk, so the caller holds a full reference to release with
    // gst_object_unref.
    GstElement* element = gst_device_create_element(device, nullptr);
    if (element) gst_object_ref_sink(element);
    return element;
}

// A null element or factory gives null; the returned name belongs to the factory, not to the
// caller.
const char* factoryNameOf(GstElement* element) {
    GstElementFactory* factory = element ? gst_element_get_factory(element) : nullptr;
    return factory ? gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)) : nullptr;
}

// Exact, case-sensitive match against the source factories whose devices are listed.
bool isAcceptedFactory(const std::string& factory) {
    static const char* const kAccepted[] = {"avfvideosrc",           "osxaudiosrc",    "wasapisrc",
                                            "d3d11screencapturesrc", "qelsckvideosrc", "decklinkvideosrc",
                                            "decklinkaudiosrc"};
    return std::any_of(std::begin(kAccepted), std::end(kAccepted), [&](const char* f) { return factory == f; });
}

// Reads a field stored as int, or as uint when it fits in int; a uint above G_MAXINT or a field of
// another type gives no value.
std::optional<int> readInt(const GstStructure* s, const char* field) {
    gint value = 0;
    if (gst_structure_get_int(s, field, &value)) return value;
    guint unsignedValue = 0;
    if (gst_structure_get_uint(s, field, &unsignedValue) && unsignedValue <= G_MAXINT)
        return static_cast<int>(unsignedValue);
    return std::nullopt;
}

// Callers pass only values already checked to be non-negative.
uint32_t toDimension(int value) { return static_cast<uint32_t>(value); }

}  // namespace

// ---- cDeviceLister ------------------------------------------------------------------------------------------

bool cDeviceLister::parseDevice(GstDevice* device, InputDevice& out) {
    // Name, factory name, id and type are filled even for a device of a rejected factory, whose
    // module becomes default and whose result is false.
    if (!device) return false;
    gchar* displayName = gst_device_get_display_name(device);
    out.name = displayName ? displayName : "";
    g_free(displayName);

    gchar* factory = getDevicePluginName(device);
    out.elementFactoryName = factory ? factory : "";
    g_free(factory);

    gchar* id = getDeviceID(device);
    // Double quotes are stripped from the id, and replaceWord's result is released with free.
    char* unquoted = replaceWord(id ? id : "", "\"", "");
    out.id = unquoted ? unquoted : "";
    std::free(unquoted);
    g_free(id);

    const bool isVideo = gst_device_has_classes(device, "Video");
    const bool isMonitor = gst_device_has_classes(device, "Monitor");
    // Video takes precedence over Monitor: a device with both classes is typed video, and one with
    // neither is typed audio.
    out.type = isVideo ? "video" : isMonitor ? "monitor" : "audio";

    if (!isAcceptedFactory(out.elementFactoryName)) {
        out.module = "default";
        return false;
    }
    // Both DeckLink factories map to the blackmagic module, and every other accepted factory maps
    // to default.
    const bool deckLink = out.elementFactoryName == "decklinkvideosrc" || out.elementFactoryName == "decklinkaudiosrc";
    out.module = deckLink ? "blackmagic" : "default";

    GstStructure* properties = gst_device_get_properties(device);
    if (properties) {
        if (isMonitor) {
            // Coordinates take precedence over an explicit size: left 0, right 1920, top 0 and
            // bottom 1080 give 1920 by 1080, while a missing or reversed edge leaves both
            // dimensions unset.
            if (gst_structure_has_field(properties, "display.coordinates.left")) {
                const auto left = readInt(properties, "display.coordinates.left");
                const auto right = readInt(properties, "display.coordinates.right");
                const auto top = readInt(properties, "display.coordinates.top");
                const auto bottom = readInt(properties, "display.coordinates.bottom");
                if (left && right && top && bottom && *right >= *left && *bottom >= *top) {
                    out.width = toDimension(*right - *left);
                    out.height = toDimension(*bottom - *top);
                }
            } else if (gst_structure_has_field(properties, "display.size.width")) {
                const auto w = readInt(properties, "display.size.width");
                const auto h = readInt(properties, "display.size.height");
                // Each dimension is set on its own, and a missing or negative value leaves it
                // unset.
                if (w && *w >= 0) out.width = toDimension(*w);
                if (h && *h >= 0) out.height = toDimension(*h);
            }
            gboolean hdr = FALSE;
            // hdr is set only when the field exists as a boolean.
            if (gst_structure_get_boolean(properties, "display.hdr", &hdr)) out.hdr = hdr != FALSE;
        }
        // The unique id is taken for any accepted device that has it, not only for monitors.
        if (const gchar* uid = gst_structure_get_string(properties, "avf.unique_id")) out.uid = uid;
        gst_structure_free(properties);
    }
    return true;
}

// Builds the id from the serialized values of every readable and writable property whose value on
// the device's element differs from a default element of the same factory, joined in property
// order with no separator. The caller frees the result with g_free. A null device, element,
// factory, factory name or reference element gives null, and no differing property gives an empty
// string.
gchar* cDeviceLister::getDeviceID(GstDevice* device) {
    initDebugCategory();
    GstElement* element = device ? makeDeviceElement(device) : nullptr;
    if (!element) return nullptr;
    GstElementFactory* factory = gst_element_get_factory(element);
    if (!factory || !gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory))) {
        gst_object_unref(element);
        return nullptr;
    }
    GstElement* reference = gst_element_factory_create(factory, nullptr);
    if (!reference) {
        gst_object_unref(element);
        return nullptr;
    }
    gst_object_ref_sink(reference);

    std::string id;
    guint count = 0;
    GParamSpec** specs = g_object_class_list_properties(G_OBJECT_GET_CLASS(element), &count);
    // These properties never contribute, even when they differ.
    static const char* const kSkipped[] = {"name", "parent", "direction", "template", "caps"};
    for (guint i = 0; i < count; ++i) {
        GParamSpec* spec = specs[i];
        if ((spec->flags & G_PARAM_READABLE) == 0 || (spec->flags & G_PARAM_WRITABLE) == 0) continue;
        if (std::any_of(std::begin(kSkipped), std::end(kSkipped),
                        [&](const char* n) { return std::strcmp(spec->name, n) == 0; }))
            continue;
        GValue mine = G_VALUE_INIT;
        GValue fresh = G_VALUE_INIT;
        g_value_init(&mine, spec->value_type);
        g_value_init(&fresh, spec->value_type);
        g_object_get_property(G_OBJECT(element), spec->name, &mine);
        g_object_get_property(G_OBJECT(reference), spec->name, &fresh);
        // A differing property that cannot be serialized is logged and left out of the id.
        if (gst_value_compare(&mine, &fresh) != GST_VALUE_EQUAL) {
            if (gchar* text = gst_value_serialize(&mine)) {
                id += text;
                g_free(text);
            } else {
                GST_WARNING("Could not serialize lProperty %s:%s", GST_ELEMENT_NAME(element), spec->name);
            }
        }
        g_value_unset(&mine);
        g_value_unset(&fresh);
    }
    g_free(specs);
    gst_object_unref(reference);
    gst_object_unref(element);
    return g_strdup(id.c_str());
}

// Returns the factory name of the device's element as a new string for g_free, or null.
gchar* cDeviceLister::getDevicePluginName(GstDevice* device) {
    GstElement* element = device ? makeDeviceElement(device) : nullptr;
    if (!element) return nullptr;
    const char* name = factoryNameOf(element);
    gchar* copy = name ? g_strdup(name) : nullptr;
    gst_object_unref(element);
    return copy;
}

// Parses a leading decimal id after optional whitespace, ignoring whatever follows, and returns
// the matching simulated device's input channel total, or 0. For example, " 42abc" looks up device
// 42, while "abc" or a value above UINT32_MAX gives 0.
unsigned cDeviceLister::probeDeviceChannels(const std::string& deviceId) {
    size_t i = 0;
    while (i < deviceId.size() && std::isspace(static_cast<unsigned char>(deviceId[i]))) ++i;
    if (i == deviceId.size() || !std::isdigit(static_cast<unsigned char>(deviceId[i]))) return 0;
    uint64_t id = 0;
    for (; i < deviceId.size() && std::isdigit(static_cast<unsigned char>(deviceId[i])); ++i) {
        id = id * 10 + static_cast<unsigned>(deviceId[i] - '0');
        if (id > UINT32_MAX) return 0;  // no device has such an id
    }
    const auto model = sim::current();
    const sim::AudioDevice* device = model->findAudioDevice(static_cast<uint32_t>(id));
    if (!device) return 0;
    const int total = device->inputTotal();
    // A non-positive total is reported as 0.
    return total > 0 ? static_cast<unsigned>(total) : 0;
}

// Returns the id of the first of at most 64 simulated audio devices whose name equals deviceName,
// or 0xFFFFFFFF for a null name or no match.
uint32_t cDeviceLister::getAudioDeviceID(const char* deviceName) {
    constexpr size_t kMaxDevices = 64;
    if (!deviceName) return 0xFFFFFFFFu;
    const auto model = sim::current();
    const size_t count = std::min(model->audioDevices.size(), kMaxDevices);
    for (size_t i = 0; i < count; ++i)
        if (model->audioDevices[i].name == deviceName) return model->audioDevices[i].id;
    return 0xFFFFFFFFu;
}

// Copies the name cut to 255 bytes plus a terminator, so name must hold 256 bytes; returns 0, or
// kBadObjectStatus for a null buffer or unknown id.
int32_t cDeviceLister::getAudioDeviceName(uint32_t deviceId, char* name) {
    if (!name) return kBadObjectStatus;
    const auto model = sim::current();
    const sim::AudioDevice* device = model->findAudioDevice(deviceId);
    if (!device) return kBadObjectStatus;
    const size_t n = std::min<size_t>(device->name.size(), 255);
    std::memcpy(name, device->name.data(), n);
    name[n] = '\0';
    return 0;
}

// ---- cStaticDeviceLister ------------------------------------------------------------------------------------

cStaticDeviceLister::cStaticDeviceLister() {
    // The lister owns a private context and loop, and the bus watch is attached to that context,
    // so messages are handled only while listInputDevices runs the loop; the watch calls
    // busMsgHandler with this as data.
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    monitor_ = gst_device_monitor_new();
    gst_device_monitor_set_show_all_devices(monitor_, FALSE);
    GstBus* bus = gst_device_monitor_get_bus(monitor_);
    busWatch_ = gst_bus_create_watch(bus);
    g_source_set_callback(busWatch_, G_SOURCE_FUNC(busMsgHandler), this, nullptr);
    busWatchId_ = g_source_attach(busWatch_, context_);
    gst_object_unref(bus);
}

// The monitor is stopped before the watch source is destroyed, and the loop and context are
// released last.
cStaticDeviceLister::~cStaticDeviceLister() {
    gst_device_monitor_stop(monitor_);
    g_source_destroy(busWatch_);
    g_source_unref(busWatch_);
    gst_object_unref(monitor_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

std::shared_ptr<InputDeviceList> cStaticDeviceLister::listInputDevices() {
    // Output printed while the monitor starts goes to the redirect files, and both streams are
    // restored in reverse order before the start result is checked.
    switchStdout(kStdoutRedirectFile);
    switchStderr(kStderrRedirectFile);
    // Only devices of class Source are monitored.
    gst_device_monitor_add_filter(monitor_, "Source", nullptr);
    const bool started = gst_device_monitor_start(monitor_);
    revertStderr();
    revertStdout();

    if (started) {
        // Every device the start reported is already on the bus; the watch runs before this lower-priority idle.
        GSource* idle = g_idle_source_new();
        g_source_set_callback(
            idle,
            +[](gpointer self) -> gboolean {
                static_cast<cStaticDeviceLister*>(self)->quitLoop();
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
        g_source_attach(idle, context_);
        g_source_unref(idle);
        g_main_context_push_thread_default(context_);
        // Blocks until the idle callback quits the loop, with the private context as the thread
        // default for that time.
        g_main_loop_run(loop_);
        g_main_context_pop_thread_default(context_);
    } else {
        utils::LogLine(this, "DeviceLister") << "Failed to start device monitor!";
    }
    // Returns the shared list itself rather than a copy; after a failed start it holds only what
    // earlier runs added.
    return devices_;
}

// Only device-added messages are handled. An exception from parsing is logged, the message's
// device reference is still released, and returning TRUE keeps the watch attached.
gboolean cStaticDeviceLister::busMsgHandler(GstBus*, GstMessage* message, gpointer self) {
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_DEVICE_ADDED) {
        GstDevice* device = nullptr;
        gst_message_parse_device_added(message, &device);
        if (device) {
            try {
                static_cast<cStaticDeviceLister*>(self)->newDeviceCallback(device);
            } catch (const std::exception& e) {
                utils::LogLine(self, "DeviceLister") << "Device message not handled: " << e.what();
            }
            gst_object_unref(device);
        }
    }
    return TRUE;
}

void cStaticDeviceLister::quitLoop() { quitLoopWith(loop_); }

// A null loop is ignored.
void cStaticDeviceLister::quitLoopWith(GMainLoop* loop) {
    if (loop) g_main_loop_quit(loop);
}

void cStaticDeviceLister::newDeviceCallback(GstDevice* device) {
    InputDevice record;
    // Devices of rejected factories are not recorded.
    if (parseDevice(device, record)) devices_->push_back(std::move(record));
}

// ---- cDynamicDeviceLister -----------------------------------------------------------------------------------

cDynamicDeviceLister::cDynamicDeviceLister() {
    // The Source filter is set once here, before any start.
    monitor_ = gst_device_monitor_new();
    gst_device_monitor_set_show_all_devices(monitor_, FALSE);
    gst_device_monitor_add_filter(monitor_, "Source", nullptr);
    GstBus* bus = gst_device_monitor_get_bus(monitor_);
    busWatch_ = gst_bus_create_watch(bus);
    // The watch reaches the lister through a separate heap object that the source deletes when it
    // is freed, so a message dispatched after the lister is gone finds a null lister instead of a
    // dangling pointer.
    watchTarget_ = new WatchTarget;
    watchTarget_->lister = this;
    g_source_set_callback(busWatch_, G_SOURCE_FUNC(dispatchBusMessage), watchTarget_,
                          [](gpointer target) { delete static_cast<WatchTarget*>(target); });
    // Served by whatever loop runs this thread's default context (the application's main loop).
    busWatchId_ = g_source_attach(busWatch_, g_main_context_get_thread_default());
    gst_object_unref(bus);
}

cDynamicDeviceLister::~cDynamicDeviceLister() {
    // The monitor is stopped whether or not start was ever called.
    if (started_) stop();
    gst_device_monitor_stop(monitor_);
    {
        // A message being handled on the loop's thread finishes first; none reaches this lister afterwards.
        std::lock_guard lock(watchTarget_->mutex);
        watchTarget_->lister = nullptr;
    }
    g_source_destroy(busWatch_);
    g_source_unref(busWatch_);
    gst_object_unref(monitor_);
}

bool cDynamicDeviceLister::start() {
    // A repeated start returns true without restarting; only standard error is redirected here.
    if (started_) return true;
    switchStderr(kStderrRedirectFile);
    const bool ok = gst_device_monitor_start(monitor_);
    revertStderr();
    if (!ok) {
        utils::LogLine(this, "DeviceLister") << "Fail to start input device monitoring";
        return false;
    }
    started_ = true;
    return true;
}

bool cDynamicDeviceLister::stop() {
    // Stopping when not started does nothing and still returns true.
    if (!started_) return true;
    started_ = false;
    utils::LogLine(this, "DeviceLister") << "Stop device monitoring";
    gst_device_monitor_stop(monitor_);
    return true;
}

std::shared_ptr<InputDeviceList> cDynamicDeviceLister::listInputDevices() {
    // Returns a copy taken under the mutex, so later additions and removals do not change the
    // caller's list.
    std::lock_guard lock(mutex_);
    return std::make_shared<InputDeviceList>(*devices_);
}

gboolean cDynamicDeviceLister::dispatchBusMessage(GstBus* bus, GstMessage* message, gpointer target) {
    auto* t = static_cast<WatchTarget*>(target);
    // The target's mutex is held for the whole handling, which lets the destructor wait for a
    // message already in progress.
    std::lock_guard lock(t->mutex);
    try {
        if (t->lister) busMsgHandler(bus, message, t->lister);
    } catch (const std::exception& e) {
        // The application's main loop must not die of one device.
        utils::LogLine(t->lister, "DeviceLister") << "Device message not handled: " << e.what();
    }
    return TRUE;
}

// At most one parse fills device, and the reference it receives is released once after the switch.
gboolean cDynamicDeviceLister::busMsgHandler(GstBus*, GstMessage* message, gpointer data) {
    auto* self = static_cast<cDynamicDeviceLister*>(data);
    GstDevice* device = nullptr;
    switch (GST_MESSAGE_TYPE(message)) {
        case GST_MESSAGE_DEVICE_ADDED:
            gst_message_parse_device_added(message, &device);
            if (device) self->newDeviceCallback(device);
            break;
        case GST_MESSAGE_DEVICE_REMOVED:
            gst_message_parse_device_removed(message, &device);
            if (device) self->removedDeviceCallback(device);
            break;
        case GST_MESSAGE_DEVICE_CHANGED:
            gst_message_parse_device_changed(message, &device, nullptr);
            if (device) self->changedDeviceCallback(device);
            break;
        default: break;
    }
    if (device) gst_object_unref(device);
    return TRUE;
}

void cDynamicDeviceLister::newDeviceCallback(GstDevice* device) {
    InputDevice record;
    if (!parseDevice(device, record)) return;
    utils::LogLine(this, "DeviceLister") << "Detected new input device [" << record.name << "], type: [" << record.type
                                         << "]";
    std::lock_guard lock(mutex_);
    devices_->push_back(std::move(record));
}

void cDynamicDeviceLister::removedDeviceCallback(GstDevice* device) {
    InputDevice record;
    // The removed device is parsed again and matched on id, name and type; only the first equal
    // record is erased, and a device of a rejected factory is ignored.
    if (!parseDevice(device, record)) return;
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(devices_->begin(), devices_->end(), [&](const InputDevice& d) {
        return d.id == record.id && d.name == record.name && d.type == record.type;
    });
    if (it == devices_->end()) {
        utils::LogLine(this, "DeviceLister")
            << "Impossible to remove the device [" << record.name << "]. Device not found in the device list";
        return;
    }
    utils::LogLine(this, "DeviceLister") << "Removed input device [" << record.name << "], type: [" << record.type
                                         << "]";
    devices_->erase(it);
}

void cDynamicDeviceLister::changedDeviceCallback(GstDevice* device) {
    InputDevice record;
    parseDevice(device, record);
}

// ---- cDeviceListFormatter -----------------------------------------------------------------------------------

std::string cDeviceListFormatter::formatDeviceList(const std::shared_ptr<InputDeviceList>& devices,
                                                   DevicePrintFormat format) {
    // In json format every string value is escaped with EscapeJson; otherwise it is written
    // unchanged.
    const auto value = [format](const std::string& text) { return format == json ? EscapeJson(text) : text; };
    std::ostringstream out;
    out << "source-devices-list-begin\n[\n";
    bool first = true;
    if (devices) {
        for (const auto& d : *devices) {
            if (!first) out << ",\n";
            first = false;
            // Records are joined by a comma and a newline; an empty or null list gives an empty
            // bracket pair between the marker lines.
            out << "{\"name\": \"" << value(d.name) << "\", \"type\": \"" << value(d.type) << "\", \"module\": \""
                << value(d.module) << "\", \"id\": \"" << value(d.id) << "\"";
            if (d.uid) out << ", \"uid\": \"" << value(*d.uid) << "\"";
            // Width, height and hdr are written as quoted strings, and each optional field appears
            // only when it is set.
            if (d.width) out << ", \"width\": \"" << *d.width << "\"";
            if (d.height) out << ", \"height\": \"" << *d.height << "\"";
            if (d.hdr) out << ", \"hdr\": \"" << (*d.hdr ? "true" : "false") << "\"";
            out << "}";
        }
    }
    out << "\n]\nsource-devices-list-end\n";
    return out.str();
}

}  // namespace ovra::qel
