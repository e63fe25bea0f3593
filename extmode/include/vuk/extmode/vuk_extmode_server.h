#ifndef VUK_EXTMODE_SERVER_H
#define VUK_EXTMODE_SERVER_H

/* C interface of libVukExtModeServer. Results 0 and 1 mean success and failure. */

#ifdef __cplusplus
extern "C" {
#endif

/* Receives each request from TALVO as JSON text, and "{}" when the connection
   ends; called on the server's own thread, the text valid only during the call. */
typedef void (*XMS_Callback)(const char* json);

int XMS_getDllVersion(void);
int XMS_obtainHandle(void);
/* Refused from inside the handle's callback (XMS_releaseAllHandles: from inside
   any callback), as XMS_stop is: nothing is released and the server goes on. */
void XMS_releaseHandle(int handle);
void XMS_releaseAllHandles(void);
int XMS_start(int handle, unsigned int port, XMS_Callback callback);
/* 1 when the text does not convert, the handle is invalid, or the message
   would take what the server holds for TALVO past 1024 messages or 64 MiB. */
int XMS_send(int handle, const char* json);
/* A scope data reply (command 4) from arrays, without JSON text: TALVO gets the
   same bytes as from XMS_send with
   {"Command":4,"TransactionId":t,"ErrorCode":e,"NumSamples":numSamples,
    "SampleTime":s,"Signals":[numSignals values],"Samples":[numSamples values]}.
   The arrays are copied before it returns. 1 as for XMS_send, and for a
   negative count or a null array with a count above 0. */
int XMS_sendScopeData(int handle, int transactionId, int errorCode, float sampleTime, const int* signals,
                      int numSignals, const float* samples, int numSamples);
void XMS_stop(int handle);

/* The same functions as pointer types, for hosts that bind them with dlsym. */
typedef int (*XMS_getDllVersion_fn)(void);
typedef int (*XMS_obtainHandle_fn)(void);
typedef void (*XMS_releaseHandle_fn)(int handle);
typedef void (*XMS_releaseAllHandles_fn)(void);
typedef int (*XMS_start_fn)(int handle, unsigned int port, XMS_Callback callback);
typedef int (*XMS_send_fn)(int handle, const char* json);
typedef int (*XMS_sendScopeData_fn)(int handle, int transactionId, int errorCode, float sampleTime,
                                    const int* signals, int numSignals, const float* samples, int numSamples);
typedef void (*XMS_stop_fn)(int handle);

#ifdef __cplusplus
}
#endif

#endif
