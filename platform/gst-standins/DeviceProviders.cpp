// avfdeviceprovider and osxaudiodeviceprovider: the platform model's cameras and audio inputs as devices, kept up
// to date while the monitor runs (a device plugged in or out of the model shows as added or removed).
#include <gst/gst.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Standins.h"
#include "StandinBin.h"
#include "platform/sim/SimPlatform.h"

// ---- The device: makes its factory's element with one integer property set ------------------------------------

G_BEGIN_DECLS
#define QEL_TYPE_STANDIN_DEVICE (qel_standin_device_get_type())
G_DECLARE_FINAL_TYPE(QelStandinDevice, qel_standin_device, QEL, STANDIN_DEVICE, GstDevice)
struct _QelStandinDevice {
    GstDevice parent;
    // Not owned and never freed: it points at a ProviderKind's string literal, which outlives
    // every device.
    const char* factory;  // static strings
    const char* property;
    // The value written to `property`. Camera devices hold their position in the model's camera
    // list, and audio devices hold the model's device id.
    gint value;
    // Owned and freed in finalize. `diff` counts a published device as unchanged only when both
    // this key and `value` match a current spec.
    gchar* key;  // what identifies the device in the model (unique id), to follow changes
};
G_END_DECLS

G_DEFINE_TYPE(QelStandinDevice, qel_standin_device, GST_TYPE_DEVICE)

static GstElement* standinDeviceCreateElement(GstDevice* device, const gchar* name) {
    // Builds a fresh element on every call, so each caller gets its own source already aimed at
    // this device.
    auto* self = QEL_STANDIN_DEVICE(device);
    // When the factory is not registered this yields null, and the property is then skipped and
    // null is returned.
    GstElement* element = gst_element_factory_make(self->factory, name);
    if (element) g_object_set(element, self->property, self->value, nullptr);
    return element;
}

// Retargets an existing element only when it comes from this device's factory. Any other element
// returns FALSE untouched, because its class may have no such property.
static gboolean standinDeviceReconfigure(GstDevice* device, GstElement* element) {
    auto* self = QEL_STANDIN_DEVICE(device);
    GstElementFactory* factory = gst_element_get_factory(element);
    // An element made without a factory has a null factory and is refused here.
    if (!factory || g_strcmp0(GST_OBJECT_NAME(factory), self->factory) != 0) return FALSE;
    g_object_set(element, self->property, self->value, nullptr);
    return TRUE;
}

static void standinDeviceFinalize(GObject* object) {
    // `factory` and `property` are borrowed, so `key` is the only field to free.
    g_free(QEL_STANDIN_DEVICE(object)->key);
    G_OBJECT_CLASS(qel_standin_device_parent_class)->finalize(object);
}

static void qel_standin_device_class_init(QelStandinDeviceClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = standinDeviceFinalize;
    GST_DEVICE_CLASS(klass)->create_element = standinDeviceCreateElement;
    GST_DEVICE_CLASS(klass)->reconfigure_element = standinDeviceReconfigure;
}

// GObject zero-fills instances, so the fields start null or 0 until makeDevice sets them.
static void qel_standin_device_init(QelStandinDevice*) {}

