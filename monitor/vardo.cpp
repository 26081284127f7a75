// Process start-up: the banner, the process's identity, the title service, and then the
// prompt loop.
#include <stdint.h>

#include "es/es.h"
#include "monitor/fscmd.h"
#include "monitor/vardo.h"
#include "runtime/stdio/stdio.h"
#include "runtime/tarn.h"

#ifndef VARDO_BUILD_STAMP
#error "the build passes VARDO_BUILD_STAMP, the date and time of the build"
#endif

// Start-up is one chain: main prints the banner, vardoCmdInit runs its steps in order, and the
// prompt loop is entered only if that returns 0. From the buffer allocation on, the first failing
// step ends the chain, and its code becomes main's return value.
#define ES_REQUEST_BUFFER_LENGTH 256u

// Start-up returns this when heap 0 has no request buffer for the title-service client.
#define VARDO_ERR_NO_REQUEST_BUFFER (-22)

int vardoCmdInit(void) {
    int pid = TARN_GetProcessId();
    printf("Current PID = %d\n", pid);

    // A refused uid or gid is reported but not fatal: rc is overwritten by the next step and
    // start-up goes on.
    int rc = TARN_SetUid((uint32_t)pid, 0);
    if (rc != 0) {
        printf("Failed to set uid (pid=%d), rc=%d\n", pid, rc);
    } else {
        printf("Set UID of PID (%d) to %d\n", pid, 0);
    }
    rc = TARN_SetGid((uint32_t)pid, 0);
    if (rc != 0) {
        printf("Failed to set gid (pid=%d), rc=%d\n", pid, rc);
    } else {
        printf("Set GID of PID (%d) to %d\n", pid, 0);
    }

    // The block lives as long as the process.
    void* block = TARN_Alloc(0, ES_REQUEST_BUFFER_LENGTH);
    // Set ahead of the first ES call, because the title-service client takes its request buffer
    // from here.
    __esBuf = block;
    if (block == NULL) {
        printf("Failed to allocate __esBuf\n");
        return VARDO_ERR_NO_REQUEST_BUFFER;
    }

    rc = ES_InitLib();
    if (rc != 0) {
        printf("Failed to init ES library, rc=%d\n", rc);
        return rc;
    }
    uint32_t deviceId = 0;
    rc = ES_GetDeviceId(&deviceId);
    if (rc != 0) {
        printf("Failed to read device ID, rc=%d\n", rc);
        return rc;
    }
    printf("Device ID: 0x%08x\n", (unsigned)deviceId);
    uint32_t count = 0;
    // The NULL list asks for the count alone.
    rc = ES_ListTitlesOnCard(NULL, &count);
    if (rc != 0) {
        printf("Failed to get titles, rc=%d\n", rc);
        return rc;
    }
    printf("Number of titles on NAND: %d\n\n", (int)count);
    return isfsCmdInit();
}

int main(void) {
    printf("\nvardo [");
    printf("built: %s]\n\n", VARDO_BUILD_STAMP);
    int rv = vardoCmdInit();
    if (rv != 0) {
        // Also printed for -22, when the allocation failed before any ES call.
        printf("Failed to initialize ES, rv=%d\n", rv);
        return rv;
    }
    promptLoop();
    return 0;
}
