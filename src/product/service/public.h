// The sanitiser of everything that leaves the merchant service: every JSON answer and every event
// payload. Transfer states are shown in the public vocabulary, raw transaction hex in stored event
// payloads is replaced by a fixed description, keys that describe archived releases or internal
// markers are removed, and release values are forced to the one current release. Pure functions:
// they build new values and never change their input; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "product/store/event.h"
#include "product/store/public_value.h"

namespace kwo::product::service {

inline constexpr std::string_view kCurrentReleaseID = "kwoR1-solvane-halvern-xolun";
inline constexpr std::string_view kSingleCurrentReleaseBuildIDLine =
    "KWO_SINGLE_CURRENT_RELEASE_BUILDID=kwoR1-solvane-halvern-xolun";
inline constexpr std::string_view kHiddenAuditDetailsText =
    "current release kwoR1-solvane-halvern-xolun; internal audit details are hidden from public obrins";

// The sanitised JSON of v: transfers with public states and no raw hex, events through
// publicEvent, maps by the map rule (at every depth), lists element by element, other records and
// scalars unchanged.
json::Value publicForJSON(const store::PublicValue& v);

std::string publicTransferState(std::string_view state);
store::Event publicEvent(const store::Event& e);
std::string redactEventPayloadRawTxHex(std::string_view payload);
// Decoded JSON in, decoded JSON out; maps come back with their keys sorted.
json::Value redactRawTxHexAny(const json::Value& v);

bool publicLooksArchivedVersionTextR1C22R1CE(std::string_view s);
bool publicSecurityPolicyKeyR1C22R1CG(std::string_view key);
bool publicDropArchivedObrinKeyR1C22R1CE(std::string_view key);
bool publicCompanionArtifactObrinKeyR1CN(std::string_view key);
json::Value publicSanitizeSingleReleaseValueR1C22R1CE(std::string_view key, json::Value value);

}  // namespace kwo::product::service
