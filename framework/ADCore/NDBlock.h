#ifndef INC_NDBlock_H
#define INC_NDBlock_H

/* Shared by the array sources of the layer; not part of its public interface. */

#include <stddef.h>

/* Data blocks of pool arrays: 64-byte aligned, whole 64-byte lines. Large blocks are mapped
   exactly, in whole pages, so a frame-sized block costs its pages and no more (an aligned
   allocation of that size costs the allocator an extra page each). size is the block's size as
   allocated. */
void *ndBlockAlloc(size_t size);
void ndBlockFree(void *block, size_t size);

#endif
