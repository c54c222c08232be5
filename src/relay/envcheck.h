// Envelope verification for one WebSocket connection. A sender signs every
// envelope with the same device, so the device certificate, whose check costs
// as much as the envelope signature, is verified once and then only compared.
#pragma once

#include <string>

#include "identity/envelope.h"

namespace kivora::relay {

class EnvelopeChecker {
 public:
  // The same verdict as Envelope::Verify.
  bool Verify(const identity::Envelope& e);

 private:
  bool have_ = false;
  identity::DeviceCert cert_;
  std::string person_;
};

}  // namespace kivora::relay
