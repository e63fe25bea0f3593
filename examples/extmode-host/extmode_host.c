/* A host application that serves TALVO through libVukExtModeServer, linked the
   usual way: the header from include/vuk/extmode/, the library found through
   pkg-config (vuk-extmode) or CMake (find_package(vuk CONFIG), vuk::extmode).

     extmode-host PORT [SECONDS]

   It starts the server on PORT of every interface, says so on standard output,
   answers TALVO's requests from its table of recorded samples until TALVO
   closes the connection (SECONDS, 60 by default, at most), and stops. Exit
   status 0 when a TALVO session was served. */
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "vuk/extmode/vuk_extmode_server.h"

#define TABLE_SIZE 256
#define SIGNAL_COUNT 8

/* What the application recorded: sample k of the current scope window. */
static double recorded[TABLE_SIZE];

static int handle;
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t ended = PTHREAD_COND_INITIALIZER;
static int sessionEnded;

static long intAfter(const char* json, const char* key) {
    const char* at = strstr(json, key);
    return at ? strtol(at + strlen(key), NULL, 10) : -1;
}

/* The number of elements of the array that follows the key. */
static int countElements(const char* json, const char* key) {
    const char* at = strstr(json, key);
    int count = 0;
    if (!at || at[strlen(key)] == ']') {
        return 0;
    }
    for (at += strlen(key); *at && *at != ']'; ++at) {
        count += *at == ',';
    }
    return count + 1;
}

static void reply(const char* json) {
    if (XMS_send(handle, json) != 0) {
        fprintf(stderr, "extmode-host: a reply was refused\n");
    }
}

static void sendInfo(void) {
    char json[160];
    snprintf(json, sizeof(json),
             "{\"Command\":8,\"BaseTimeStep\":0.001,\"Checksum\":\"vuk-reference-host\","
             "\"NumSignals\":%d,\"NumParameters\":2,\"Version\":%d}",
             SIGNAL_COUNT, XMS_getDllVersion());
    reply(json);
}

/* Scope data: the requested signals, their samples taken from the table in order. */
static void sendScope(const char* request) {
    const char* signals = strstr(request, "\"Signals\":[");
    const char* end = signals ? strchr(signals, ']') : NULL;
    const long total = intAfter(request, "\"NumSamples\":") * countElements(request, "\"Signals\":[");
    const size_t size = 160 + (end ? (size_t)(end - signals) : 0) + TABLE_SIZE * 24;
    char* json = malloc(size);
    int used;
    long k;
    if (!json || !end || total < 0 || total > TABLE_SIZE) {
        fprintf(stderr, "extmode-host: a scope request it cannot serve\n");
        free(json);
        return;
    }
    used = snprintf(json, size,
                    "{\"Command\":4,\"TransactionId\":%ld,\"ErrorCode\":0,\"NumSamples\":%ld,"
                    "\"SampleTime\":0.5,%.*s,\"Samples\":[",
                    intAfter(request, "\"TransactionId\":"), total, (int)(end - signals + 1), signals);
    for (k = 0; k < total; ++k) {
        used += snprintf(json + used, size - (size_t)used, "%s%g", k ? "," : "", recorded[k]);
    }
    snprintf(json + used, size - (size_t)used, "]}");
    reply(json);
    free(json);
}

/* New parameter values: the reply counts the values taken. */
static void sendValuesTaken(const char* request) {
    char json[64];
    snprintf(json, sizeof(json), "{\"Command\":5,\"ErrorCode\":%d}", countElements(request, "\"Values\":["));
    reply(json);
}

/* Called on the server's thread with each request, and with "{}" when TALVO leaves. */
static void onRequest(const char* json) {
    if (strcmp(json, "{}") == 0) {
        pthread_mutex_lock(&lock);
        sessionEnded = 1;
        pthread_cond_signal(&ended);
        pthread_mutex_unlock(&lock);
        return;
    }
    switch (intAfter(json, "{\"Command\":")) {
        case 0:
            sendInfo();
            break;
        case 1:
            sendScope(json);
            break;
        case 2:
            sendValuesTaken(json);
            break;
        default:
            fprintf(stderr, "extmode-host: request not served: %s\n", json);
    }
}

static int waitForSessionEnd(int seconds) {
    struct timespec deadline;
    int served;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += seconds;
    pthread_mutex_lock(&lock);
    while (!sessionEnded && pthread_cond_timedwait(&ended, &lock, &deadline) != ETIMEDOUT) {
    }
    served = sessionEnded;
    pthread_mutex_unlock(&lock);
    return served;
}

int main(int argc, char** argv) {
    const long port = argc >= 2 ? strtol(argv[1], NULL, 10) : 0;
    const int seconds = argc == 3 ? atoi(argv[2]) : 60;
    int served;
    int k;
    if (argc < 2 || argc > 3 || port <= 0 || port > 65535 || seconds <= 0) {
        fprintf(stderr, "usage: extmode-host PORT [SECONDS]\n");
        return 2;
    }
    for (k = 0; k < TABLE_SIZE; ++k) {
        recorded[k] = k + 0.25;
    }
    handle = XMS_obtainHandle();
    if (XMS_start(handle, (unsigned int)port, onRequest) != 0) {
        fprintf(stderr, "extmode-host: cannot serve on port %ld\n", port);
        XMS_releaseHandle(handle);
        return 1;
    }
    printf("serving TALVO on port %ld\n", port);
    fflush(stdout);
    served = waitForSessionEnd(seconds);
    XMS_stop(handle);
    XMS_releaseHandle(handle);
    if (!served) {
        fprintf(stderr, "extmode-host: no TALVO session ended within %d s\n", seconds);
        return 1;
    }
    printf("TALVO session served\n");
    return 0;
}
