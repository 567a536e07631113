/* ktzdec: the element that decodes KTZ modules (audio/x-ktz) into raw
 * audio, with the song's duration and exact seeking by time. */
#ifndef VIRADAZ_GSTREAMER_KTZDEC_H
#define VIRADAZ_GSTREAMER_KTZDEC_H

#include <gst/gst.h>

G_BEGIN_DECLS

/* The media type of a KTZ module, in caps and in the desktop's database. */
#define VIRADAZ_KTZ_CAPS "audio/x-ktz"

GType viradaz_ktz_dec_get_type(void);

gboolean viradaz_ktz_dec_register(GstPlugin* plugin);

G_END_DECLS

#endif
