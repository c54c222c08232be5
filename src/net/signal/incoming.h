// The queue between a transport's receivers and its one reader (internal).
#pragma once

#include "base/queue.h"
#include "net/signal/transport.h"

namespace kivora::signal {

using Incoming = BoundedQueue<identity::Envelope>;

// The next envelope; the caller's context error, or kErrClosed once the queue
// was closed and is empty.
inline Result<identity::Envelope> PopIncoming(Incoming& q, const CancelToken& ctx) {
  auto env = q.Pop(ctx);
  if (env) return std::move(*env);
  if (ctx.Cancelled()) return kErrContext;
  return kErrClosed;
}

}  // namespace kivora::signal
