#ifndef INC_epicsMessageQueue_H
#define INC_epicsMessageQueue_H

#include <stddef.h>

/* A bounded queue of fixed-size messages. Sending never blocks and takes no lock, so it is safe
   from threads that must not wait (such as a camera stream's thread). */
typedef struct epicsMessageQueueOSD *epicsMessageQueueId;

#ifdef __cplusplus
extern "C" {
#endif
/* NULL on failure (capacity or size 0, or no memory). */
epicsMessageQueueId epicsMessageQueueCreate(unsigned int capacity, unsigned int maximumMessageSize);
void epicsMessageQueueDestroy(epicsMessageQueueId id);
/* 0 when sent; non-zero when the queue is full or the message is too large. */
int epicsMessageQueueTrySend(epicsMessageQueueId id, void *message, unsigned int messageSize);
/* Bytes received, or -1 when nothing came within timeout seconds (or the buffer is too small). */
int epicsMessageQueueReceiveWithTimeout(epicsMessageQueueId id, void *message, unsigned int size,
                                        double timeout);
/* Waits without limit; bytes received. */
int epicsMessageQueueReceive(epicsMessageQueueId id, void *message, unsigned int size);
int epicsMessageQueueTryReceive(epicsMessageQueueId id, void *message, unsigned int size);
/* Messages waiting. */
int epicsMessageQueuePending(epicsMessageQueueId id);
#ifdef __cplusplus
}
#endif

#endif
