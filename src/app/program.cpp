#include "app/program.h"

#include <csignal>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <pthread.h>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/catalogue/routes.h"
#include "api/library/routes.h"
#include "api/playback/playback_target.h"
#include "api/playback/routes.h"
#include "api/profiles/routes.h"
#include "api/sources/routes.h"
#include "data/database.h"
#include "data/migrations.h"
#include "data/schema.h"
#include "contract/health_route.h"
#include "contract/router.h"
#include "host/allocator.h"
#include "host/api_token.h"
#include "host/http_client_factory.h"
#include "host/http_client_peers.h"
#include "host/app_paths.h"
#include "host/background_tasks.h"
#include "host/clock.h"
#include "host/cross_origin.h"
#include "host/folder_lock.h"
#include "host/hls_files.h"
#include "host/host_check.h"
#include "host/hosted_service.h"
#include "host/http_server.h"
#include "host/log.h"
#include "host/pipeline.h"
#include "host/reply_limits.h"
#include "host/token_guard.h"
#include "library/chosen_folders.h"
#include "library/download_fetcher.h"
#include "library/download_paths.h"
#include "library/download_service.h"
#include "library/downloads.h"
#include "library/image_cache.h"
#include "library/image_sources.h"
#include "library/recording_paths.h"
#include "library/recording_reaper_service.h"
#include "library/recordings.h"
#include "library/scheduled_recording_service.h"
#include "live/edge_memory.h"
#include "live/edge_resolver.h"
#include "live/live_hls_memory.h"
#include "live/line_health.h"
#include "live/live_previews.h"
#include "live/live_upstream.h"
#include "live/provider_capabilities.h"
#include "live/provider_line.h"
#include "live/remux_clock.h"
#include "live/remux_reaper_service.h"
#include "live/remux_sessions.h"
#include "live/stream_token_signer.h"
#include "live/track_catalogue.h"
#include "live/track_discovery.h"
#include "live/track_language_memory.h"
#include "live/track_memory.h"
#include "live/variant_holders.h"
#include "media/encode_pipeline.h"
#include "media/encoder_catalogue.h"
#include "media/ffmpeg_runtime.h"
#include "media/frame_grabber.h"
#include "media/frame_store.h"
#include "media/hardware_trial.h"
#include "media/machine_capability.h"
#include "media/media_inspector.h"
#include "media/media_runner.h"
#include "media/opening_reports.h"
#include "media/recording_run.h"
#include "media/remux_pipeline.h"
#include "media/source_access.h"
#include "media/source_probe.h"
#include "parental/parental_check.h"
#include "parental/parental_gate.h"
#include "providers/epg_importer.h"
#include "providers/http_epg_source.h"
#include "providers/m3u_playlist_fetcher.h"
#include "providers/provider_identity.h"
#include "providers/scheduled_sync.h"
#include "providers/servers.h"
#include "providers/sync_engine.h"
#include "providers/tmdb_ratings.h"
#include "providers/xtream_api.h"
#include "providers/xtream_epg.h"
#include "security/subscription_secrets.h"

