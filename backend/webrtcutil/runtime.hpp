#pragma once

#include <glib.h>

#include <functional>

#include "base/error.hpp"

// The two threads the view owns: the GLib main loop (state reports, timers)
// and the disposal thread (stopping pipelines, which blocks for milliseconds
// and must never run on one of webrtcbin's own threads).
namespace webrtcutil::runtime {

// gst_init, element checks, the threads, and the DTLS certificate; once.
base::Status Start();
bool Started();

// The main loop's context, for timers attached by the view.
GMainContext* Context();
// Queues fn to run on the main-loop thread, after what is queued already.
void Post(std::function<void()> fn);
// Queues fn to run on the disposal thread, in order.
void Dispose(std::function<void()> fn);
// Returns once every disposal queued before the call has run.
void WaitDisposals();

}  // namespace webrtcutil::runtime
