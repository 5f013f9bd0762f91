#include "playlist_sync.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "agent.hpp"
#include "playlist_fixture.hpp"

namespace {

TEST(PlaylistEndpointRule, PortAndLocalFlag) {
  struct Case {
    std::string_view gateway, host;
    bool local;
  } cases[] = {
      {"192.168.1.10", "192.168.1.10:443", true},
      {"  10.0.0.5 \n", "10.0.0.5:443", true},
      {"fd00::1", "[fd00::1]:443", true},
      {"8.8.8.8", "8.8.8.8:443", true},  // any IP literal counts as local
      {"gateway.example.com", "gateway.example.com", false},
      {"gateway.example.com:8443", "gateway.example.com:8443", false},
      {"192.168.1.10:8443", "192.168.1.10:8443", true},  // no literal: the domain rule decides
      {"8.8.8.8:443", "8.8.8.8:443", false},
      {"gateway", "gateway", true},
  };
  for (const auto& c : cases) {
    const auto ep = playlistEndpoint(c.gateway);
    EXPECT_EQ(ep.host, c.host) << c.gateway;
    EXPECT_EQ(ep.local, c.local) << c.gateway;
  }
}

// ---- decoding the backend's answers ----

TEST(BackendAnswers, Playlist) {
  auto items = playlistFromResponse(
      200, R"({"SUCCESS":true,"data":[{"id":"a","FileKey":"m/x.jpg","type":"image","order":2,"extra":{"n":1},)"
           R"("downloadUrl":"http://h/x.jpg","qrCode":null}],"timestamp":"t","unknown":[1]})");
  ASSERT_TRUE(items) << items.error().text();
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].ID, "a");
  EXPECT_EQ((*items)[0].FileKey, "m/x.jpg");
  EXPECT_EQ((*items)[0].Order, 2);
  EXPECT_EQ((*items)[0].DownloadURL, "http://h/x.jpg");

  for (const char* body : {R"({"success":true})", R"({"success":true,"data":null})"}) {
    auto none = playlistFromResponse(200, body);
    ASSERT_TRUE(none) << body;
    EXPECT_TRUE(none->empty()) << body;
  }

  struct Case {
    int status;
    std::string_view body, error;
  } cases[] = {
      {404, "no such device", "playlist request failed: no such device"},
      {200, R"({"success":false,"error":"device blocked"})", "playlist request failed: device blocked"},
      {200, R"({"success":false})", "playlist request failed: "},
      {200, "null", "playlist request failed: "},
      {200, R"({"success":true,"data":[{"order":"1"}]})", "failed to decode response: json: cannot unmarshal string"},
      {200, R"({"success":true,"data":[{"order":1.5}]})", "failed to decode response: json: cannot unmarshal number"},
      {200, R"({"success":"yes"})", "failed to decode response: json: cannot unmarshal string"},
      {200, R"({"success":true,"timestamp":5})", "failed to decode response: json: cannot unmarshal number"},
      {200, R"({"success":true,"data":{}})", "failed to decode response: json: cannot unmarshal object"},
      {200, "<html>", "failed to decode response: "},
  };
  for (const auto& c : cases) {
    auto r = playlistFromResponse(c.status, c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_THAT(r.error().text(), ::testing::StartsWith(std::string(c.error))) << c.body;
  }
}

TEST(BackendAnswers, DefaultPlaylistCarriesStatus) {
  const std::pair<std::pair<int, std::string_view>, std::string_view> cases[] = {
      {{500, ""}, "default playlist request failed (500): "},
      {{403, "forbidden"}, "default playlist request failed (403): forbidden"},
      {{200, R"({"success":false,"error":"none"})"}, "default playlist request failed: none"},
  };
  for (const auto& [in, want] : cases) {
    auto r = defaultPlaylistFromResponse(in.first, in.second);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), want);
  }
  auto r = defaultPlaylistFromResponse(200, R"({"success":true,"data":[{"fileKey":"d.jpg"}]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 1u);
}