namespace morvanta::app {
namespace {
using namespace morvanta::host;  // the composition root uses the host services throughout

// Every single-instance service of the process, built once in start-up order and destroyed
// in the reverse order.
struct Services {
  AppPaths paths;
  ListenPort port;
  std::unique_ptr<ApiToken> token;
  std::unique_ptr<data::Database> database;
  std::unique_ptr<BackgroundTasks> background;
  std::unique_ptr<SystemClock> clock;
  std::unique_ptr<live::StreamTokenSigner> signer;
  std::unique_ptr<security::SubscriptionSecrets> secrets;
  std::shared_ptr<ProviderPeers> provider_peers;
  std::unique_ptr<HttpClientFactory> clients;
  std::unique_ptr<providers::SyncEngine> sync;
  std::unique_ptr<providers::HttpEpgSource> epg_source;
  std::unique_ptr<providers::EpgImporter> epg_importer;
  std::unique_ptr<providers::XtreamApi> xtream_api;
  std::unique_ptr<providers::XtreamEpg> xtream_epg;
  std::unique_ptr<media::MediaInspector> media_inspector;
  std::unique_ptr<media::SourceProbe> source_probe;
  std::unique_ptr<media::RemuxPipeline> remux_pipeline;
  std::unique_ptr<media::EncodePipeline> encode_pipeline;
  std::unique_ptr<media::MediaRunner> media_runner;
  std::unique_ptr<media::RecordingPipeline> recording_pipeline;
  std::unique_ptr<live::ProviderCapabilities> capabilities;
  std::unique_ptr<live::HttpEdgeResolver> edge_resolver;
  std::unique_ptr<live::EdgeMemory> edge_memory;
  std::unique_ptr<live::TrackMemory> track_memory;
  std::unique_ptr<live::TrackDiscovery> track_discovery;
  std::unique_ptr<live::TrackCatalogue> track_catalogue;
  std::unique_ptr<live::TrackLanguageMemory> track_language_memory;
  std::unique_ptr<providers::TmdbRatings> tmdb_ratings;
  std::unique_ptr<live::ProviderLine> provider_line;
  std::unique_ptr<media::FrameStore> frame_store;
  std::unique_ptr<media::FrameGrabber> frame_grabber;
  std::unique_ptr<media::OpeningReports> opening_reports;
  std::unique_ptr<media::EncoderCatalogue> encoder_catalogue;
  std::unique_ptr<media::MachineCapability> machine_capability;
  std::unique_ptr<media::ProvenEncoders> proven_encoders;
  std::unique_ptr<live::HttpLiveUpstream> live_upstream;
  std::unique_ptr<live::LivePreviews> live_previews;
  std::unique_ptr<live::LineHealthWatch> line_health;
  std::unique_ptr<live::RemuxClock> remux_clock;
  std::unique_ptr<live::RemuxSessions> remux_sessions;
  std::unique_ptr<live::RemuxReaperService> remux_reaper;
  std::unique_ptr<live::LiveHlsMemory> live_hls_memory;
  std::unique_ptr<live::VariantHolders> variant_holders;
  std::unique_ptr<library::ImageSources> image_sources;
  std::unique_ptr<library::HttpImageFetcher> image_fetcher;
  std::unique_ptr<library::ImageCache> image_cache;
  std::unique_ptr<library::RecordingPaths> recording_paths;
  std::unique_ptr<library::DownloadPaths> download_paths;
  std::unique_ptr<library::Recordings> recordings;
  std::unique_ptr<library::RecordingReaperService> recording_reaper;
  std::unique_ptr<library::ScheduledRecordingService> recording_sweep;
  std::unique_ptr<providers::ScheduledSyncService> scheduled_sync;
  std::unique_ptr<providers::HttpPlaylistFetcher> playlist_fetcher;
  std::unique_ptr<api::profiles::PinAttempts> pin_attempts;
  std::unique_ptr<api::profiles::ProfileChanges> profile_changes;
  std::unique_ptr<library::HttpDownloadFetcher> download_fetcher;
  std::unique_ptr<library::Downloads> downloads;
  std::unique_ptr<library::DownloadService> download_service;
  // Hosted services in start order; stopped in reverse.
  std::vector<IHostedService*> hosted;
};

// Blocks SIGINT and SIGTERM in every thread started from here on, so that only the main
// thread's wait receives them.
sigset_t BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  return set;
}

// The parental gate judges the signed-address and session-start routes by their own readers:
// the session start by what its handler will open.
void AddParentalTargets(parental::PlaybackRoutes& routes, const data::Database& db) {
  using api::playback::PlaybackTargets;
  const auto as_parental = [](const std::optional<api::playback::PlaybackTarget>& target)
      -> std::optional<parental::PlaybackTarget> {
    if (!target) return std::nullopt;
    return parental::PlaybackTarget{target->kind, target->item_id, target->server_id};
  };
  const std::string group(PlaybackTargets::kGroup);
  routes.Add("GET", group + std::string(PlaybackTargets::kSignedPattern),
             [as_parental](const contract::RouteMatch& match, const contract::QueryString& query, std::stop_token) {
               return as_parental(PlaybackTargets::OfSigned(match.values, query));
             });
  routes.Add("POST", group + std::string(PlaybackTargets::kStartPattern),
             [as_parental, &db](const contract::RouteMatch& match, const contract::QueryString&, std::stop_token stop) {
               return as_parental(PlaybackTargets::OfStart(db, match.values, std::move(stop)));
             });
}

int Run(int argc, char** argv) {
  const sigset_t stop_signals = BlockStopSignals();
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);

