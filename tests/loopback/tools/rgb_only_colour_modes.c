/* Preloaded under a GStreamer tool, this makes the camera library behave as an implementation of the
 * camera API that offers RGB24 alone: every other colour mode is refused. */
#define _GNU_SOURCE
#include <dlfcn.h>

#include "orvyn_api.h"

ORVYN_API int cameraSetColorMode(uint32_t handle, int mode) {
    if (mode != COLOR_MODE_RGB24) return STATUS_NOT_SUPPORTED;
    /* The plugin loads the camera library into its own scope, so it is found by its name, not RTLD_NEXT. */
    void *library = dlopen("libOrvyn_api_64.so.0", RTLD_NOW | RTLD_NOLOAD);
    int (*real)(uint32_t, int) =
        library ? (int (*)(uint32_t, int))dlsym(library, "cameraSetColorMode") : NULL;
    const int status = real ? real(handle, mode) : STATUS_NOT_SUPPORTED;
    if (library) dlclose(library);
    return status;
}