TEST_F(Sandbox, HashAnswerEmptyMeansEmptyPlaylistHash) {
  auto h = playlistHashFromResponse(200, R"({"success":true,"data":"abc123"})");
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, "abc123");
  EXPECT_EQ(logCount("leeren Hash"), 0u);

  for (const char* body : {R"({"success":true,"data":""})", R"({"success":true})"}) {
    auto empty = playlistHashFromResponse(200, body);
    ASSERT_TRUE(empty) << body;
    EXPECT_EQ(*empty, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  }
  EXPECT_EQ(logCount("⚠️  Backend hat leeren Hash zurückgegeben - verwende Standard-Hash für leere Playlist\n"),
            2u);

  auto refused = playlistHashFromResponse(502, "bad gateway");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "hash request failed: bad gateway");
  auto wrongType = playlistHashFromResponse(200, R"({"success":true,"data":5})");
  ASSERT_FALSE(wrongType);
  EXPECT_THAT(wrongType.error().text(), HasSubstr("failed to decode response: json: cannot unmarshal number"));
}

TEST(BackendAnswers, Metadata) {
  auto m = playlistMetadataFromResponse(200, R"({"success":true,"data":{"duration":12,"x":[1]}})");
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->has_value());
  EXPECT_EQ((**m)["duration"], 12);
  // The metadata answer has no "timestamp" field: any value there is an unknown key.
  auto stamped = playlistMetadataFromResponse(200, R"({"success":true,"timestamp":5,"data":{"duration":3}})");
  ASSERT_TRUE(stamped) << stamped.error().text();
  EXPECT_EQ((**stamped)["duration"], 3);
  auto none = playlistMetadataFromResponse(200, R"({"success":true})");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto wrong = playlistMetadataFromResponse(200, R"({"success":true,"data":[1]})");
  ASSERT_FALSE(wrong);
  EXPECT_THAT(wrong.error().text(), HasSubstr("failed to decode response: "));
  auto refused = playlistMetadataFromResponse(404, "nope");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "metadata request failed: nope");
}

// ---- the media files ----

TEST_F(Downloads, SyncFilesDeletesFirstThenFetchesMissingOnes) {
  testing_http server([&](const std::string& path) {
    if (path == "/new.jpg") return HttpReply{200, "new", {}};
    if (path == "/keep.jpg") return HttpReply{200, "should not be fetched", {}};
    return HttpReply{404, "gone", {}};
  });
  ASSERT_TRUE(server.ok());
  Agent agent(Config{}, paths, Context::background(), "");
  const std::string pdir = paths.etcPlaylistDir;
  put(pdir + "/keep.jpg", "kept");
  put(pdir + "/old.jpg", "old");
  put(pdir + "/.new.jpg.part-0123456789abcdef", "left over by a crash");
  put(pdir + "/playlist.json", "{}");
  fs::create_directories(pdir + "/subdir");

  std::vector<PlaylistItem> items = {
      item("m/keep.jpg", "image", server.url("/keep.jpg")),
      item("m/3f2b8c1e-7a4d-4e21-9b0c-5d6e7f8a9b0c-new.jpg", "image", server.url("/new.jpg")),
      item("other/new.jpg", "image", server.url("/new.jpg")),  // same local name: skipped
      item("m/lost.jpg", "image", server.url("/lost.jpg")),
  };
  if (auto st = agent.playlist().syncPlaylistFiles(items); !st) FAIL() << st.error().text();
  EXPECT_EQ(namesIn(pdir), (std::vector<std::string>{"keep.jpg", "new.jpg", "playlist.json", "subdir"}));
  EXPECT_EQ(slurp(pdir + "/keep.jpg"), "kept");
  EXPECT_EQ(slurp(pdir + "/new.jpg"), "new");

  const std::string text = log();
  EXPECT_THAT(text, HasSubstr("🗑️  Gelöscht: old.jpg (nicht mehr in Playlist)\n"));
  EXPECT_THAT(text, HasSubstr("🗑️  Gelöscht: .new.jpg.part-0123456789abcdef (nicht mehr in Playlist)\n"));
  EXPECT_THAT(text, HasSubstr("⏭️  Überspringe keep.jpg (bereits vorhanden)\n"));
  EXPECT_THAT(text, HasSubstr("✅ Heruntergeladen: new.jpg\n"));
  EXPECT_THAT(text, HasSubstr("⏭️  Überspringe new.jpg (bereits vorhanden)\n"));
  EXPECT_THAT(text, HasSubstr("❌ Fehler beim Herunterladen von lost.jpg: download failed: gone\n"));
  EXPECT_LT(text.find("Gelöscht"), text.find("Heruntergeladen"));
  EXPECT_EQ(missingPlaylistFiles(pdir, items), std::vector<std::string>{"lost.jpg"});
  EXPECT_EQ(server.requests(), 2);     // new.jpg once, lost.jpg once; keep.jpg never
  EXPECT_EQ(server.connections(), 1);  // one after another over one connection

  // An empty playlist leaves only "playlist.json" and subdirectories.
  if (auto st = agent.playlist().syncPlaylistFiles({}); !st) FAIL() << st.error().text();
  EXPECT_EQ(namesIn(pdir), (std::vector<std::string>{"playlist.json", "subdir"}));
}