  Services s;
  // Folders, port and token.
  s.paths = AppPaths::Resolve();
  s.port = ListenPort{CommandLine::Port(arguments, 8765)};
  if (s.port.value < 0 || s.port.value > 65535)
    throw std::runtime_error("cannot listen on port " + std::to_string(s.port.value) + ": ports run from 0 to 65535");
  s.token = std::make_unique<ApiToken>(ApiToken::LoadOrCreate(s.paths.data_dir));
  const std::string instance = EnvironmentValue("MORVANTA_INSTANCE").value_or("");

  // Single-instance services, in registration order.
  s.database = std::make_unique<data::Database>(s.paths.db_path);
  s.background = std::make_unique<BackgroundTasks>();
  s.clock = std::make_unique<SystemClock>();
  s.signer = std::make_unique<live::StreamTokenSigner>(*s.database, *s.clock);
  s.secrets = std::make_unique<security::SubscriptionSecrets>(s.paths.data_dir / "secret.key");
  // Provider clients come from the factory wherever one is asked for; a single-instance service
  // keeps the client it was given.
  s.clients = std::make_unique<HttpClientFactory>();
  // Provider connections reach this machine only at the places the user's accounts are
  // configured at; the media engine holds its own connections to the same rule, except for this
  // program's own signed live routes, which hold the provider address to it themselves.
  s.provider_peers = std::make_shared<ProviderPeers>(
      [&database = *s.database, &secrets = *s.secrets] { return providers::Servers::ConfiguredAddresses(database, secrets); });
  providers::ProviderIdentity::ConfigureClients(*s.clients, s.provider_peers);
  s.sync = std::make_unique<providers::SyncEngine>(*s.database, s.clients->CreateClient(HttpClientNames::kXtreamApi),
                                                   *s.clock, s.secrets.get());
  s.epg_source = std::make_unique<providers::HttpEpgSource>(*s.clients);
  s.epg_importer = std::make_unique<providers::EpgImporter>(*s.database, *s.epg_source);
  s.xtream_api = std::make_unique<providers::XtreamApi>(s.clients->CreateClient(HttpClientNames::kXtreamApi));
  s.xtream_epg = std::make_unique<providers::XtreamEpg>(*s.database, *s.xtream_api, *s.epg_importer, *s.clock,
                                                        s.secrets.get());
  s.media_inspector = std::make_unique<media::MediaInspector>();
  s.source_probe = std::make_unique<media::SourceProbe>(*s.media_inspector);
  s.remux_pipeline = std::make_unique<media::RemuxPipeline>();
  s.encode_pipeline = std::make_unique<media::EncodePipeline>();
  s.media_runner = std::make_unique<media::MediaRunner>(*s.remux_pipeline, *s.encode_pipeline);
  s.recording_pipeline = std::make_unique<media::RecordingPipeline>();
  s.capabilities = std::make_unique<live::ProviderCapabilities>(*s.database, *s.clock);
  s.edge_resolver = std::make_unique<live::HttpEdgeResolver>(s.clients->CreateClient(HttpClientNames::kEdgeResolver));
  // Redirects of media sources are followed here, one peer-checked hop at a time, not by libav.
  media::SourceAccess::UsePeers(s.provider_peers, live::ProxyAddress::Of(s.port.value) + "/api/streams/",
                                [&resolver = *s.edge_resolver](const std::string& address) {
                                  return resolver.Location(address, live::EdgeMemory::kBudget, {});
                                });
  s.edge_memory = std::make_unique<live::EdgeMemory>(*s.edge_resolver, *s.capabilities, *s.clock);
  s.track_memory = std::make_unique<live::TrackMemory>();
  // The catalogue asks the discovery, so the discovery is built first.
  s.track_discovery = std::make_unique<live::TrackDiscovery>(*s.database, *s.xtream_api, *s.media_inspector,
                                                             *s.track_memory, *s.secrets);
  s.track_catalogue = std::make_unique<live::TrackCatalogue>(*s.database, *s.track_discovery, *s.clock);
  s.track_language_memory = std::make_unique<live::TrackLanguageMemory>(*s.database, *s.clock);
  s.tmdb_ratings = std::make_unique<providers::TmdbRatings>(*s.database, *s.clients, *s.clock, *s.secrets);
  s.provider_line = std::make_unique<live::ProviderLine>(*s.clock);
  s.frame_store = std::make_unique<media::FrameStore>(s.paths.data_dir / "frames");
  s.frame_grabber = std::make_unique<media::FrameGrabber>();
  s.opening_reports = std::make_unique<media::OpeningReports>(*s.clock);
  s.encoder_catalogue = std::make_unique<media::EncoderCatalogue>();
  s.machine_capability = std::make_unique<media::MachineCapability>(*s.database, &media::HardwareTrial::Works);
  s.proven_encoders = std::make_unique<media::ProvenEncoders>(*s.encoder_catalogue, *s.machine_capability);
  s.live_upstream = std::make_unique<live::HttpLiveUpstream>(s.clients->CreateClient(HttpClientNames::kLiveUpstream));
  s.live_previews = std::make_unique<live::LivePreviews>(*s.database, *s.frame_store, *s.frame_grabber,
                                                        *s.provider_line, *s.signer, s.port, *s.clock, *s.secrets);
  s.live_hls_memory = std::make_unique<live::LiveHlsMemory>();
  s.variant_holders = std::make_unique<live::VariantHolders>();
  s.line_health = std::make_unique<live::LineHealthWatch>();
  s.remux_clock = std::make_unique<live::RemuxClock>();
  s.remux_sessions = std::make_unique<live::RemuxSessions>(
      s.paths, *s.media_runner, *s.edge_memory, *s.capabilities, *s.source_probe, *s.remux_clock, *s.clock,
      *s.proven_encoders, s.machine_capability.get(), s.track_memory.get(), s.provider_line.get(),
      s.live_previews.get(), s.opening_reports.get());
  // The first hosted service: stopping it at shutdown stops every playback session.
  s.remux_reaper = std::make_unique<live::RemuxReaperService>(*s.remux_sessions, *s.clock);
  s.hosted.push_back(s.remux_reaper.get());
  s.image_sources = std::make_unique<library::ImageSources>(library::ImageSourceList::Default());
  s.image_fetcher = std::make_unique<library::HttpImageFetcher>(s.clients->CreateClient(HttpClientNames::kImageFetcher),
                                                                *s.image_sources);
  s.image_cache = std::make_unique<library::ImageCache>(s.paths.data_dir / "image-cache", *s.image_fetcher,
                                                        *s.image_sources, library::ImageCacheLimits{}, *s.clock);
  s.recording_paths = std::make_unique<library::RecordingPaths>(library::RecordingPaths::Resolve(s.paths, std::nullopt));
  s.download_paths = std::make_unique<library::DownloadPaths>(library::DownloadPaths::Resolve(s.paths, std::nullopt));
  s.recordings = std::make_unique<library::Recordings>(*s.database, *s.recording_paths, data::RecordingLimits{},
                                                       *s.recording_pipeline, *s.media_inspector, *s.remux_clock,
                                                       *s.clock, s.provider_line.get());
  s.recording_reaper = std::make_unique<library::RecordingReaperService>(*s.recordings, *s.clock);
  s.hosted.push_back(s.recording_reaper.get());
  s.recording_sweep = std::make_unique<library::ScheduledRecordingService>(*s.secrets, *s.database, *s.recordings,
                                                                           *s.track_discovery, *s.clock);
  s.hosted.push_back(s.recording_sweep.get());
  s.scheduled_sync = std::make_unique<providers::ScheduledSyncService>(*s.sync, *s.clock);
  s.hosted.push_back(s.scheduled_sync.get());
  s.playlist_fetcher =
      std::make_unique<providers::HttpPlaylistFetcher>(s.clients->CreateClient(HttpClientNames::kPlaylistFetcher));
  s.pin_attempts = std::make_unique<api::profiles::PinAttempts>(*s.clock);
  s.profile_changes = std::make_unique<api::profiles::ProfileChanges>();
  s.download_fetcher =
      std::make_unique<library::HttpDownloadFetcher>(s.clients->CreateClient(HttpClientNames::kDownloadFetcher));
  s.downloads = std::make_unique<library::Downloads>(
      *s.database, *s.download_paths, library::DownloadLimits{}, *s.download_fetcher, *s.track_discovery,
      *s.provider_line, *s.clock, s.secrets.get(), s.paths.data_dir / "published-downloads.json");
  // The download pump is the last hosted service.
  s.download_service = std::make_unique<library::DownloadService>(*s.downloads, *s.clock);
  s.hosted.push_back(s.download_service.get());
  const bool development = EnvironmentFlag("RADO_DEV");

