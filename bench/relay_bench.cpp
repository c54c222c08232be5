// The relay's work per forwarded envelope, piece by piece: decoding, the
// envelope check with the sender's certificate already verified, and a full
// Verify (certificate and envelope signature) for comparison.
#include <benchmark/benchmark.h>

#include "base/id.h"
#include "identity/envelope.h"
#include "identity/identity.h"
#include "relay/envcheck.h"

namespace {

using namespace kivora;

std::string OfferJson() {
  static const std::string json = [] {
    auto a = *identity::NewPerson("bench");
    auto b = *identity::NewPerson("bench");
    identity::JoinOffer o;
    o.SDP.Type = "offer";
    o.SDP.Sdp = std::string(600, 'a');
    o.Token = id::New();
    return identity::NewEnvelope(a, identity::kTypeOffer, b.ID(), "room", o.Json())->Json();
  }();
  return json;
}

void BM_ParseEnvelope(benchmark::State& st) {
  std::string json = OfferJson();
  for (auto _ : st) benchmark::DoNotOptimize(identity::ParseEnvelope(json));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * json.size()));
}
BENCHMARK(BM_ParseEnvelope);

void BM_CheckWithKnownCertificate(benchmark::State& st) {
  auto env = *identity::ParseEnvelope(OfferJson());
  relay::EnvelopeChecker checker;
  checker.Verify(env);
  for (auto _ : st) benchmark::DoNotOptimize(checker.Verify(env));
}
BENCHMARK(BM_CheckWithKnownCertificate);

void BM_FullVerify(benchmark::State& st) {
  auto env = *identity::ParseEnvelope(OfferJson());
  for (auto _ : st) benchmark::DoNotOptimize(env.Verify());
}
BENCHMARK(BM_FullVerify);

}  // namespace
