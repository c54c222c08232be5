// File transfer in the Core: offers to room members, the user's answers,
// streaming accepted files on the file channel, and saving and verifying what
// arrives in the download folder.
#include <algorithm>
#include <chrono>

#include "app/bodies.h"
#include "app/core.h"
#include "base/id.h"
#include "filexfer/filexfer.h"

namespace kivora::app {
namespace {

using Clock = std::chrono::steady_clock;

// At most four outgoing files are kept at once, and each entry lives until every one of its
// recipients is done. A fifth send while four are still pending is refused with "files.busy".
constexpr size_t kMaxOut = 4;
// Caps the incoming offers held for the user's answer or being received; offers beyond it are
// dropped without reaching the interface.
constexpr size_t kMaxIn = 16;
// Progress statuses are throttled to one per 200 ms per transfer on both the sending and the
// receiving side; final states are always published.
constexpr auto kProgressEvery = std::chrono::milliseconds(200);

// Builds the status the interface shows for one transfer; `out` is true on the sending side.
// Callers add Err, Total, Done or Path as each case needs.
msg::FileStatus Status(const std::string& id, const std::string& peer, const std::string& name, bool out,
                       std::string state) {
  msg::FileStatus s;
  s.ID = id;
  s.Peer = peer;
  s.Name = name;
  s.Out = out;
  s.State = std::move(state);
  return s;
}

}  // namespace

// An outgoing file: the offer that was sent, its bytes, and the recipients still owed an outcome.
struct Core::FileGroup::OutFile {
  filexfer::Offer offer;
  std::shared_ptr<const Bytes> data;  // shared by the recipients' streams, never changed
  // Recipients not finished yet, whether unanswered or still streaming; outDone erases the whole
  // entry when this set empties.
  std::set<std::string> wait;
  std::set<std::string> streaming;  // recipients whose stream has started
};

// An incoming offer; rx stays empty until the user accepts, then holds the receiver writing into
// the download folder.
struct Core::FileGroup::InFile {
  filexfer::Offer offer;
  std::string from;
  std::optional<filexfer::Receiver> rx;
  // Time of the last published progress; it starts at the clock's epoch, so the first frame always
  // publishes.
  Clock::time_point last{};
};

Core::FileGroup::FileGroup() = default;
Core::FileGroup::~FileGroup() = default;

void Core::onFilePick() {
  // No platform file picker on this system yet.
  msg::FilePicked p;
  p.Err = "files.pick_unsupported";
  bus->Publish(kTopicRoom, p);
}

void Core::onFileShow(const std::string& path) {
  Log.Warn("klasör açılamadı", {{"err", Error::New("app: dosya yöneticisi desteklenmiyor")}, {"path", path}});
}

void Core::onDocPick() { notYet("ui.doc.pick", ""); }

void Core::onFileSend(const msg::FileSend& f) {
  std::shared_ptr<netsync::Session> s;
  bool host;
  std::string hostID;
  {
    std::lock_guard lock(net_.mu);
    s = net_.sess;
    host = net_.isHost;
    hostID = net_.host;
  }
  if (!s) return;
  // A participant takes the host from the session itself rather than from the stored host ID.
  if (!host) hostID = s->HostID();
  std::vector<std::string> to = host ? f.To : std::vector<std::string>{hostID};
  const auto present = s->Peers();
  std::vector<std::string> recipients;
  for (const auto& id : to) {
    if (present.count(id) && std::find(recipients.begin(), recipients.end(), id) == recipients.end())
      recipients.push_back(id);
  }
  if (recipients.empty()) return;

  // When no offer can be made for the data, the interface hears "files.too_big" with no ID or
  // peer.
  auto offer = filexfer::NewOffer(id::New(), f.Name, f.Data);
  if (!offer) {
    auto st = Status("", "", f.Name, true, "failed");
    st.Err = "files.too_big";
    bus->Publish(kTopicRoom, st);
    return;
  }
  bool busy = false;
  {
    // The capacity check and the insertion share one lock, so concurrent sends cannot push the map
    // past kMaxOut.
    std::lock_guard lock(files_.mu);
    busy = files_.out.size() >= kMaxOut;
    if (!busy) {
      FileGroup::OutFile o;
      o.offer = *offer;
      // One copy of the bytes is made here and shared read-only by every recipient's stream.
      o.data = std::make_shared<const Bytes>(f.Data);
      o.wait.insert(recipients.begin(), recipients.end());
      files_.out.emplace(offer->ID, std::move(o));
    }
  }
  if (busy) {
    auto st = Status("", "", f.Name, true, "failed");
    st.Err = "files.busy";
    bus->Publish(kTopicRoom, st);
    return;
  }
  // Only the offer travels on the control channel; the bytes follow after that recipient's accept
  // reaches onFileAnswer.
  const identity::Ctl c = identity::NewCtl(identity::kCtlFileOffer, filexfer::OfferToJson(*offer));
  const std::string name = filexfer::SanitizeName(offer->Name);
  for (const auto& r : recipients) {
    // A recipient the offer could not reach is taken out of the wait set at once, so the entry is
    // not held for an answer that cannot come.
    if (Error e = s->SendCtl(r, c)) {
      outDone(offer->ID, r);
      auto st = Status(offer->ID, r, name, true, "failed");
      st.Err = "files.send_failed";
      bus->Publish(kTopicRoom, st);
    } else {
      auto st = Status(offer->ID, r, name, true, "offered");
      st.Total = offer->Size;
      bus->Publish(kTopicRoom, st);
    }
  }
}

// Called once per recipient outcome; the entry goes when its last recipient finishes. Unknown IDs,
// for example after dropFiles cleared the map, are ignored.
void Core::outDone(const std::string& id, const std::string& peer) {
  std::lock_guard lock(files_.mu);
  auto it = files_.out.find(id);
  if (it == files_.out.end()) return;
  it->second.wait.erase(peer);
  if (it->second.wait.empty()) files_.out.erase(it);
}

void Core::onFileCtl(const std::string& from, const identity::Ctl& ctl) {
  if (ctl.T == identity::kCtlFileOffer) {
    onFileOffer(from, ctl.Payload);
  } else if (ctl.T == identity::kCtlFileAccept) {
    onFileAnswer(from, ctl.Payload);
  }
}

// A participant accepts offers only from the host; the host accepts offers from any member.
void Core::onFileOffer(const std::string& from, const std::string& payload) {
  {
    std::lock_guard lock(net_.mu);
    if (!net_.isHost && from != net_.host) return;
  }
  auto offer = filexfer::OfferFromJson(payload);
  if (!offer || !offer->Valid()) return;
  // The name is sanitised before it is stored, so later statuses and the receiver all use the
  // cleaned name.
  offer->Name = filexfer::SanitizeName(offer->Name);
  {
    std::lock_guard lock(files_.mu);
    // A duplicate ID or an offer beyond kMaxIn is ignored, and the sender gets no answer.
    if (files_.in.count(offer->ID) || files_.in.size() >= kMaxIn) return;
    FileGroup::InFile in;
    in.offer = *offer;
    in.from = from;
    files_.in.emplace(offer->ID, std::move(in));
  }
  // The last field carries filexfer::Risky of the cleaned name, for the interface to show with the
  // offer.
  bus->Publish(kTopicRoom, msg::FileOffer{offer->ID, from, offer->Name, offer->Size, filexfer::Risky(offer->Name)});
}

void Core::onFileAccept(const std::string& id) { answerFile(id, true); }
void Core::onFileReject(const std::string& id) { answerFile(id, false); }

// Only an offer still awaiting an answer can be answered; once rx exists, a repeated accept or a
// late reject does nothing. The receiver is created under the lock; a reject, or a receiver that
// cannot be prepared, erases the entry.
void Core::answerFile(const std::string& id, bool accept) {
  filexfer::Offer offer;
  std::string from;
  Error prep;
  {
    std::lock_guard lock(files_.mu);
    auto it = files_.in.find(id);
    if (it == files_.in.end() || it->second.rx) return;
    offer = it->second.offer;
    from = it->second.from;
    if (accept) {
      auto rx = filexfer::NewReceiver(offer, Downloads);
      if (rx) {
        it->second.rx.emplace(std::move(*rx));
      } else {
        prep = rx.error();
        files_.in.erase(it);
      }
    } else {
      files_.in.erase(it);
    }
  }
  if (prep) {
    // The sender hears nothing and keeps its offer open.
    Log.Warn("dosya klasörü hazırlanamadı", {{"err", prep}});
    auto st = Status(id, from, offer.Name, false, "failed");
    st.Err = "files.save_failed";
    bus->Publish(kTopicRoom, st);
    return;
  }
  // The answer is sent best effort and its send error is ignored; with no session the sender hears
  // nothing.
  if (auto s = session()) {
    (void)s->SendCtl(from, identity::NewCtl(identity::kCtlFileAccept, FileAnswerBody{id, accept}.Json()));
  }
  if (accept) {
    auto st = Status(id, from, offer.Name, false, "receiving");
    st.Total = offer.Size;
    bus->Publish(kTopicRoom, st);
  }
}

// Sending side: the accept or decline of one recipient for one offer.
void Core::onFileAnswer(const std::string& from, const std::string& payload) {
  auto b = FileAnswerBody::Parse(payload);
  if (!b) return;
  filexfer::Offer offer;
  std::shared_ptr<const Bytes> data;
  {
    std::lock_guard lock(files_.mu);
    auto it = files_.out.find(b->ID);
    // One answer per recipient: a repeated accept would start a second full
    // stream, and a late decline would report a running stream as rejected.
    if (it == files_.out.end() || !it->second.wait.count(from) || it->second.streaming.count(from)) return;
    // Checking and marking under the same lock means only one of two racing accepts can start a
    // stream.
    if (b->Accept) it->second.streaming.insert(from);
    offer = it->second.offer;
    data = it->second.data;
  }
  if (b->Accept) {
    // The stream runs on a task and captures the shared bytes, so they stay alive even if
    // dropFiles clears the entry meanwhile.
    tasks_.Go([this, from, data, offer] { streamFile(from, *data, offer); });
    return;
  }
  // A decline finishes this recipient at once.
  outDone(b->ID, from);
  bus->Publish(kTopicRoom, Status(b->ID, from, filexfer::SanitizeName(offer.Name), true, "rejected"));
}

// Cuts frames of kChunkSize bytes and sends them in batches of 16 chunks; a file of 40 chunks goes
// out as batches of 16, 16 and 8 frames. Done's destructor calls outDone on every return, whether
// sent, failed or without a session.
void Core::streamFile(const std::string& peer, const Bytes& data, const filexfer::Offer& offer) {
  struct Done {
    Core* c;
    const std::string& id;
    const std::string& peer;
    ~Done() { c->outDone(id, peer); }
  } done{this, offer.ID, peer};
  auto s = session();
  if (!s) return;
  auto st = Status(offer.ID, peer, filexfer::SanitizeName(offer.Name), true, "sending");
  st.Total = offer.Size;
  auto fail = [&] {
    st.State = "failed";
    st.Err = "files.send_failed";
    bus->Publish(kTopicRoom, st);
  };
  Clock::time_point last{};
  // 256 KiB per call: the peer sends a batch in one trip into the WebRTC
  // stack instead of one trip per frame; progress is reported between batches.
  // Frames are cut batch by batch, so a recipient costs 256 KiB, not a copy of the file.
  constexpr size_t kBatchBytes = 16 * filexfer::kChunkSize;
  std::vector<Bytes> batch;
  // The inner loop advances off in whole chunks, so off can pass data.size() after the last batch;
  // the progress value is therefore clamped to offer.Size.
  for (size_t off = 0; off < data.size();) {
    batch.clear();
    for (size_t end = std::min(data.size(), off + kBatchBytes); off < end; off += filexfer::kChunkSize) {
      auto f = filexfer::FrameAt(offer.ID, data, off);
      if (!f) return fail();
      batch.push_back(std::move(*f));
    }
    if (Error e = s->SendFile(peer, batch)) return fail();
    auto now = Clock::now();
    // last starts at the epoch, so the first batch always reports progress.
    if (now - last >= kProgressEvery) {
      st.Done = std::min<int64_t>(offer.Size, static_cast<int64_t>(off));
      bus->Publish(kTopicRoom, st);
      last = now;
    }
  }
  st.State = "sent";
  st.Done = offer.Size;
  bus->Publish(kTopicRoom, st);
}

// The first byte tells the channel's two kinds apart: frames starting with filexfer::kFrameKind
// are file transfers, and all others go to the picture assembler. Empty messages are dropped.
void Core::onFile(const std::string& from, ByteView m) {
  if (m.empty()) return;
  if (m[0] == filexfer::kFrameKind) {
    onFileFrame(from, m);
  } else {
    onBlobFrame(from, m);
  }
}

// A frame counts only for an accepted offer and only from the member who made it. The write, the
// progress snapshot and the removal of a finished or failed entry share one lock, and the status
// is published after the lock is released.
void Core::onFileFrame(const std::string& from, ByteView frame) {
  auto f = filexfer::ParseFrame(frame);
  if (!f) return;
  msg::FileStatus st;
  bool publish = false;
  Error err;
  filexfer::Receiver::Written w;
  {
    std::lock_guard lock(files_.mu);
    auto it = files_.in.find(f->ID);
    if (it == files_.in.end() || !it->second.rx || it->second.from != from) return;
    FileGroup::InFile& in = it->second;
    auto r = in.rx->Write(f->Offset, f->Chunk);
    st = Status(f->ID, from, in.offer.Name, false, "receiving");
    st.Done = in.rx->Got();
    st.Total = in.offer.Size;
    auto now = Clock::now();
    if (now - in.last >= kProgressEvery) {
      in.last = now;
      publish = true;
    }
    if (!r) {
      err = r.error();
      // The entry is erased on a write error, so later frames with this ID are ignored.
      files_.in.erase(it);
    } else if (r->Finished) {
      w = *r;
      files_.in.erase(it);
    }
  }
  if (err) {
    Log.Warn("dosya alınamadı", {{"err", err}});
    st.State = "failed";
    // Corruption gets its own key; every other write error shows as a save failure.
    st.Err = err.Is(filexfer::kErrCorrupt) ? "files.corrupt" : "files.save_failed";
    bus->Publish(kTopicRoom, st);
  } else if (w.Finished) {
    st.State = "saved";
    st.Path = w.Path.string();
    bus->Publish(kTopicRoom, st);
  } else if (publish) {
    bus->Publish(kTopicRoom, st);
  }
}

// Called from stopNet. Accepted incoming files have their receivers aborted and both maps are
// cleared; streams already running keep their shared bytes, and their outDone calls then find no
// entry.
void Core::dropFiles() {
  std::lock_guard lock(files_.mu);
  for (auto& [id, in] : files_.in)
    if (in.rx) in.rx->Abort();
  files_.in.clear();
  files_.out.clear();
}

}  // namespace kivora::app
