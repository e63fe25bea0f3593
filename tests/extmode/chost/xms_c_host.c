/* A host application written in C: loads libVukExtModeServer with dlopen,
   binds the XMS_ functions with dlsym and serves TALVO peers on loopback. It
   answers empty and values requests from its callback and scope requests from
   a worker thread of its own.

     xms_c_host LIBRARY PEER

   Exit status 0 when every check passed. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "vuk/extmode/vuk_extmode_server.h"

/* environ is handed to posix_spawn, so every peer starts with this host's environment. */
extern char** environ;

/* Each of the three servers needs its own entry in callbacks[] and its own onRequestN trampoline,
   so changing this count means adding or removing those too. */
#define SERVER_COUNT 3
/* Bounds both the wait for a "{}" in waitForDisconnects and the poll on the holding peer's output
   in stopWhileConnected. */
#define WAIT_SECONDS 60

/* Filled by bindAll from dlsym; main goes on only when all seven pointers are non-null. */
static struct {
    XMS_getDllVersion_fn getDllVersion;
    XMS_obtainHandle_fn obtainHandle;
    XMS_releaseHandle_fn releaseHandle;
    XMS_releaseAllHandles_fn releaseAllHandles;
    XMS_start_fn start;
    XMS_send_fn send;
    XMS_stop_fn stop;
} xms;

/* Counters are changed only under lock, and each change broadcasts changed so a thread in
   waitForDisconnects can re-check. */
struct Server {
    int handle;
    int requests;
    int disconnects;
};

/* The job owns its strdup'd copy of the request, which the worker frees after answering it. */
struct Job {
    int handle;
    char* json;
    struct Job* next;
};

static struct Server servers[SERVER_COUNT];
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
/* FIFO of pending scope requests; lastJob is only meaningful while jobs is non-null, which is why
   queueJob tests jobs rather than lastJob. */
static struct Job* jobs;
static struct Job* lastJob;
/* Set once by main under lock; the worker leaves only when the queue is also empty, so jobs
   already queued still get answered. */
static int workerQuits;
/* Guarded by lock because fail runs on the worker thread as well as on main. */
static int failures;
static const char* peerPath;

static void fail(const char* what) {
    fprintf(stderr, "FAILED: %s\n", what);
    pthread_mutex_lock(&lock);
    ++failures;
    pthread_mutex_unlock(&lock);
}

static void check(int condition, const char* what) {
    if (!condition) {
        fail(what);
    }
}

/* Parses the integer right after the first occurrence of key, e.g. key "{\"Command\":" in
   "{\"Command\":2,...}" gives 2; a missing key gives -1, and non-numeric text after the key gives
   0. */
static long intAfter(const char* json, const char* key) {
    const char* at = strstr(json, key);
    return at ? strtol(at + strlen(key), NULL, 10) : -1;
}

/* Number of elements of the array that follows the key. */
static int countElements(const char* json, const char* key) {
    const char* at = strstr(json, key);
    int count = 0;
    /* "[]" counts as zero elements; otherwise the commas up to the first ']' are counted and one
       is added, so "[4,5,6]" has 2 commas and gives 3. */
    if (!at || at[strlen(key)] == ']') {
        return 0;
    }
    for (at += strlen(key); *at && *at != ']'; ++at) {
        count += *at == ',';
    }
    return count + 1;
}

static void sendReply(int handle, const char* json) {
    check(xms.send(handle, json) == 0, "XMS_send of a reply");
}

/* Answers a scope request with command 4, echoing its Signals array and producing NumSamples times
   the signal count samples: NumSamples 3 with Signals [7,9] gives NumSamples 6 and samples
   0.25,1.25,...,5.25. */
