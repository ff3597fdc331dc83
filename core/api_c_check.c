/* Compiles the camera API header as C, so a C caller sees the same layout. */
#include "orvyn_api.h"
