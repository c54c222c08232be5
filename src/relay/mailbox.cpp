/*
 * HTTP handlers for pending envelopes held per recipient. A deposit is validated, then counted and
 * inserted in one write job. A fetch concatenates the stored JSON of newer entries into an array.
 * A delete removes one envelope by recipient and id. Cleanup purges entries that are too old or
 * past their own expiry. Each reply carries a status, a content type and a body ending in a
 * newline.
 */
#include "relay/mailbox.h"

#include "identity/identity.h"

namespace kivora::relay {
namespace {

// Distinguishes the two refusals of the deposit job from database failures.
const Error kErrFull = Error::New("relay: alıcının kutusu dolu");
const Error kErrExists = Error::New("relay: zarf zaten var");

}  // namespace

Reply Reply::Text(int status, std::string_view text) {
  Reply r;
  r.status = status;
  r.type = "text/plain; charset=utf-8";
  r.body = std::string(text) + "\n";
  return r;
}

Reply Reply::Json(std::string body) {
  Reply r;
  r.type = "application/json";
  r.body = std::move(body);
  r.body += "\n";
  return r;
}

PutCheck CheckPut(std::string_view recipient, std::string_view body, int64_t now) {
  PutCheck c;
  auto env = mailbox::Parse(body);
  // One 400 covers four cases: unparsable body, To differing from the path recipient, malformed
  // ID, or empty Sealed.
  if (!env.ok() || env->To != recipient || !mailbox::IsID(env->ID) || env->Sealed.empty()) {
    c.refusal = Reply::Text(400, "zarf");
    return c;
  }
  // Expiry must lie strictly after now and at most kMaxAhead beyond it, so ExpiresAt == now is
  // refused.
  if (env->ExpiresAt <= now || env->ExpiresAt > now + kMaxAhead) {
    c.refusal = Reply::Text(400, "geçerlilik süresi");
    return c;
  }
  c.ok = true;
  c.env = std::move(*env);
  return c;
}

Reply MailboxPut(store::Store& st, std::string_view recipient, std::string_view body, int64_t now) {
  PutCheck c = CheckPut(recipient, body, now);
  if (!c.ok) return c.refusal;
  // The re-serialized envelope is stored, not the raw request body, so reads return a uniform
  // form.
  std::string stored = c.env.Json();
  std::string to(recipient);
  // Counting and inserting in one job of the single writer keeps the cap exact
  // under concurrent deposits.
  Error err = st.Write(
      [&](store::Conn& conn) -> Error {
        auto count = conn.Prepare("SELECT count(*) FROM mailbox_pending WHERE recipient=?");
        if (!count.ok()) return count.error();
        count->Bind(1, to);
        auto row = count->Step();
        if (!row.ok()) return row.error();
        // A recipient already holding kMaxPending entries is refused; the count query normally
        // yields one row.
        if (*row && count->Int(0) >= kMaxPending) return kErrFull;
        auto ins = conn.Prepare("INSERT INTO mailbox_pending(id, recipient, envelope, created_at) VALUES(?,?,?,?)");
        if (!ins.ok()) return ins.error();
        ins->Bind(1, c.env.ID).Bind(2, to).Bind(3, stored).Bind(4, now);
        // Every insert failure is wrapped as kErrExists and so answered with 409.
        if (Error e = ins->Run()) return Error::Wrap(kErrExists, e.Text());
        return {};
      },
      true);
  if (err.Is(kErrFull)) return Reply::Text(429, "alıcının kutusu dolu");
  if (err.Is(kErrExists)) return Reply::Text(409, "zarf zaten var");
  if (err) return Reply::Text(500, "store");
  Reply r;
  r.status = 204;
  return r;
}

Reply MailboxGet(store::Store& st, std::string_view recipient, int64_t since) {
  std::string out = "[";
  Error err = st.Read([&](store::Conn& conn) -> Error {
    // The strict comparison excludes entries whose created_at equals `since`.
    auto q = conn.Prepare("SELECT envelope FROM mailbox_pending WHERE recipient=? AND created_at>? ORDER BY created_at");
    if (!q.ok()) return q.error();
    q->Bind(1, recipient).Bind(2, since);
    bool first = true;
    for (;;) {
      auto row = q->Step();
      if (!row.ok()) return row.error();
      if (!*row) break;
      if (!first) out += ",";
      first = false;
      // Each stored value is JSON written by Json(), so splicing it in raw keeps the array well
      // formed.
      out += q->Text(0);
    }
    return {};
  });
  if (err) return Reply::Text(500, "store");
  out += "]";
  return Reply::Json(std::move(out));
}

Reply MailboxDelete(store::Store& st, std::string_view recipient, std::string_view id) {
  std::string to(recipient), key(id);
  Error err = st.Write(
      [&](store::Conn& conn) -> Error {
        auto del = conn.Prepare("DELETE FROM mailbox_pending WHERE recipient=? AND id=?");
        if (!del.ok()) return del.error();
        del->Bind(1, to).Bind(2, key);
        // Deleting an absent id still succeeds, giving 204.
        return del->Run();
      },
      true);
  if (err) return Reply::Text(500, "store");
  Reply r;
  r.status = 204;
  return r;
}

Result<int64_t> MailboxCleanup(store::Store& st, int64_t now) {
  int64_t removed = 0;
  Error err = st.Write(
      [&](store::Conn& conn) -> Error {
        auto del = conn.Prepare(
            "DELETE FROM mailbox_pending WHERE created_at < ? OR json_extract(envelope, '$.exp') < ?");
        if (!del.ok()) return del.error();
        del->Bind(1, now - kMaxAge).Bind(2, now);
        if (Error e = del->Run()) return e;
        // Changes() is read inside the job, right after the DELETE, so it counts that statement's
        // rows.
        removed = conn.Changes();
        return {};
      },
      true);
  if (err) return err;
  return removed;
}

}  // namespace kivora::relay