namespace {

// One device as the model describes it right now, before a GstDevice exists for it. Matching
// against published devices uses `key` and `value`.
struct DeviceSpec {
    std::string key;
    std::string name;
    gint value = 0;
    GstCaps* caps = nullptr;             // owned until made into a device
    GstStructure* properties = nullptr;  // same
};

// Returns the new device with its floating reference. Both callers sink it with
// gst_object_ref_sink. The spec's caps and properties are handed to the property setters, and the
// spec still releases them afterwards through releaseSpecs.
GstDevice* makeDevice(DeviceSpec& spec, const char* deviceClass, const char* factory, const char* property) {
    auto* device = QEL_STANDIN_DEVICE(g_object_new(QEL_TYPE_STANDIN_DEVICE, "display-name", spec.name.c_str(), "caps",
                                                   spec.caps, "device-class", deviceClass, "properties",
                                                   spec.properties, nullptr));
    // The pointers are stored as they are, so they must stay valid as long as the device does. The
    // ProviderKind constants meet this.
    device->factory = factory;
    device->property = property;
    device->value = spec.value;
    device->key = g_strdup(spec.key.c_str());
    return GST_DEVICE(device);
}

// Nulls each pointer after releasing it, so a second call on the same vector does nothing.
void releaseSpecs(std::vector<DeviceSpec>& specs) {
    for (auto& s : specs) {
        if (s.caps) gst_caps_unref(s.caps);
        if (s.properties) gst_structure_free(s.properties);
        s.caps = nullptr;
        s.properties = nullptr;
    }
}

// The value is the list position. Inserting a camera ahead of the others shifts their values: a
// camera at 0 moves to 1, so `diff` removes its old device and adds a new one.
std::vector<DeviceSpec> cameraSpecs(const ovra::sim::Model& model) {
    std::vector<DeviceSpec> out;
    for (size_t i = 0; i < model.cameras.size(); ++i) {
        const auto& c = model.cameras[i];
        DeviceSpec s;
        s.key = c.uniqueId;
        s.name = c.name;
        s.value = static_cast<gint>(i);
        // The fixed list of pixel formats is parsed first. The model's size and rate are then set
        // onto that same structure.
        s.caps = gst_caps_from_string("video/x-raw, format=(string){ NV12, UYVY, YUY2, BGRA }");
        gst_caps_set_simple(s.caps, "width", G_TYPE_INT, c.width, "height", G_TYPE_INT, c.height, "framerate",
                            GST_TYPE_FRACTION, c.fpsNumerator, c.fpsDenominator, nullptr);
        s.properties = gst_structure_new("avf-camera", "avf.unique_id", G_TYPE_STRING, c.uniqueId.c_str(),
                                         "avf.has_video", G_TYPE_BOOLEAN, TRUE, nullptr);
        out.push_back(std::move(s));
    }
    return out;
}

// Hidden devices and devices with no input channels (output-only ones) produce no spec.
std::vector<DeviceSpec> audioInputSpecs(const ovra::sim::Model& model) {
    std::vector<DeviceSpec> out;
    for (const auto& d : model.audioDevices) {
        if (d.hidden || d.inputTotal() <= 0) continue;
        DeviceSpec s;
        // A device with an empty uid is keyed by its numeric id in decimal, so it still has a key
        // to follow across changes.
        s.key = d.uid.empty() ? std::to_string(d.id) : d.uid;
        s.name = d.name;
        s.value = static_cast<gint>(d.id);
        // The channel count is the device's total input channels, at the model's sample rate.
        s.caps = gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "F32LE", "layout", G_TYPE_STRING,
                                     "interleaved", "rate", G_TYPE_INT, d.sampleRate, "channels", G_TYPE_INT,
                                     d.inputTotal(), nullptr);
        // `is-default` is true only for the device whose id equals the model's default input
        // device.
        s.properties = gst_structure_new("coreaudio-device", "coreaudio.device_id", G_TYPE_UINT, d.id,
                                         "coreaudio.unique_id", G_TYPE_STRING, d.uid.c_str(), "is-default",
                                         G_TYPE_BOOLEAN, d.id == model.defaultInputDevice, nullptr);
        out.push_back(std::move(s));
    }
    return out;
}

// Binds a provider to its device class, element factory, integer property, and spec builder. Each
// provider subtype points its class at one of the two constants below.
struct ProviderKind {
    const char* deviceClass;
    const char* factory;
    const char* property;
    std::vector<DeviceSpec> (*specs)(const ovra::sim::Model&);
};

const ProviderKind kCameras{"Video/Source", "avfvideosrc", "device-index", cameraSpecs};
const ProviderKind kAudioInputs{"Audio/Source", "osxaudiosrc", "device", audioInputSpecs};

