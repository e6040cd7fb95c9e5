/*
 * Lists each display as a capture device and turns a chosen device into a qelsckvideosrc element.
 * Probe reads the screen list from the capture module, builds video caps sized to each display and
 * a property structure, and makes one device per named display whose id fits in a gint. The device
 * keeps the display id in its construct-only device-id property. create_element writes that id as
 * decimal text into the element's captured-display-id.
 */
#include "gstqelsckdeviceprovider.h"

#include "gstqelsckvideosrc.h"
#include "mac-capture/QelScreenCaptureKit.h"

GST_DEBUG_CATEGORY_STATIC(gst_qel_sck_device_provider_debug);
#define GST_CAT_DEFAULT gst_qel_sck_device_provider_debug

// The provider has no state of its own; each probe queries the capture module again.
struct _GstQelSckDeviceProvider {
    GstDeviceProvider parent;
};
struct _GstQelSckDevice {
    GstDevice parent;
    gint deviceId;  // construct-only: set before the device is shared, read only after
};

// Defines both types and the parent-class pointers used by the base classes.
G_DEFINE_TYPE(GstQelSckDeviceProvider, gst_qel_sck_device_provider, GST_TYPE_DEVICE_PROVIDER)
G_DEFINE_TYPE(GstQelSckDevice, gst_qel_sck_device, GST_TYPE_DEVICE)

enum { PROP_0, PROP_DEVICE_ID };

// ---- Device ------------------------------------------------------------------------------------------------------

static GstElement* gst_qel_sck_device_create_element(GstDevice* device, const gchar* name) {
    auto* self = GST_QEL_SCK_DEVICE(device);
    // Returns null, with a critical message, when the video source is not registered.
    GstElement* element = gst_element_factory_make("qelsckvideosrc", name);
    g_return_val_if_fail(element != nullptr, nullptr);
    // For example, device id 5 becomes the text "5", which the video source takes as a display id.
    gchar* id = g_strdup_printf("%d", self->deviceId);
    g_object_set(element, "captured-display-id", id, nullptr);
    g_free(id);
    return element;
}

static void gst_qel_sck_device_set_property(GObject* object, guint prop_id, const GValue* value, GParamSpec* pspec) {
    auto* self = GST_QEL_SCK_DEVICE(object);
    if (prop_id == PROP_DEVICE_ID)
        self->deviceId = g_value_get_int(value);
    else
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
}

static void gst_qel_sck_device_get_property(GObject* object, guint prop_id, GValue* value, GParamSpec* pspec) {
    auto* self = GST_QEL_SCK_DEVICE(object);
    if (prop_id == PROP_DEVICE_ID)
        g_value_set_int(value, self->deviceId);
    else
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
}

// Installs device-id; the device class calls create_element when a device is turned into an
// element.
static void gst_qel_sck_device_class_init(GstQelSckDeviceClass* klass) {
    auto* gobject_class = G_OBJECT_CLASS(klass);
    gobject_class->set_property = gst_qel_sck_device_set_property;
    gobject_class->get_property = gst_qel_sck_device_get_property;
    GST_DEVICE_CLASS(klass)->create_element = gst_qel_sck_device_create_element;
    // Construct-only, so it is set once through g_object_new in probe and never changes
    // afterwards.
    g_object_class_install_property(
        gobject_class, PROP_DEVICE_ID,
        g_param_spec_int("device-id", "Device ID", "The identifier of the device", -1, G_MAXINT32, 0,
                         GParamFlags(G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY | G_PARAM_STATIC_STRINGS)));
}

static void gst_qel_sck_device_init(GstQelSckDevice* self) { self->deviceId = 0; }

// ---- Provider ----------------------------------------------------------------------------------------------------

static GList* gst_qel_sck_device_provider_probe(GstDeviceProvider*) {
    // GetScreenDetails fills the list and hands its entries over; the loop frees each one.
    GSList* screens = nullptr;
    int count = GetScreenDetails(&screens);
    GST_DEBUG("Found %d screens", count);
    GList* devices = nullptr;
    for (GSList* l = screens; l; l = l->next) {
        auto* screen = static_cast<cScreenDetails*>(l->data);
        GstCaps* caps = gst_caps_from_string(GST_QEL_SCK_VIDEO_SRC_CAPS);
        // Narrows the shared video caps to this display's size.
        gst_caps_set_simple(caps, "width", G_TYPE_INT, screen->width, "height", G_TYPE_INT, screen->height, nullptr);
        GstStructure* props = gst_structure_new("qelsck-proplist", "device.api", G_TYPE_STRING, "sck", "sck.id",
                                                G_TYPE_INT, gint(screen->displayId), "sck.idx", G_TYPE_INT,
                                                screen->index, "display.size.width", G_TYPE_INT, screen->width,
                                                "display.size.height", G_TYPE_INT, screen->height, "display.hdr",
                                                G_TYPE_BOOLEAN, gboolean(screen->hdr), nullptr);
        // Display ids past the device id's range cannot be carried, and a device needs a name.
        if (screen->displayId > uint32_t(G_MAXINT32)) {
            GST_WARNING("Display %u is beyond the device id range; not listed", screen->displayId);
        } else if (screen->name && *screen->name) {
            GstDevice* device = GST_DEVICE(g_object_new(GST_TYPE_QEL_SCK_DEVICE, "display-name", screen->name, "caps",
                                                        caps, "device-class", "Monitor/Source", "device-id",
                                                        gint(screen->displayId), "properties", props, nullptr));
            // New devices are floating; sinking gives the returned list one reference each.
            // Prepending reverses the screen order.
            devices = g_list_prepend(devices, gst_object_ref_sink(device));
        } else {
            // The condition is false on this branch, so this only logs a warning that the display
            // has no name.
            g_warn_if_fail(screen->name && *screen->name);
        }
        gst_structure_free(props);
        gst_caps_unref(caps);
        // Every entry is freed whether or not it became a device; the caps and structure were
        // already copied into the device.
        g_free(screen->name);
        g_free(screen);
        l->data = nullptr;
    }
    // Only the list cells are left to free, since each entry's data was released above.
    g_slist_free(screens);
    return devices;
}

static void gst_qel_sck_device_provider_class_init(GstQelSckDeviceProviderClass* klass) {
    // Sets up the video source's debug category as well; its once-guard makes repeat calls
    // harmless.
    gst_qel_sck_video_src_debug_init();
    GST_DEBUG_CATEGORY_INIT(gst_qel_sck_device_provider_debug, "qelsckdeviceprovider", 0,
                            "QEL ScreenCaptureKit devices");
    auto* dm_class = GST_DEVICE_PROVIDER_CLASS(klass);
    dm_class->probe = gst_qel_sck_device_provider_probe;
    gst_device_provider_class_set_static_metadata(dm_class, "ScreenCaptureKit Device Provider", "Source/Video",
                                                  "List and provide ScreenCaptureKit source devices on macOS >=12.3",
                                                  "OVRA");
}

static void gst_qel_sck_device_provider_init(GstQelSckDeviceProvider*) {}