  // Storage: schema, upgrade steps, owner-only database files. A failure names the file. Two
  // processes starting on one data folder take these steps in turn.
  try {
    const FolderLock preparing(s.paths.data_dir);
    data::Schema::Apply(*s.database);
    data::Migrations::Apply(*s.database, *s.secrets);
    s.database->KeepToThisAccount();
  } catch (const data::DatabaseError& e) {
    throw std::runtime_error(s.paths.db_path.string() + ": " + e.what());
  }

  // One-off background work.
  s.background->Run("drop-plaintext-pages", [database = s.database.get()](std::stop_token stop) {
    data::Migrations::DropPlaintextPages(*database, std::move(stop));
  });
  // Which hardware encoders this computer can use: at most 5 s, start-up goes on either way. The
  // media libraries load first, outside those 5 s: loading cannot be cut short, and on a busy or
  // cold machine binding the libraries alone can take seconds, which would leave the capability
  // unlearned start after start. The bound is for the trials, which can hang in a driver.
  media::FFmpegRuntime::EnsureInitialized();
  media::MachineCapability::LearnAtStartUp(*s.machine_capability);

  // Hooks and the user's chosen folders: taking a free provider line stops running downloads.
  s.provider_line->SetStandAside([downloads = s.downloads.get()](std::stop_token) { downloads->StopRunning(); });
  // The picture walk takes no still of a channel the active profile may not see.
  s.live_previews->SetMayTake([db = s.database.get()](std::int64_t server_id, std::int64_t stream_id,
                                                      std::stop_token stop) {
    return !parental::ParentalCheck::Refuses(*db, {"live", stream_id, server_id}, std::move(stop));
  });
  library::ChosenFolders::Apply(*s.database, *s.download_paths, *s.recording_paths, {});

