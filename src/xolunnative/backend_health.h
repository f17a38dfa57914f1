// The health record of the native verifier back-end, as the lattice library's self-test reports it.
#pragma once

#include <string>

#include "base/gofmt.h"

namespace kwo::xolunnative {

struct BackendHealth {
  bool LinkOK = false;
  bool ABIOK = false;
  bool XolunOK = false;
  bool XolunMembershipProofOK = false;
  bool BPOK = false;
  bool BalOK = false;
  std::string Version;

  std::string GoFormat(bool plus) const {
    return RecordFormatter(plus)
        .Field("LinkOK", LinkOK)
        .Field("ABIOK", ABIOK)
        .Field("XolunOK", XolunOK)
        .Field("XolunMembershipProofOK", XolunMembershipProofOK)
        .Field("BPOK", BPOK)
        .Field("BalOK", BalOK)
        .Field("Version", Version)
        .Done();
  }
};

}  // namespace kwo::xolunnative