TEST_F(Downloads, SyncFilesNeverDeletesInTheWorkingDirectory) {
  // Every dedicated directory unusable: the playlist lands in ".", which holds files that are not
  // the agent's to delete.
  fs::remove_all(paths.etcDir);
  put(paths.etcDir, "x");
  put(paths.tmpDir, "x");
  put(cwd + "/playlist", "x");
  put(cwd + "/config.json", "{\"gatewayUrl\":\"gw\"}");
  put(root + "/home", "a file, so no home directory can be made");
  Agent agent(Config{}, paths, Context::background(), "");
  if (auto st = agent.playlist().syncPlaylistFiles({}); !st) FAIL() << st.error().text();
  EXPECT_EQ(slurp(cwd + "/config.json"), "{\"gatewayUrl\":\"gw\"}");
}

// ---- overlapping synchronisations ----

TEST(CoalescingRunnerTest, BurstDuringARunMakesExactlyOneMore) {
  CoalescingRunner runner;
  std::atomic<int> active{0}, maxActive{0}, runs{0};
  std::atomic<bool> release{false};
  auto job = [&] {
    const int now = ++active;
    maxActive = std::max(maxActive.load(), now);
    ++runs;
    while (!release) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
    --active;
  };
  std::thread first([&] { runner.request(Context::background(), job); });
  while (runs == 0) std::this_thread::sleep_for(1ms);
  std::vector<std::thread> burst;
  for (int i = 0; i < 10; ++i) burst.emplace_back([&] { runner.request(Context::background(), job); });
  std::this_thread::sleep_for(50ms);
  release = true;
  first.join();
  for (auto& t : burst) t.join();
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(maxActive, 1);
  EXPECT_EQ(runner.jobsStarted(), 2u);

  // Requests after everything settled each get a run of their own.
  runner.request(Context::background(), job);
  EXPECT_EQ(runs, 3);
}

TEST(CoalescingRunnerTest, WaitingEndsWithTheContext) {
  CoalescingRunner runner;
  std::atomic<bool> release{false}, started{false};
  std::thread first([&] {
    runner.request(Context::background(), [&] {
      started = true;
      while (!release) std::this_thread::sleep_for(1ms);
    });
  });
  while (!started) std::this_thread::sleep_for(1ms);
  const Context ctx = Context::withCancel(Context::background());
  std::thread waiter([&] { runner.request(ctx, [] { ADD_FAILURE() << "ran after its context ended"; }); });
  std::this_thread::sleep_for(20ms);
  ctx.cancel();
  waiter.join();
  release = true;
  first.join();
}

// ---- the screen while the gateway is away, and after it came back ----

