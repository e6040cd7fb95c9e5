// Base of the stand-in elements: a bin that wraps Linux elements behind the pads and properties of the element it
// stands in for, and reports every error or warning of its children as its own, so that the error mapping sees
// the stand-in's (fixed) name and not an inner element's.
#pragma once

#include <gst/gst.h>

#include <string>

G_BEGIN_DECLS

#define QEL_TYPE_STANDIN_BIN (qel_standin_bin_get_type())
G_DECLARE_DERIVABLE_TYPE(QelStandinBin, qel_standin_bin, QEL, STANDIN_BIN, GstBin)

struct _QelStandinBinClass {
    GstBinClass parent_class;
};

G_END_DECLS

namespace ovra::qel::standin {

// Makes an inner element (an automatic name, so that a search by name never finds it in place of a named one),
// adds it to the bin and returns it (borrowed). Null when the factory is missing.
GstElement* addChild(GstBin* bin, const char* factory);

// Links the chain and exposes a ghost pad `padName` on `target`'s pad of the same direction.
bool linkChain(std::initializer_list<GstElement*> chain);
void addGhostPad(GstElement* bin, const char* padName, GstElement* target, const char* targetPad);

// True when an element factory of that name exists that is not one of ours (a real element wins).
bool realElementExists(const char* name);
// Registers the element unless a real one of that name exists. Rank NONE: nothing picks a stand-in by itself.
gboolean registerElement(GstPlugin* plugin, const char* name, GType type);

}  // namespace ovra::qel::standin
