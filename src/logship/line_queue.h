// The bounded line queue between a log command's reader and its pusher.
//
// The reader puts lines (each with its closing "\n") in and closes the
// queue when it has no more; the pusher takes them out, several under one
// lock. The reader blocks while the queue holds `capacity` lines, which is
// how a slow host agent slows the reader down. See common/bounded_queue.h
// for the contract of each call.
#ifndef SHIFTPOST_LOGSHIP_LINE_QUEUE_H_
#define SHIFTPOST_LOGSHIP_LINE_QUEUE_H_

#include <string>

#include "common/bounded_queue.h"

namespace shiftpost::logship {

using LineQueue = BoundedQueue<std::string>;

}  // namespace shiftpost::logship

#endif  // SHIFTPOST_LOGSHIP_LINE_QUEUE_H_
