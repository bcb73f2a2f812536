// Free heap pages stay resident after a call unless the heap is asked to give
// them back; a call that frees much at its end asks once, there.
#pragma once

namespace tanvor {

// Gives the process heap's free pages back to the system where the C library
// can (glibc); elsewhere does nothing.
void release_free_heap_pages();

}  // namespace tanvor
