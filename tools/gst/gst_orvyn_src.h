// orvynsrc: a live GStreamer source of a camera's frames (its own pixel format where downstream takes
// it, else RGB) through the camera API, as the master receives them (device-id) or as a client does
// (camera-id of a virtual device).
#pragma once

#include <gst/base/gstpushsrc.h>

G_BEGIN_DECLS

#define GST_TYPE_ORVYN_SRC (gst_orvyn_src_get_type())
G_DECLARE_FINAL_TYPE(GstOrvynSrc, gst_orvyn_src, GST, ORVYN_SRC, GstPushSrc)

G_END_DECLS