// Shared with the model listener, which may still run once after the provider stopped listening.
//
// Devices are announced outside `state`: announcing goes through the monitor's lock, which the monitor holds
// while it stops the provider (and stopping takes `state`). `announce` keeps the announcements in model order.
struct Watch {
    // Held for the whole of `sync`, so two model changes can't interleave their removals and
    // additions on the bus.
    std::mutex announce;
    // Guards `provider` and `devices`. `diff` runs under it, and `providerStop` takes it to clear
    // both.
    std::mutex state;
    GstDeviceProvider* provider = nullptr;  // null once stopped
    const ProviderKind* kind = nullptr;
    // The id returned by addListener, which `providerStop` passes to removeListener.
    int listener = 0;
    // Each entry holds its own reference, released by `providerStop` or handed to
    // `Changes.removed` by `diff`.
    std::vector<GstDevice*> devices;  // published, one reference each
};

struct Changes {
    // `diff` leaves this null when the provider has already stopped. `announce` then returns at
    // once.
    GstDeviceProvider* provider = nullptr;  // a reference, null when there is nothing to do
    std::vector<GstDevice*> removed;        // references
    std::vector<GstDevice*> added;          // references
};

// Under `state`: the devices that left the model or changed their element setting, and the new ones.
Changes diff(Watch& watch, const ovra::sim::Model& model) {
    // Everything returned here carries its own references, so `announce` can use them after
    // `state` is released.
    Changes changes;
    if (!watch.provider) return changes;
    // The watch holds no reference to the provider. This one keeps it alive until `announce`
    // finishes outside the lock.
    changes.provider = GST_DEVICE_PROVIDER(gst_object_ref(watch.provider));
    const ProviderKind& kind = *watch.kind;
    std::vector<DeviceSpec> specs = kind.specs(model);
    // Each spec may pair with at most one published device, so two devices sharing a key and value
    // are matched one-to-one rather than both kept.
    std::vector<bool> present(specs.size(), false);
    std::vector<GstDevice*> kept;
    for (GstDevice* d : watch.devices) {
        auto* device = QEL_STANDIN_DEVICE(d);
        bool keep = false;
        for (size_t i = 0; i < specs.size(); ++i) {
            // Requiring the same value as well as the same key turns a camera that changed
            // position into a removal plus an addition. The new device then creates elements with
            // the new index.
            if (!present[i] && specs[i].key == device->key && specs[i].value == device->value) {
                present[i] = keep = true;
                break;
            }
        }
        (keep ? kept : changes.removed).push_back(d);
    }
    for (size_t i = 0; i < specs.size(); ++i) {
        if (present[i]) continue;
        GstDevice* device = GST_DEVICE(
            gst_object_ref_sink(makeDevice(specs[i], kind.deviceClass, kind.factory, kind.property)));
        kept.push_back(GST_DEVICE(gst_object_ref(device)));
        changes.added.push_back(device);
    }
    // The published list now holds the kept old devices followed by the new ones.
    watch.devices = std::move(kept);
    releaseSpecs(specs);
    return changes;
}

// Called with `state` released. Removals are posted before additions, so a device replaced by one
// with a new value never appears twice at once.
void announce(Watch& watch, Changes& changes) {
    if (!changes.provider) return;
    for (GstDevice* d : changes.removed) gst_device_provider_device_remove(changes.provider, d);
    for (GstDevice* d : changes.added) gst_device_provider_device_add(changes.provider, d);
    // `state` is checked again after posting, because `providerStop` may have run while the
    // devices were being added.
    bool stopped = false;
    {
        std::lock_guard lock(watch.state);
        stopped = watch.provider == nullptr;
    }
    // Stopped meanwhile: what was just added must not outlive this run of the provider.
    if (stopped)
        for (GstDevice* d : changes.added) gst_device_provider_device_remove(changes.provider, d);
    // These drop the references taken in `diff`. The published list keeps its own.
    for (GstDevice* d : changes.removed) gst_object_unref(d);
    for (GstDevice* d : changes.added) gst_object_unref(d);
    gst_object_unref(changes.provider);
}

