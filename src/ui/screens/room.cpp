/*
 * Shows a room's state as the bus reports it and offers a way back to the lobby. The constructor
 * seeds the people list with the user and the configured names, and OnEvent folds Welcome, Roster,
 * PeerInfo, NetStatus and RoomLock messages into the config, the people list, the connection state
 * and the lock flag. Draw only reads that state. Update watches for the leave button or Ctrl+W,
 * publishes the end command and hands back a new Lobby on the same context. People are matched by
 * ID through upsert, so repeated reports about one person update a single entry.
 */
#include "ui/screens/room.h"

#include "i18n/i18n.h"
#include "ui/icons/icons.h"
#include "ui/screens/lobby.h"

namespace kivora::ui::screens {

using render::Rect;
namespace w = widgets;

RoomScreen::RoomScreen(std::shared_ptr<Context> ctx, msg::LessonConfig cfg)
    : ctx_(std::move(ctx)), cfg_(std::move(cfg)) {
  // An empty Me falls back to the context's ID, so the user's entry and the "you" label below use
  // the local ID.
  if (cfg_.Me.empty()) cfg_.Me = ctx_->Me;
  // The user is in the room from the start; others arrive through the roster.
  upsert(msg::PeerInfo{cfg_.Me, ctx_->SavedName, true, ""});
  // These go through upsert too, so an ID already listed, the user's included, is updated in place
  // and its non-empty name replaces the saved one.
  for (const auto& [id, name] : cfg_.Names) upsert(msg::PeerInfo{id, name, true, ""});
}

// A 180×42 button whose right edge sits 32 units from the window's right; the height is unused.
// For W = 1000 it starts at x = 788.
Rect RoomScreen::LeaveRect(float W, float) { return Rect{W - 32 - 180, 26, 180, 42}; }

// A linear search by ID: a match keeps its position, keeps a known name when the report's is
// empty, and always takes Up and Gone from the report. Unknown IDs are appended, which gives
// People() its first-seen order.
void RoomScreen::upsert(const msg::PeerInfo& p) {
  for (auto& q : people_) {
    if (q.ID == p.ID) {
      if (!p.Name.empty()) q.Name = p.Name;
      q.Up = p.Up;
      q.Gone = p.Gone;
      return;
    }
  }
  people_.push_back(p);
}

// Message types not matched here are ignored.
void RoomScreen::OnEvent(const std::any& m) {
  if (const auto* wl = std::any_cast<msg::Welcome>(&m)) {
    cfg_.Policy = wl->Policy;
    cfg_.HostID = wl->HostID;
    hostName_ = wl->HostName;
  } else if (const auto* ro = std::any_cast<msg::Roster>(&m)) {
    for (const auto& p : ro->People) upsert(p);
  } else if (const auto* pi = std::any_cast<msg::PeerInfo>(&m)) {
    upsert(*pi);
  } else if (const auto* ns = std::any_cast<msg::NetStatus>(&m)) {
    net_ = ns->State;
  } else if (const auto* lk = std::any_cast<msg::RoomLock>(&m)) {
    locked_ = lk->On;
  }
}

std::unique_ptr<Screen> RoomScreen::Update(const render::Input& in, double) {
  ptr_.Record(in);
  // A press inside the leave button or Ctrl+W ends the lesson; the returned Lobby replaces this
  // screen from the next tick.
  if ((in.Down && LeaveRect(float(in.W), float(in.H)).Contains(in.MouseX, in.MouseY)) || in.HasKey("ctrl+W")) {
    ctx_->Publish(kTopicUI, msg::Command{"ui.lesson.end", "", ""});
    return std::make_unique<Lobby>(ctx_);
  }
  return nullptr;
}

void RoomScreen::Draw(render::Renderer& r) {
  const w::Theme& t = *ctx_->Theme;
  float W = 0, H = 0;
  r.Size(W, H);
  r.Clear(t.Bg);
  w::DrawLogo(r, t, 32, 22, 48);
  w::InlineButton(r, t, ptr_, "door-exit", i18n::T("lesson.action.end"), LeaveRect(W, H), 16, t.Danger);

  // At most 760 wide with 32-unit margins: W = 1280 gives 760, W = 600 gives 536.
  const Rect card{32, 92, std::min(W - 64, 760.0f), H - 92 - 32};
  w::Card(r, t, card);
  float y = card.Y + 44;
  const float x = card.X + 28, tw = card.W - 56;
  r.Text(w::FitText(r, cfg_.Board.Title, render::kHeading, 24, tw), x, y, render::kHeading, 24, t.Ink);
  y += 34;
  const std::string kind = i18n::T("lesson.kind", {"kind", cfg_.Policy.Name});
  r.Text(w::FitText(r, kind, render::kSans, 15, tw), x, y, render::kSans, 15, t.Muted);
  y += 26;
  std::string net = i18n::T("lesson.status.connection") + ": " +
                    (net_.empty() ? i18n::T("net.connecting") : i18n::T("net." + net_));
  r.Text(w::FitText(r, net, render::kSans, 15, tw), x, y, render::kSans, 15, t.Muted);
  if (locked_) {
    y += 26;
    icons::Draw(r, "shield-lock", t.Warn, x, y - 15, 18);
    r.Text(w::FitText(r, i18n::T("lesson.action.locked"), render::kSans, 15, tw - 26), x + 26, y, render::kSans, 15,
           t.Warn);
  }
  y += 44;

  size_t present = 0;
  // Only people marked Up are counted; the others stay listed but muted.
  for (const auto& p : people_) present += p.Up ? 1 : 0;
  r.Text(i18n::T("people.title", {"n", std::to_string(present)}), x, y, render::kHeading, 18, t.Ink);
  y += 14;
  // Clipped 12 units above the card's bottom so a long list cannot draw past it.
  r.Clip(Rect{card.X, y, card.W, card.Y + card.H - y - 12});
  for (size_t i = 0; i < people_.size(); ++i) {
    const auto& p = people_[i];
    y += 44;
    // Colours cycle through the palette by list position; people who are not up get the border
    // colour.
    const render::Color avatar = p.Up ? w::kInkPalette[i % w::kInkPalette.size()] : t.Border;
    // The crown marks the reported host, and also the user's own entry when the config says this
    // client hosts.
    icons::Badge(r, p.ID == cfg_.HostID || (cfg_.IsHost && p.ID == cfg_.Me) ? "crown" : "user", avatar, x, y - 26, 34,
                 w::TextOn(t, avatar));
    // Without a name the first nine characters of the ID are shown.
    std::string label = p.Name.empty() ? p.ID.substr(0, 9) : p.Name;
    if (p.ID == cfg_.Me) {
      label = i18n::T("people.you", {"name", label});
    } else if (p.ID == cfg_.HostID) {
      // The host name from Welcome wins over the roster's name for that entry.
      label = i18n::T("people.owner", {"name", hostName_.empty() ? label : hostName_});
    }
    r.Text(w::FitText(r, label, render::kSans, 16, tw - 48), x + 46, y - 4, render::kSans, 16, p.Up ? t.Ink : t.Muted);
  }
  r.Unclip();
  w::DrawFrame(r, W, H);
}

}  // namespace kivora::ui::screens
