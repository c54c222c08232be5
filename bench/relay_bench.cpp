// The relay's work per forwarded envelope, stage by stage: decoding, the
// signable bytes, the bare Ed25519 check, the envelope check with the sender's
// certificate already verified (signable bytes and signature), the whole
// per-envelope work of the forwarding loop, and a full Verify (certificate and
// envelope signature) for comparison. The envelope is an offer like the ones
// relay_load sends: a session description of candidate lines, about 1.3 KB.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include "base/id.h"
#include "identity/envelope.h"
#include "identity/identity.h"
#include "relay/envcheck.h"

namespace {

using namespace kivora;

struct Sample {
  std::string json;
  std::string from;
};

const Sample& Offer() {
  static const Sample s = [] {
    auto a = *identity::NewPerson("bench");
    auto b = *identity::NewPerson("bench");
    identity::JoinOffer o;
    o.SDP.Type = "offer";
    o.SDP.Sdp = "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
    while (o.SDP.Sdp.size() < 600) o.SDP.Sdp += "a=candidate:1 1 udp 2122260223 192.0.2.1 54400 typ host generation 0\r\n";
    o.Token = id::New();
    o.Name = "bench";
    return Sample{identity::NewEnvelope(a, identity::kTypeOffer, b.ID(), "room", o.Json())->Json(), a.ID()};
  }();
  return s;
}

void BM_ParseEnvelope(benchmark::State& st) {
  const std::string& json = Offer().json;
  for (auto _ : st) benchmark::DoNotOptimize(identity::ParseEnvelope(json));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * json.size()));
}
BENCHMARK(BM_ParseEnvelope);

void BM_Signable(benchmark::State& st) {
  auto env = *identity::ParseEnvelope(Offer().json);
  for (auto _ : st) benchmark::DoNotOptimize(env.Signable());
}
BENCHMARK(BM_Signable);

void BM_Ed25519Verify(benchmark::State& st) {
  auto env = *identity::ParseEnvelope(Offer().json);
  Bytes msg = env.Signable();
  for (auto _ : st) {
    benchmark::DoNotOptimize(crypto_sign_verify_detached(env.Sig.data(), msg.data(), msg.size(), env.Dev.data()));
  }
}
BENCHMARK(BM_Ed25519Verify);

void BM_CheckWithKnownCertificate(benchmark::State& st) {
  auto env = *identity::ParseEnvelope(Offer().json);
  relay::EnvelopeChecker checker;
  if (!checker.Verify(env)) st.SkipWithError("envelope does not verify");
  for (auto _ : st) benchmark::DoNotOptimize(checker.Verify(env));
}
BENCHMARK(BM_CheckWithKnownCertificate);

// What the forwarding loop does per message before handing it on.
void BM_ParseAndCheck(benchmark::State& st) {
  const Sample& s = Offer();
  relay::EnvelopeChecker checker;
  for (auto _ : st) {
    auto env = identity::ParseEnvelope(s.json);
    bool ok = env.ok() && env->From == s.from && checker.Verify(*env);
    if (!ok) st.SkipWithError("envelope refused");
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_ParseAndCheck);

void BM_FullVerify(benchmark::State& st) {
  auto env = *identity::ParseEnvelope(Offer().json);
  for (auto _ : st) benchmark::DoNotOptimize(env.Verify());
}
BENCHMARK(BM_FullVerify);

}  // namespace