static void answerScope(int handle, const char* request) {
    const long transactionId = intAfter(request, "\"TransactionId\":");
    const long numSamples = intAfter(request, "\"NumSamples\":");
    const char* signals = strstr(request, "\"Signals\":[");
    const int signalCount = countElements(request, "\"Signals\":[");
    const long total = numSamples * signalCount;
    /* 256 bytes cover the fixed text, the request length covers the copied Signals array, and 24
       bytes per sample cover a comma, a long and ".25". */
    size_t size = 256 + strlen(request) + (size_t)total * 24;
    char* reply = malloc(size);
    const char* end = signals ? strchr(signals, ']') : NULL;
    int used;
    long k;
    if (!reply || !signals || !end) {
        fail("scope request without signals");
        free(reply);
        return;
    }
    /* %.*s copies from "Signals":[ through its closing ']' (end - signals + 1 characters), so the
       reply carries the request's signal list verbatim. */
    used = snprintf(reply, size,
                    "{\"Command\":4,\"TransactionId\":%ld,\"ErrorCode\":0,\"NumSamples\":%ld,"
                    "\"SampleTime\":0.5,%.*s,\"Samples\":[",
                    transactionId, total, (int)(end - signals + 1), signals);
    /* used keeps the running length, and each call writes into the space that is left after it. */
    for (k = 0; k < total; ++k) {
        used += snprintf(reply + used, size - (size_t)used, "%s%ld.25", k ? "," : "", k);
    }
    snprintf(reply + used, size - (size_t)used, "]}");
    sendReply(handle, reply);
    free(reply);
}

/* Takes jobs one at a time under lock but answers them with the lock released, so callbacks can
   keep queueing and counting while a reply is built and sent. */
static void* worker(void* unused) {
    (void)unused;
    for (;;) {
        struct Job* job;
        pthread_mutex_lock(&lock);
        while (!jobs && !workerQuits) {
            pthread_cond_wait(&changed, &lock);
        }
        job = jobs;
        /* An empty queue after the wait can only mean workerQuits was set. */
        if (!job) {
            pthread_mutex_unlock(&lock);
            return NULL;
        }
        jobs = job->next;
        pthread_mutex_unlock(&lock);
        answerScope(job->handle, job->json);
        free(job->json);
        free(job);
    }
}

/* Appends at the tail so scope replies go out in the order the requests arrived. */
static void queueJob(int handle, const char* json) {
    struct Job* job = calloc(1, sizeof(*job));
    if (!job || !(job->json = strdup(json))) {
        fail("out of memory");
        free(job);
        return;
    }
    job->handle = handle;
    pthread_mutex_lock(&lock);
    if (jobs) {
        lastJob->next = job;
    } else {
        jobs = job;
    }
    lastJob = job;
    /* The same condition also wakes waitForDisconnects, whose loop re-checks its own count and
       waits again. */
    pthread_cond_broadcast(&changed);
    pthread_mutex_unlock(&lock);
}

/* A "{}" counts as a disconnect and anything else as a request. Dispatch reads the number after a
   leading {"Command":, so "{}" gives -1 and gets no reply. */
static void onRequest(struct Server* server, const char* json) {
    char reply[64];
    pthread_mutex_lock(&lock);
    if (strcmp(json, "{}") == 0) {
        ++server->disconnects;
    } else {
        ++server->requests;
    }
    pthread_cond_broadcast(&changed);
    pthread_mutex_unlock(&lock);
    switch (intAfter(json, "{\"Command\":")) {
        case -1:
            break;
        /* Command 0 gets a fixed command 8 reply whose Version 16 matches the XMS_getDllVersion
           check in main. */
        case 0:
            sendReply(server->handle,
                      "{\"Command\":8,\"BaseTimeStep\":0.001,\"Checksum\":\"vuk-reference-host\","
                      "\"NumSignals\":8,\"NumParameters\":2,\"Version\":16}");
            break;
        /* Scope requests are handed to the worker thread instead of being answered inside the
           callback. */
        case 1:
            queueJob(server->handle, json);
            break;
        /* The element count of Values is returned as ErrorCode, e.g. "Values":[1,2] yields
           ErrorCode 2, so the peer can check that every value arrived. */
        case 2:
            snprintf(reply, sizeof(reply), "{\"Command\":5,\"ErrorCode\":%d}",
                     countElements(json, "\"Values\":["));
            sendReply(server->handle, reply);
            break;
        default:
            fail("unexpected request code");
    }
}

/* The callback receives only the JSON text, so each server index is bound through its own
   function. */
static void onRequest0(const char* json) { onRequest(&servers[0], json); }
static void onRequest1(const char* json) { onRequest(&servers[1], json); }
static void onRequest2(const char* json) { onRequest(&servers[2], json); }
static const XMS_Callback callbacks[SERVER_COUNT] = {onRequest0, onRequest1, onRequest2};