TEST(ScreenRules, WhatCountsAsAGatewayNotReached) {
  const Error refused("dial tcp 127.0.0.1:3000: connect: connection refused");
  const struct {
    const char* name;
    Error why;
    bool unreachable;
  } cases[] = {
      {"bootstrap: connection refused",
       Error("registration check failed", Error("Post \"http://gw:3000/x\"", refused.withCode(HttpErrc::Unreachable))),
       true},
      {"bootstrap: server error",
       Error("registration check failed", Error("bootstrap endpoint returned 503").withCode(HttpErrc::ServerError)),
       true},
      {"enrolment could not reach the gateway",
       Error("certificate request failed and certificates are required",
             Error("Post \"http://gw:3000/sign-csr\"", Error(HttpErrc::Unreachable, "i/o timeout"))),
       true},
      {"dial: no answer", Error("dial error", Error(TlsErrc::Failed, "tls: handshake").withCode(HttpErrc::Unreachable)),
       true},
      {"not registered", Error("device not registered"), false},
      {"pending", Error("device not registered (pending request: r-1)"), false},
      {"not registered (server)", Error(SessionErrc::DeviceNotRegistered, "device not registered (server)"), false},
      {"certificate refused in the handshake", Error("dial error", Error(TlsErrc::Failed, "tls: alert")), false},
      {"no TLS configuration", Error("failed to load TLS config", Error("open ca.crt: no such file")), false},
  };
  for (const auto& c : cases) EXPECT_EQ(gatewayUnreachable(c.why), c.unreachable) << c.name;

  const struct {
    int status;
    TLSAlert alert;
    bool unreachable;
  } dials[] = {
      {0, TLSAlert::None, true},
      {0, static_cast<TLSAlert>(40), true},
      {500, TLSAlert::None, true},
      {503, TLSAlert::None, true},
      {401, TLSAlert::None, false},
      {403, TLSAlert::None, false},
      {0, TLSAlert::BadCertificate, false},
      {0, TLSAlert::CertificateExpired, false},
      {0, TLSAlert::UnknownCA, false},
      {0, TLSAlert::CertificateRequired, false},
  };
  for (const auto& d : dials)
    EXPECT_EQ(dialFailureUnreachable(d.status, d.alert), d.unreachable) << d.status << " " << static_cast<int>(d.alert);
}

TEST(ScreenRules, APlayerIsKeptOnlyOnAReconnectionThatChangedNothing) {
  const struct {
    bool reconnection;
    SyncOutcome outcome;
    bool shows;
    bool keep;
  } cases[] = {
      {true, SyncOutcome::Unchanged, true, true},   {false, SyncOutcome::Unchanged, true, false},
      {true, SyncOutcome::Updated, true, false},    {true, SyncOutcome::Failed, true, false},
      {true, SyncOutcome::Unchanged, false, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(keepPlayerAfterConnect(c.reconnection, c.outcome, c.shows), c.keep)
        << c.reconnection << static_cast<int>(c.outcome) << c.shows;
}

struct RecordingPlayer final : PlayerControl {
  void playList(const Context&, const LocalPlaylist& playlist, const std::string& file) override {
    std::lock_guard lk(m);
    played.emplace_back(playlist, file);
    cv.notify_all();
  }
  std::size_t waitForPlays(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lk(m);
    cv.wait_for(lk, limit, [&] { return played.size() >= n; });
    return played.size();
  }
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<LocalPlaylist, std::string>> played;
};

TEST_F(Sandbox, AnUnreachableGatewayAtTheFirstAttemptPlaysTheStoredPlaylist) {
  ConfigStore config{Config{}, paths, ""};
  RecordingPlayer player;
  PlaylistSync sync(config, player, paths);
  const Error unreachable("registration check failed",
                          Error(HttpErrc::Unreachable, "dial tcp 127.0.0.1:3000: connect: connection refused"));
  const Context ctx = Context::background();

  // Nothing stored, or a playlist without its hash (a run cut short): the black screen stays.
  sync.firstConnectFailed(unreachable, ctx);
  ASSERT_TRUE(sync.store().saveLocalPlaylist({item("m/a.jpg"), item("m/b.jpg")}, std::nullopt));
  sync.firstConnectFailed(unreachable, ctx);
  // Stored with its hash, but the gateway refused the device: the black screen stays too.
  sync.store().saveLocalPlaylistHash("abc");
  sync.firstConnectFailed(Error("device not registered (pending request: r-1)"), ctx);
  EXPECT_EQ(player.waitForPlays(1, 300ms), 0u);
  EXPECT_EQ(logCount("📴"), 0u);

  sync.firstConnectFailed(unreachable, ctx);
  ASSERT_EQ(player.waitForPlays(1, 5s), 1u);
  std::lock_guard lk(player.m);
  EXPECT_EQ(player.played[0].first.Items.size(), 2u);
  EXPECT_EQ(player.played[0].first.Items[1].FileName, "b.jpg");
  EXPECT_EQ(player.played[0].second, sync.store().getPlaylistDir() + "/playlist.json");
  EXPECT_EQ(logCount("📴 Gateway nicht erreichbar (registration check failed: dial tcp 127.0.0.1:3000: connect: "
                     "connection refused) – spiele die gespeicherte Playlist, bis die Verbindung steht\n"),
            1u);
  EXPECT_EQ(sync.syncRuns(), 1u) << "the start takes its turn with the synchronisation runs";
}

}  // namespace
