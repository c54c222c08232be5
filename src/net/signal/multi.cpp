// The fan-out transport: every configured channel at once. Reads are merged and
// de-duplicated by signature; a send goes through the first channel that works
// and then, best effort, through the ones after it.
#include <map>
#include <mutex>

#include "net/signal/incoming.h"
#include "net/signal/transport.h"

namespace kivora::signal {
namespace {

using namespace std::chrono_literals;

class MultiTransport : public Transport {
 public:
  // One reader task per part starts at construction and feeds the shared queue.
  explicit MultiTransport(std::vector<std::unique_ptr<Transport>> parts) : parts_(std::move(parts)) {
    for (auto& p : parts_) {
      Transport* part = p.get();
      CancelToken tok = ctx_.Token();
      tasks_.Go([this, part, tok] { ReadLoop(part, tok); });
    }
  }

  ~MultiTransport() override { Close(); }

  Error Send(const CancelToken& ctx, std::string_view type, const std::string& to, const std::string& room,
             std::string_view body) override {
    std::string joined;
    // Parts are tried in order; after the first success the later parts are sent to with errors
    // ignored. If all fail, their error texts are joined; with no parts the result is
    // kErrNotConfigured.
    for (size_t i = 0; i < parts_.size(); ++i) {
      Error e = parts_[i]->Send(ctx, type, to, room, body);
      if (!e) {
        for (size_t k = i + 1; k < parts_.size(); ++k) (void)parts_[k]->Send(ctx, type, to, room, body);
        return {};
      }
      if (!joined.empty()) joined += "\n";
      joined += e.Text();
    }
    return Error::New(joined.empty() ? kErrNotConfigured.Text() : joined);
  }

  Result<identity::Envelope> Read(const CancelToken& ctx) override {
    return PopIncoming(incoming_, ctx);
  }

  // Readers are stopped and awaited before the parts are closed, so no ReadLoop uses a closed
  // part.
  void Close() override {
    std::call_once(close_once_, [this] {
      ctx_.Cancel();
      incoming_.Close();
      tasks_.Wait();
      for (auto& p : parts_) p->Close();
    });
  }

 private:
  void ReadLoop(Transport* part, const CancelToken& tok) {
    while (!tok.Cancelled()) {
      auto env = part->Read(tok);
      if (!env) {
        // Errors other than kErrClosed retry at once.
        if (tok.Cancelled() || env.error().Is(kErrClosed)) return;
        continue;
      }
      if (Fresh(env->Sig)) incoming_.Push(std::move(*env), tok);
    }
  }

  // Drops envelopes whose signature was already seen from any part. Pruning runs only past 1024
  // entries and removes those older than 15 min, so the map can exceed 1024 when all are recent.
  bool Fresh(const Bytes& sig) {
    std::string key(sig.begin(), sig.end());
    auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(seen_mu_);
    if (seen_.count(key)) return false;
    seen_[key] = now;
    if (seen_.size() > 1024) std::erase_if(seen_, [&](const auto& kv) { return now - kv.second > 900s; });
    return true;
  }

  std::vector<std::unique_ptr<Transport>> parts_;
  Incoming incoming_{32};
  std::mutex seen_mu_;
  std::map<std::string, std::chrono::steady_clock::time_point> seen_;
  std::once_flag close_once_;
  CancelSource ctx_;
  TaskGroup tasks_;
};

}  // namespace

std::unique_ptr<Transport> NewMultiTransport(std::vector<std::unique_ptr<Transport>> parts) {
  return std::make_unique<MultiTransport>(std::move(parts));
}

}  // namespace kivora::signal
