// The mailbox routes: sealed envelopes kept in the store's mailbox_pending table
// for a recipient until it collects them or they expire. Anyone may deposit;
// only the recipient, by a signed request, may read or delete.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/mailbox/mailbox.h"
#include "store/store.h"

namespace kivora::relay {

// One answer of a route: the status, its content type and body.
struct Reply {
  int status = 200;
  std::string type;
  std::string body;
  static Reply Text(int status, std::string_view text);  // a plain text line
  static Reply Json(std::string body);
};

inline constexpr size_t kMaxPutBody = 4194304;
inline constexpr int64_t kMaxPending = 1000;
inline constexpr int64_t kMaxAhead = 721 * 3600;     // seconds an expiry may lie ahead
inline constexpr int64_t kMaxAge = 30 * 24 * 3600;   // seconds a deposit is kept at most

// Checks a deposit for `recipient` at `now`: the error reply, or the envelope.
struct PutCheck {
  bool ok = false;
  Reply refusal;
  mailbox::Envelope env;
};
PutCheck CheckPut(std::string_view recipient, std::string_view body, int64_t now);

// The statements behind the routes; each returns the reply to send.
Reply MailboxPut(store::Store& st, std::string_view recipient, std::string_view body, int64_t now);
Reply MailboxGet(store::Store& st, std::string_view recipient, int64_t since);
Reply MailboxDelete(store::Store& st, std::string_view recipient, std::string_view id);
// Removes envelopes past their expiry or older than 30 days; the count removed.
Result<int64_t> MailboxCleanup(store::Store& st, int64_t now);

}  // namespace kivora::relay
