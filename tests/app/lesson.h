// The fixture of the lesson tests: our relay server and whole Cores as
// separate processes (core_agent), with helpers that read their events.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/invite/invite.h"
#include "net/netsync/harness.h"
#include "testutil.h"

namespace kivora::app {

using namespace std::chrono_literals;
using netsynctest::Proc;

// Generous: up to seven sanitised processes share two cores.
constexpr auto kJoinWait = 90s;
constexpr auto kWait = 30s;
// A killed member is noticed only when its connection times out.
constexpr auto kLostWait = 60s;

struct Member {
  std::unique_ptr<Proc> p;
  std::string id;
  std::filesystem::path dir;
  Proc* operator->() const { return p.get(); }
};

class Lesson : public ::testing::Test {
 protected:
  void SetUp() override {
    relay_ = std::make_unique<Proc>(
        std::vector<std::string>{"relay", "127.0.0.1:0", "127.0.0.1:0", "127.0.0.1", (tmp_.path() / "relay").string()},
        std::vector<std::string>{}, tmp_.path() / "relay.err");
    auto w = relay_->Words("relay ", kWait);
    ASSERT_EQ(w.size(), 3u) << relay_->Dump();
    relayURL_ = "http://127.0.0.1:" + w[1];
  }

  void TearDown() override {
    members_.clear();
    relay_.reset();
    for (const auto& u : Proc::TakeUnclean()) ADD_FAILURE() << "an agent did not end cleanly:\n" << u;
  }

  // A member with its own data directory (kept between starts of one name).
  Member& Start(const std::string& name, bool withRelay = true) {
    auto dir = tmp_.path() / name;
    std::vector<std::string> args{"--dir", dir.string(), "--name", name};
    if (withRelay) args.insert(args.end(), {"--relay", relayURL_});
    auto err = tmp_.path() / (name + "-" + std::to_string(++started_) + ".err");
    members_.push_back(std::make_unique<Member>(
        Member{std::make_unique<Proc>(args, std::vector<std::string>{}, err, CORE_AGENT), "", dir}));
    Member& m = *members_.back();
    auto w = m->Words("ready ", kWait);
    EXPECT_EQ(w.size(), 2u) << m->Dump();
    if (w.size() == 2) m.id = w[1];
    return m;
  }

  // Starts the lesson and waits until the room is open for joiners.
  void Host(Member& h, const std::string& opt = "lecture") {
    h->Send("cmd ui.lesson.start " + room_ + " " + opt);
    ASSERT_TRUE(h->Wait("net waiting", kWait)) << h->Dump();
  }

  std::string Invite(Member& h) {
    auto w = h->Ask("cmd ui.invite", "invite ");
    EXPECT_EQ(w.size(), 4u) << h->Dump();
    if (w.size() != 4) return "";
    // No clipboard on this machine: the link is shown, not copied.
    EXPECT_EQ(w[2], "0");
    return w[1];
  }

  // Joins with a fresh invite; true once the lesson screen opened and the host
  // has seen the learner arrive.
  bool Join(Member& h, Member& m) {
    std::string link = Invite(h);
    const size_t ups = h->Count("peer " + m.id + " 1");
    m->Send("cmd ui.join " + link);
    auto w = m->Words("enter ", kJoinWait);
    if (w.size() != 4) {
      ADD_FAILURE() << m->Dump();
      return false;
    }
    EXPECT_EQ(w[1], h.id);
    EXPECT_EQ(w[2], "learner");
    if (!h->Wait("peer " + m.id + " 1", kWait, ups + 1)) {
      ADD_FAILURE() << "the host never saw " << m.id << " arrive\n" << h->Dump();
      return false;
    }
    return true;
  }

  // The request's ID from the "authz" event that matches `kind cap` and `subject`.
  static std::string RequestID(Member& m, const std::string& kind, const std::string& cap, const std::string& subject,
                               size_t nth = 1) {
    for (int i = 0; i < 300; ++i) {
      size_t seen = 0;
      for (const auto& l : m->All("authz " + kind + " ")) {
        auto w = netsynctest::Split(l.text);
        if (w.size() >= 8 && w[3] == cap && w[7] == subject && ++seen == nth) return w[2];
      }
      std::this_thread::sleep_for(100ms);
    }
    return "";
  }

  static size_t Count(Member& m, const std::string& kind, const std::string& from, const std::string& obj) {
    size_t n = 0;
    for (const auto& l : m->All("op " + kind + " " + from + " ")) {
      auto w = netsynctest::Split(l.text);
      n += w.size() >= 5 && w[4] == obj;
    }
    return n;
  }
  // Waits until `m` shows the operation.
  static bool WaitOp(Member& m, const std::string& kind, const std::string& from, const std::string& obj,
                     std::chrono::milliseconds limit = kWait) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Count(m, kind, from, obj) > 0) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  testing::TempDir tmp_;
  std::unique_ptr<Proc> relay_;
  std::string relayURL_;
  std::vector<std::unique_ptr<Member>> members_;
  const std::string room_ = invite::NewRoomID();
  int started_ = 0;
};

}  // namespace kivora::app