void sync(Watch& watch, const ovra::sim::Model& model) {
    // `announce` is taken before `state` and held through posting. `state` is held only while
    // diffing, so stopping the provider never waits on posting under `state`.
    std::lock_guard order(watch.announce);
    Changes changes;
    {
        std::lock_guard lock(watch.state);
        changes = diff(watch, model);
    }
    announce(watch, changes);
}

}  // namespace

// ---- The providers -----------------------------------------------------------------------------------------

G_BEGIN_DECLS
#define QEL_TYPE_STANDIN_PROVIDER (qel_standin_provider_get_type())
G_DECLARE_DERIVABLE_TYPE(QelStandinProvider, qel_standin_provider, QEL, STANDIN_PROVIDER, GstDeviceProvider)
struct _QelStandinProviderClass {
    GstDeviceProviderClass parent_class;
    // Set by each concrete subtype's class_init to one of the ProviderKind constants. The abstract
    // base leaves it unset.
    const ProviderKind* kind;
};
G_END_DECLS

struct QelStandinProviderPrivate {
    // Shared with the model listener, which holds only a weak pointer. Once `providerStop` drops
    // this, a late listener call either fails to lock or finds `provider` null.
    std::shared_ptr<Watch> watch;
};

G_DEFINE_ABSTRACT_TYPE_WITH_PRIVATE(QelStandinProvider, qel_standin_provider, GST_TYPE_DEVICE_PROVIDER)

namespace {

QelStandinProviderPrivate* providerPriv(QelStandinProvider* self) {
    // The private struct lives in GObject's instance-private memory. `qel_standin_provider_init`
    // constructs it there and `providerFinalize` destroys it.
    return static_cast<QelStandinProviderPrivate*>(qel_standin_provider_get_instance_private(self));
}

// Lists the model's current devices without watching for changes. Each list entry holds a full
// reference, since ref_sink takes the floating one.
GList* providerProbe(GstDeviceProvider* provider) {
    const ProviderKind& kind = *QEL_STANDIN_PROVIDER_GET_CLASS(provider)->kind;
    auto model = ovra::sim::current();
    std::vector<DeviceSpec> specs = kind.specs(*model);
    GList* devices = nullptr;
    for (auto& s : specs)
        devices = g_list_append(devices,
                                gst_object_ref_sink(makeDevice(s, kind.deviceClass, kind.factory, kind.property)));
    releaseSpecs(specs);
    return devices;
}

gboolean providerStart(GstDeviceProvider* provider) {
    auto* self = QEL_STANDIN_PROVIDER(provider);
    auto watch = std::make_shared<Watch>();
    // Not a reference: `diff` refs the provider each time it needs it across the unlock.
    watch->provider = provider;
    watch->kind = QEL_STANDIN_PROVIDER_GET_CLASS(provider)->kind;
    std::weak_ptr<Watch> weak = watch;
    // The listener is in place before the first sync, so no change between the two is missed.
    watch->listener = ovra::sim::addListener([weak](const ovra::sim::Model& model) {
        // Locking fails once the provider stopped and released its Watch. The model change is then
        // ignored.
        if (auto w = weak.lock()) sync(*w, model);
    });
    // Publishes the devices present at start. Later changes arrive through the listener.
    sync(*watch, *ovra::sim::current());
    providerPriv(self)->watch = watch;
    return TRUE;
}

void providerStop(GstDeviceProvider* provider) {
    auto* self = QEL_STANDIN_PROVIDER(provider);
    // Moving the pointer out leaves the private field empty, so a second stop returns at the next
    // line.
    std::shared_ptr<Watch> watch = std::move(providerPriv(self)->watch);
    if (!watch) return;
    // The listener may still run once after this, so the state below is cleared under `state`.
    ovra::sim::removeListener(watch->listener);
    std::lock_guard lock(watch->state);
    // A null provider makes any later `diff` return no changes. It also makes an `announce`
    // already in flight retract what it just added.
    watch->provider = nullptr;
    for (GstDevice* d : watch->devices) gst_object_unref(d);
    watch->devices.clear();
}

void providerFinalize(GObject* object) {
    // Undoes the placement new in `qel_standin_provider_init`, which releases this provider's
    // share of the Watch.
    providerPriv(QEL_STANDIN_PROVIDER(object))->~QelStandinProviderPrivate();
    G_OBJECT_CLASS(qel_standin_provider_parent_class)->finalize(object);
}

}  // namespace