/* Binding port 0 on loopback lets the kernel choose a port, which getsockname reads back before
   the socket is closed; any failure returns 0. The port is free only at that moment. */
static unsigned int freePort(void) {
    struct sockaddr_in address;
    socklen_t length = sizeof(address);
    unsigned int port = 0;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && bind(fd, (struct sockaddr*)&address, sizeof(address)) == 0 &&
        getsockname(fd, (struct sockaddr*)&address, &length) == 0) {
        port = ntohs(address.sin_port);
    }
    if (fd >= 0) {
        close(fd);
    }
    return port;
}

/* Starts the server on a free port; another program may grab a port first. */
static unsigned int startServer(int index) {
    int attempt;
    for (attempt = 0; attempt < 5; ++attempt) {
        unsigned int port = freePort();
        /* Port 0 is never passed to XMS_start; up to five ports are tried in case another program
           takes one first. */
        if (port && xms.start(servers[index].handle, port, callbacks[index]) == 0) {
            return port;
        }
    }
    fail("XMS_start on a free port");
    return 0;
}

/* Runs the peer as "PEER port mode rounds" and returns its pid, or -1 if spawning fails. With
   outputFd, the peer's stdout is redirected into a pipe whose read end is returned. */
static pid_t spawnPeer(unsigned int port, const char* mode, const char* rounds, int* outputFd) {
    char portText[16];
    char* argv[5];
    pid_t pid = -1;
    int fds[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    snprintf(portText, sizeof(portText), "%u", port);
    argv[0] = (char*)peerPath;
    argv[1] = portText;
    argv[2] = (char*)mode;
    argv[3] = (char*)rounds;
    argv[4] = NULL;
    posix_spawn_file_actions_init(&actions);
    /* The child gets the write end as stdout and closes its copy of the read end, leaving the read
       end to the parent. */
    if (outputFd && pipe(fds) == 0) {
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
    }
    if (posix_spawn(&pid, peerPath, &actions, NULL, argv, environ) != 0) {
        pid = -1;
        fail("starting the TALVO peer");
    }
    posix_spawn_file_actions_destroy(&actions);
    /* The parent closes its write end so that reads see end-of-file once the peer exits. */
    if (outputFd) {
        close(fds[1]);
        *outputFd = fds[0];
    }
    return pid;
}

/* Reaps the child; true only for a normal exit with status 0. */
static int peerSucceeded(pid_t pid) {
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

/* Waits until the server has seen count disconnects or an absolute realtime deadline WAIT_SECONDS
   away passes. Wakeups caused by other servers just loop back. */
static int waitForDisconnects(int index, int count) {
    struct timespec deadline;
    int reached;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += WAIT_SECONDS;
    pthread_mutex_lock(&lock);
    while (servers[index].disconnects < count &&
           pthread_cond_timedwait(&changed, &lock, &deadline) != ETIMEDOUT) {
    }
    reached = servers[index].disconnects >= count;
    pthread_mutex_unlock(&lock);
    return reached;
}

static int disconnectsOf(int index) {
    int count;
    pthread_mutex_lock(&lock);
    count = servers[index].disconnects;
    pthread_mutex_unlock(&lock);
    return count;
}

static int bindAll(void* library) {
/* Stores dlsym's object pointer into a function pointer field by writing through void**. */
#define BIND(field, name) *(void**)(&xms.field) = dlsym(library, name)
    BIND(getDllVersion, "XMS_getDllVersion");
    BIND(obtainHandle, "XMS_obtainHandle");
    BIND(releaseHandle, "XMS_releaseHandle");
    BIND(releaseAllHandles, "XMS_releaseAllHandles");
    BIND(start, "XMS_start");
    BIND(send, "XMS_send");
    BIND(stop, "XMS_stop");
#undef BIND
    return xms.getDllVersion && xms.obtainHandle && xms.releaseHandle && xms.releaseAllHandles && xms.start &&
           xms.send && xms.stop;
}

/* Every server serves one peer concurrently, each splitting its bytes differently. */
static void servePeers(void) {
    /* Modes and rounds pair by index, so server 1 serves a "split" peer for 20 rounds. All three
       peers are started before any is waited for. */
    static const char* const modes[SERVER_COUNT] = {"whole", "split", "bytes"};
    static const char* const rounds[SERVER_COUNT] = {"40", "20", "4"};
    pid_t peers[SERVER_COUNT];
    int i;
    for (i = 0; i < SERVER_COUNT; ++i) {
        peers[i] = spawnPeer(startServer(i), modes[i], rounds[i], NULL);
    }
    for (i = 0; i < SERVER_COUNT; ++i) {
        check(peerSucceeded(peers[i]), "a TALVO peer saw a wrong reply");
        check(waitForDisconnects(i, 1), "\"{}\" after the peer left");
    }
}

/* XMS_stop with a peer connected delivers "{}" before it returns. */
static void stopWhileConnected(void) {
    int output = -1;
    char line[64];
    struct pollfd ready;
    const int before = disconnectsOf(0);
    pid_t peer;
    xms.stop(servers[0].handle);
    peer = spawnPeer(startServer(0), "hold", "2", &output);
    ready.fd = output;
    ready.events = POLLIN;
    /* Any output from the peer means it has finished its rounds while keeping its connection open. */
    check(poll(&ready, 1, WAIT_SECONDS * 1000) == 1 && read(output, line, sizeof(line)) > 0,
          "the holding peer finished its rounds");
    close(output);
    /* The count is read right after this stop returns, so the "{}" must already have been
       delivered by then. */
    xms.stop(servers[0].handle);
    check(disconnectsOf(0) == before + 1, "\"{}\" before XMS_stop returned");
    check(peerSucceeded(peer), "the holding peer saw the connection closed");
}

/* servers[1].handle is 2, so releasing it must make the next obtain return 2. After
   XMS_releaseAllHandles, numbering must restart at 1. */
static void handleTable(void) {
    check(xms.send(0, "{\"Command\":0}") == 1 && xms.send(-1, "{\"Command\":0}") == 1 &&
              xms.send(5000, "{\"Command\":0}") == 1,
          "XMS_send on invalid handles");
    check(xms.start(0, 1, onRequest0) == 1 && xms.start(-1, 1, onRequest0) == 1,
          "XMS_start on invalid handles");
    xms.releaseHandle(servers[1].handle);
    check(xms.obtainHandle() == servers[1].handle, "a released handle is reused");
    xms.releaseAllHandles();
    check(xms.obtainHandle() == 1, "handle 1 after XMS_releaseAllHandles");
    xms.releaseAllHandles();
}

int main(int argc, char** argv) {
    void* library;
    pthread_t workerThread;
    int i;
    if (argc != 3) {
        fprintf(stderr, "usage: xms_c_host LIBRARY PEER\n");
        return 2;
    }
    peerPath = argv[2];
    library = dlopen(argv[1], RTLD_LAZY);
    if (!library || !bindAll(library)) {
        fprintf(stderr, "cannot load %s: %s\n", argv[1], dlerror());
        return 1;
    }
    check(xms.getDllVersion() == 16, "XMS_getDllVersion");
    for (i = 0; i < SERVER_COUNT; ++i) {
        servers[i].handle = xms.obtainHandle();
        check(servers[i].handle == i + 1, "handles count up from 1");
    }
    /* The worker is started before any server, so scope jobs always have a consumer. */
    pthread_create(&workerThread, NULL, worker, NULL);
    servePeers();
    stopWhileConnected();
    /* Every server is stopped before the worker is told to quit, so no new job can arrive after
       the queue drains. */
    for (i = 0; i < SERVER_COUNT; ++i) {
        xms.stop(servers[i].handle);
    }
    pthread_mutex_lock(&lock);
    workerQuits = 1;
    pthread_cond_broadcast(&changed);
    pthread_mutex_unlock(&lock);
    pthread_join(workerThread, NULL);
    /* Runs last because XMS_releaseAllHandles invalidates every handle in servers[]. */
    handleTable();
    dlclose(library);
    if (failures) {
        fprintf(stderr, "%d check(s) failed\n", failures);
        return 1;
    }
    printf("C host: all checks passed\n");
    return 0;
}
