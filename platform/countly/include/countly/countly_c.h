#ifndef COUNTLY_COUNTLY_C_H
#define COUNTLY_COUNTLY_C_H
/* A usage-analytics client for one session per process. Every function
   returns 0 on success and a positive code otherwise (see below); all may
   be called from any thread. */

#ifdef __cplusplus
extern "C" {
#endif

typedef enum CountlyLogLevel {
  COUNTLY_LOG_NONE = 0,
  COUNTLY_LOG_DEBUG = 1,
  COUNTLY_LOG_WARNING = 2,
  COUNTLY_LOG_ERROR = 3,
  COUNTLY_LOG_FATAL = 4
} CountlyLogLevel;

typedef struct Countly_C_SegmentationParam_ {
  const char* key;   /* UTF-8 */
  const char* value; /* UTF-8 */
} Countly_C_SegmentationParam_;

typedef void (*CountlyLogFunction)(CountlyLogLevel level, const char* message);

enum {
  COUNTLY_OK = 0,
  COUNTLY_BAD_ARGUMENT = 1,
  COUNTLY_BAD_STATE = 2,   /* not initialised, not started, already started */
  COUNTLY_STATE_FILE = 3,  /* the state file cannot be read or written */
  COUNTLY_SEND_FAILED = 4  /* a request was not accepted; it stays queued */
};

/* Null: no logging. */
int countly_c_setLogFunction(CountlyLogFunction function);
/* server: "https://host", "http://host:port" or a bare host name (https on
   the port). Requests queued in an existing state file are kept. */
int countly_c_init(const char* server, int port, const char* appKey, const char* appVersion, const char* statePath);
int countly_c_setFlushIntervalSeconds(int seconds);
int countly_c_setDeviceID(const char* deviceID);
/* Queues the session's beginning and starts the flush timer. */
int countly_c_start(void);
/* second may be null; params may be null when paramCount is 0. */
int countly_c_recordEvent(const char* key, const char* second, const Countly_C_SegmentationParam_* params,
                          int paramCount, int count, double sum);
int countly_c_recordScreenView(const char* name, const Countly_C_SegmentationParam_* params, int paramCount);
/* Sends every queued request now. */
int countly_c_flush(void);
/* Queues the session's end, flushes and stops the timer. */
int countly_c_end(void);

#ifdef __cplusplus
}
#endif

#endif
