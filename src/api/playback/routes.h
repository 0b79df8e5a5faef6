#pragma once
// The playback route groups: the live stream routes, the playback-session routes and the track
// routes under "/api/streams", and the channel pictures on "/api/live/previews", each registered
// in its fixed order.
#include "contract/router.h"
#include "data/database.h"
#include "host/app_paths.h"
#include "host/clock.h"
#include "live/edge_memory.h"
#include "live/line_health.h"
#include "live/live_hls_memory.h"
#include "live/live_previews.h"
#include "live/live_upstream.h"
#include "live/provider_capabilities.h"
#include "live/provider_line.h"
#include "live/remux_sessions.h"
#include "live/stream_token_signer.h"
#include "live/track_catalogue.h"
#include "live/track_discovery.h"
#include "live/track_language_memory.h"
#include "live/variant_holders.h"
#include "media/frame_grabber.h"
#include "media/opening_reports.h"
#include "providers/xtream_api.h"
#include "security/subscription_secrets.h"

namespace morvanta::api::playback {

// The process-wide services the playback handlers are handed; all outlive the router.
struct PlaybackServices {
  data::Database& db;
  security::ISubscriptionSecrets& secrets;
  live::IStreamTokenSigner& signer;
  live::ILiveUpstream& upstream;
  live::LiveHlsMemory& hls;
  live::IProviderLine& line;
  live::VariantHolders& holders;
  providers::IXtreamApi& xtream;
  media::IOpeningReports& openings;
  live::ITrackDiscovery& tracks;
  live::ITrackCatalogue& track_catalogue;
  live::ITrackLanguageMemory& track_languages;
  live::ILivePreviews& previews;
  live::IRemuxSessions& sessions;
  live::ILineHealth& health;
  host::IClock& clock;
  media::IFrameGrabber& grabber;
  live::IEdgeMemory& edges;
  live::IProviderCapabilities& capabilities;
  const host::ListenPort& port;
};

void MapStreamsLive(contract::Router& router, const PlaybackServices& services);
void MapStreamsRemux(contract::Router& router, const PlaybackServices& services);
void MapStreamsTracks(contract::Router& router, const PlaybackServices& services);
void MapLivePreviews(contract::Router& router, const PlaybackServices& services);

// Every playback group, in the start-up's order.
void MapPlayback(contract::Router& router, const PlaybackServices& services);

}  // namespace morvanta::api::playback
