#pragma once

// The scheduling of the call's worker threads (stream writers and readers,
// video encoders and decoders).

namespace chat {

// Marks the calling thread as a batch thread. The UI thread wakes these
// workers many times a frame (each frame queued to a peer, each picture to a
// coder); a batch thread that wakes does not preempt the thread that woke it,
// so the UI thread finishes its frame before the work it handed over runs,
// instead of waiting for the processor again after every hand-over. Best
// effort: the thread runs as it was when the system refuses.
void run_as_media_worker();

// Raises the calling thread above ordinary ones (nice -10) where the system
// allows it, for the threads that only move call frames between a
// connection and a queue: they run for microseconds per frame, and every
// wait for the processor is added to each word and picture under load.
// Best effort: refused (no privilege), the thread runs at the default.
void run_as_media_io_thread();
inline constexpr int MEDIA_IO_NICE = -10;

// Names the calling thread (at most 15 characters are kept), so that a
// look at the process's threads tells the call's workers apart.
void name_media_thread(const char* name);

}  // namespace chat