  // The request pipeline: Host check, cross-origin check, token guard, parental guard, HLS files,
  // routes.
  contract::Router router;
  parental::PlaybackRoutes playback_routes = parental::PlaybackRoutes::Standard();
  Pipeline pipeline;
  pipeline.Use(std::make_shared<HostCheckStage>());
  pipeline.Use(std::make_shared<CrossOriginStage>(development));
  auto token_guard = std::make_shared<TokenGuard>(*s.token);
  pipeline.Use(token_guard);
  pipeline.Use(std::make_shared<parental::ParentalGate>(*s.database, *s.clock, router, playback_routes));
  pipeline.Use(std::make_shared<HlsFiles>(s.paths.hls_dir));
  contract::HealthRoute::Map(router, instance);
  api::sources::MapSourceRoutes(router, {*s.database, *s.secrets, *s.xtream_api, *s.sync, *s.background,
                                         *s.playlist_fetcher, *s.clock, *s.image_cache, *s.recordings,
                                         *s.downloads});
  api::catalogue::MapCatalogue(router, {*s.database, *s.clock, *s.secrets, *s.xtream_api, *s.tmdb_ratings,
                                        *s.epg_importer, *s.xtream_epg, *s.background, *s.remux_sessions, s.port});
  api::playback::MapPlayback(router, {*s.database, *s.secrets, *s.signer, *s.live_upstream, *s.live_hls_memory,
                                      *s.provider_line, *s.variant_holders, *s.xtream_api, *s.opening_reports,
                                      *s.track_discovery, *s.track_catalogue, *s.track_language_memory,
                                      *s.live_previews, *s.remux_sessions, *s.line_health, *s.clock, *s.frame_grabber,
                                      *s.edge_memory, *s.capabilities, s.port});
  AddParentalTargets(playback_routes, *s.database);
  api::profiles::MapProfileRoutes(router, {*s.database, *s.clock, *s.frame_store, *s.pin_attempts, *s.profile_changes,
                                           *s.download_paths, *s.recording_paths, *s.live_hls_memory, *s.edge_memory,
                                           *s.track_language_memory});
  api::library::MapLibrary(router, {*s.database, *s.frame_store, *s.downloads, *s.provider_line, *s.signer,
                                    *s.media_inspector, *s.remux_sessions, s.port, *s.image_cache, *s.recordings,
                                    *s.secrets, *s.track_discovery, *s.clock});
  pipeline.Terminal(router.Handler());

