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

}  // namespace chat
