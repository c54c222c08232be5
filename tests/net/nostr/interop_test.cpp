// Our events against the nostr-tools reference implementation (pinned in
// tests/interop/package.json), in both directions: IDs, Schnorr signatures and
// public keys must agree byte for byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "base/encoding.h"
#include "net/nostr/nostr.h"

namespace kivora::nostr {
namespace {

using json = nlohmann::json;

// Runs the peer script with `req` on stdin; the parsed answer.
json RunPeer(const json& req) {
  auto in = std::filesystem::temp_directory_path() / ("kivora-nostr-peer-" + std::to_string(std::random_device{}()));
  {
    std::ofstream f(in);
    f << req.dump();
  }
  std::string cmd = "node " KIVORA_SOURCE_DIR "/tests/interop/nostr_peer.js < " + in.string() + " 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  std::filesystem::remove(in);
  json res = json::parse(out, nullptr, false);
  if (res.is_discarded() || !res.value("ok", false)) {
    ADD_FAILURE() << "nostr peer failed (node installed, npm ci done in tests/interop?): " << out;
    return json::object();
  }
  return res;
}

struct Sample {
  int64_t kind;
  int64_t createdAt;
  std::vector<std::vector<std::string>> tags;
  std::string content;
};

// Content and tags that exercise every quoting rule of the hash.
const Sample kSamples[] = {
    {24742, 1700000000, {{"x", "0123456789abcdef0123456789abcdef"}}, "c2VhbGVkIGVudmVsb3Bl+/=="},
    {1, 1, {}, ""},
    {22242, 1700000001, {{"relay", "wss://relay.example/"}, {"challenge", "c-1"}}, ""},
    {1, 1700000002, {{"e", "a", "b", "c"}, {}, {"t", "\"quoted\""}}, "line\nquote\"back\\slash\x01unit\x1f tab\t"},
    {30000, 1700000003, {{"d", "ğüşiöç"}}, "<html> & \u2028\u2029 \x7f 😀 \b\f\r"},
};

TEST(NostrInterop, ReferencePeerAcceptsOurEvents) {
  auto key = Key::New();
  ASSERT_TRUE(key.ok());
  std::vector<Event> ours;
  json req = {{"verify", json::array()}};
  for (const auto& s : kSamples) {
    Event ev;
    ev.Kind = s.kind;
    ev.CreatedAt = s.createdAt;
    ev.Tags = s.tags;
    ev.Content = s.content;
    ASSERT_TRUE(key->Sign(ev).ok());
    ASSERT_TRUE(ev.Verify());
    ours.push_back(ev);
    req["verify"].push_back(json::parse(ev.Json()));
  }
  // A tampered copy must be refused there too, or the check proves nothing.
  Event bad = ours[0];
  bad.Content += "x";
  req["verify"].push_back(json::parse(bad.Json()));

  json res = RunPeer(req);
  ASSERT_TRUE(res.contains("verified"));
  ASSERT_EQ(res["verified"].size(), ours.size() + 1);
  for (size_t i = 0; i < ours.size(); ++i) {
    SCOPED_TRACE(ours[i].Content);
    EXPECT_TRUE(res["verified"][i]["valid"].get<bool>());
    EXPECT_EQ(res["verified"][i]["hash"], ours[i].ID);
  }
  EXPECT_FALSE(res["verified"][ours.size()]["valid"].get<bool>());
  EXPECT_EQ(res["verified"][ours.size()]["hash"], HexEncode(Hash(bad)));
}

TEST(NostrInterop, WeAcceptReferencePeerEvents) {
  Bytes secret(32);
  std::random_device rd;
  for (auto& b : secret) b = static_cast<uint8_t>(rd());
  auto key = Key::FromSecret(secret);
  ASSERT_TRUE(key.ok());
  json templates = json::array();
  for (const auto& s : kSamples) {
    templates.push_back({{"kind", s.kind}, {"created_at", s.createdAt}, {"tags", s.tags}, {"content", s.content}});
  }
  json res = RunPeer({{"sign", {{"sk", HexEncode(secret)}, {"templates", templates}}}});
  ASSERT_TRUE(res.contains("signed"));
  EXPECT_EQ(res["pubkey"], key->PubKey());
  ASSERT_EQ(res["signed"].size(), std::size(kSamples));
  for (size_t i = 0; i < std::size(kSamples); ++i) {
    auto theirs = ParseEvent(res["signed"][i].dump());
    ASSERT_TRUE(theirs.ok());
    SCOPED_TRACE(theirs->Content);
    EXPECT_EQ(theirs->Content, kSamples[i].content);
    EXPECT_TRUE(theirs->Verify());
    EXPECT_EQ(theirs->PubKey, key->PubKey());
    // Same fields, same key: the same ID from our side.
    Event mine;
    mine.Kind = kSamples[i].kind;
    mine.CreatedAt = kSamples[i].createdAt;
    mine.Tags = kSamples[i].tags;
    mine.Content = kSamples[i].content;
    ASSERT_TRUE(key->Sign(mine).ok());
    EXPECT_EQ(mine.ID, theirs->ID);
    // Their event also survives our wire form.
    auto again = ParseEvent(theirs->Json());
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(again->Verify());
  }
}

}  // namespace
}  // namespace kivora::nostr