static void qel_standin_provider_class_init(QelStandinProviderClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = providerFinalize;
    GstDeviceProviderClass* provider = GST_DEVICE_PROVIDER_CLASS(klass);
    provider->probe = providerProbe;
    provider->start = providerStart;
    provider->stop = providerStop;
}

static void qel_standin_provider_init(QelStandinProvider* self) {
    // GObject hands back raw instance-private memory, so the C++ struct, with its shared_ptr, is
    // constructed in place.
    new (providerPriv(self)) QelStandinProviderPrivate();
}

// Declares a final subclass of the abstract provider whose class_init points `kind` at the given
// ProviderKind and sets the factory metadata.
#define QEL_PROVIDER_SUBTYPE(TypeName, type_name, kindValue, longName, classification, description)               \
    G_BEGIN_DECLS                                                                                                 \
    G_DECLARE_FINAL_TYPE(TypeName, type_name, QEL, TypeName##_T, QelStandinProvider)                              \
    struct _##TypeName {                                                                                          \
        QelStandinProvider parent;                                                                                \
    };                                                                                                            \
    G_END_DECLS                                                                                                   \
    G_DEFINE_TYPE(TypeName, type_name, QEL_TYPE_STANDIN_PROVIDER)                                                 \
    static void type_name##_class_init(TypeName##Class* klass) {                                                  \
        QEL_STANDIN_PROVIDER_CLASS(klass)->kind = &kindValue;                                                     \
        gst_device_provider_class_set_static_metadata(GST_DEVICE_PROVIDER_CLASS(klass), longName, classification, \
                                                      description, "Stravik");                                    \
    }                                                                                                             \
    static void type_name##_init(TypeName*) {}

QEL_PROVIDER_SUBTYPE(QelCameraProvider, qel_camera_provider, kCameras, "AVF Device Provider", "Source/Video",
                     "List and provide camera sources")
QEL_PROVIDER_SUBTYPE(QelAudioInputProvider, qel_audio_input_provider, kAudioInputs, "OSX Audio Device Provider",
                     "Source/Audio", "List and provide audio input sources")

namespace ovra::qel::standin {

namespace {
gboolean registerProvider(GstPlugin* plugin, const char* name, GType type) {
    // The lookup returns a reference to any feature already registered under this name, or null.
    GstPluginFeature* existing = gst_registry_lookup_feature(gst_registry_get(), name);
    bool real = false;
    if (existing) {
        GstPlugin* owner = gst_plugin_feature_get_plugin(existing);
        // The name is left alone when it already belongs to a device provider factory from a
        // plugin that isOurPlugin does not match. Otherwise ours is registered.
        real = GST_IS_DEVICE_PROVIDER_FACTORY(existing) && !isOurPlugin(owner);
        if (owner) gst_object_unref(owner);
        gst_object_unref(existing);
    }
    // Returning TRUE lets plugin loading go on although nothing was registered.
    if (real) return TRUE;
    // A rank the device monitor looks at (it ignores providers of rank NONE).
    return gst_device_provider_register(plugin, name, GST_RANK_PRIMARY, type);
}
}  // namespace

gboolean registerCameraProvider(GstPlugin* plugin) {
    return registerProvider(plugin, "avfdeviceprovider", qel_camera_provider_get_type());
}

gboolean registerAudioInputProvider(GstPlugin* plugin) {
    return registerProvider(plugin, "osxaudiodeviceprovider", qel_audio_input_provider_get_type());
}

}  // namespace ovra::qel::standin
