/*
 * Stores a fixed block of marker lines as a constant, gives out a view of it and copies it into a
 * global string on request.
 */
#include "cmd/kwo/r1c22b_deploy_marker_embedfix.h"

namespace kwo::cmd {
namespace {

// The attribute makes the compiler emit the array even where it sees no use for it.
[[gnu::used]] const char kReleaseMarkerBlock[] =
    "KWO_R1C22B_REMOTE_ZIP_VALIDATION_PYFALLBACK=1\n"
    "KWO_R1C22B_SHDEPLOYFIX=1\n"
    "KWO_R1C22B_COMPANION_MARKER_EMBEDFIX=1\n"
    "kwoR1Cr1c22d-pending-freeze-expired-dropped-clear-companion-v1\n"
    "KWO_R1C22D_PENDING_FREEZE_EXPIRED_DROPPED_CLEAR=1\n"
    "KWO_R1C22D_COMPANION_VERSION_ALIGN=1\n"
    "KWO_R1C22D4_FORCE_RETIRED_ROUTE_HELPER_REFRESH=1\n"
    "KWO_R1C22E_PENDING_REBROADCAST_SURVIVAL=1\n";
// The terminating zero is not counted. Changing a marker line's length means changing this number
// too.
static_assert(sizeof(kReleaseMarkerBlock) - 1 == 351);

}  // namespace

std::string r1c22bCompanionMarkerEmbedfixSink;

std::string_view ReleaseMarkerBlock() { return {kReleaseMarkerBlock, sizeof(kReleaseMarkerBlock) - 1}; }

void EmbedReleaseMarker() { r1c22bCompanionMarkerEmbedfixSink = ReleaseMarkerBlock(); }

}  // namespace kwo::cmd
