/* Builds against the installed header and library: nothing answers on the port the checks set, so
   the library must report that no camera is there. */
#include <orvyn_api.h>
#include <stdio.h>
int main(void) {
    DeviceInfo info;
    int status = cameraDeviceQuery(4242u | SELECT_BY_DEVICE_ID, DEVICE_QUERY_GET_INFO, &info, sizeof info);
    printf("%d\n", status);
    return status == STATUS_NO_CAMERA ? 0 : 1;
}