  LogLine("[startup] API token file: " + s.token->File().string());
  LogLine("[startup] Database: " + s.paths.db_path.string());

  // Serve until SIGINT or SIGTERM.
  for (auto* service : s.hosted) service->Start();
  HttpServerOptions options;
  options.port = s.port.value;
  // A body is read only for a request that will be let in, up to its route's cap.
  options.body_cap = [&router, token_guard](const Request& head) -> std::uint64_t {
    return HostCheckStage::Admits(head) && token_guard->Admits(head) ? router.MaxBodyBytes(head) : 0;
  };
  // Segment requests wait on the provider and then stream: they never hold a worker. Only a
  // request that will be let in (Host, token, signature) is a stream.
  options.streamed = [&router, token_guard](const Request& request) {
    return HostCheckStage::Admits(request) && token_guard->Admits(request) && router.OpensStream(request);
  };
  // Requests that wait on providers never hold the workers that answer local ones.
  options.provider_account = [&router, token_guard](const Request& request) -> std::optional<std::string> {
    if (!HostCheckStage::Admits(request) || !token_guard->Admits(request)) return std::nullopt;
    return router.ProviderAccount(request);
  };
  options.max_streams = LoweredByEnvironment("RADO_MAX_STREAMS", options.max_streams);
  options.head_time_limit = std::chrono::milliseconds(LoweredByEnvironment(
      "RADO_HEAD_TIME_MS", static_cast<std::size_t>(options.head_time_limit.count())));
  RaiseDescriptorLimit();
  HttpServer server(options, [&pipeline](const Request& request) { return pipeline.Handle(request); });
  server.Start();
  // Only now: a front end that connects on seeing this line finds the socket accepting.
  LogLine("[startup] Listening on http://127.0.0.1:" + std::to_string(s.port.value));

  int received = 0;
  sigwait(&stop_signals, &received);

  s.background->StopAll();
  server.Stop();
  // Jobs use services that are destroyed before the job list: they end here, once no request
  // can start another.
  s.background->Join();
  s.live_previews->Shutdown();  // the picture walk lets go of the line and its thread ends
  s.provider_line->Stop();
  for (auto it = s.hosted.rbegin(); it != s.hosted.rend(); ++it) (*it)->Stop();
  media::SourceAccess::UsePeers(nullptr, "");  // the rule reads the database, which goes next
  return 0;
}

}  // namespace

int Program::Main(int argc, char** argv) {
  LimitAllocatorArenas();
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "[startup] failed: " << e.what() << std::endl;
    return 1;
  }
}

}  // namespace morvanta::app
