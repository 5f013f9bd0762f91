#include "playlist.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "agent.hpp"
#include "loopback_http.hpp"
#include "support/fileutil.hpp"
#include "support/log.hpp"
#include "support/timetext.hpp"
#include "test_util.hpp"

using namespace orvella;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_http = orvella::testing::LoopbackHttpServer;
using namespace orvella::testing;

namespace {

PlaylistItem item(std::string fileKey, std::string type = "image", std::string url = "") {
  PlaylistItem it;
  it.FileKey = std::move(fileKey);
  it.Type = std::move(type);
  it.DownloadURL = std::move(url);
  return it;
}

// A temporary root for Paths::under, the process's working directory moved into it, and the log
// captured in a file.
class Sandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(cwd);
    oldCwd = fs::current_path();
    fs::current_path(cwd);
    // The home directory is a fallback for the playlist: keep it inside the sandbox.
    if (const char* h = std::getenv("HOME")) oldHome = h;
    ::setenv("HOME", (root + "/home").c_str(), 1);
  }
  void TearDown() override {
    if (oldHome) ::setenv("HOME", oldHome->c_str(), 1);
    fs::current_path(oldCwd);
  }
  std::string log() const { return logCapture.text(); }
  size_t logCount(std::string_view text) const {
    const std::string all = log();
    size_t n = 0;
    for (auto pos = all.find(text); pos != std::string::npos; pos = all.find(text, pos + 1)) ++n;
    return n;
  }

  TempRoot tempRoot{"playlist"};
  std::string root = tempRoot.path();
  std::string cwd = root + "/cwd";
  fs::path oldCwd;
  std::optional<std::string> oldHome;
  LogCapture logCapture{root + "/agent.log"};
  Paths paths = Paths::under(root);
};

// ---- pure rules ----

TEST(ExtractFileName, DropsDirectoriesAndUUIDPrefix) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"media/3f2b8c1e-7a4d-4e21-9b0c-5d6e7f8a9b0c-beach.jpg", "beach.jpg"},
      {"a/b/c/3f2b8c1e-7a4d-4e21-9b0c-5d6e7f8a9b0c-clip.mp4", "clip.mp4"},
      {"3f2b8c1e-7a4d-4e21-9b0c-5d6e7f8a9b0c-beach.jpg", "beach.jpg"},  // no directory
      // Exactly a UUID and a dash (37 characters): nothing is left to drop, so it stays whole.
      {"media/3f2b8c1e-7a4d-4e21-9b0c-5d6e7f8a9b0c-", "3f2b8c1e-7a4d-4e21-9b0c-5d6e7f8a9b0c-"},
      // Only three dashes among the first 36 characters: no UUID.
      {"media/3f2b8c1e7a4d-4e21-9b0c-5d6e7f8a9b0cx-b.jpg", "3f2b8c1e7a4d-4e21-9b0c-5d6e7f8a9b0cx-b.jpg"},
      // A 37th character that is no dash: no UUID.
      {"3f2b8c1e-7a4d-4e21-9b0c-5d6e7f8a9b0cXbeach.jpg", "3f2b8c1e-7a4d-4e21-9b0c-5d6e7f8a9b0cXbeach.jpg"},
      {"media/", ""},
      {"plain.png", "plain.png"},
      {"", ""},
  };
  for (auto [key, name] : cases) EXPECT_EQ(extractFileName(key), name) << key;
}

TEST(PlaylistRules, TypeFromItems) {
  const std::pair<std::vector<std::string>, std::string_view> cases[] = {
      {{"image", "video", ""}, "mixed"},
      {{"video", "video"}, "video"},
      {{"Video", "VIDEO"}, "image"},
      {{}, "image"},
      {{"image"}, "image"},
      {{"", "video"}, "mixed"},
  };
  for (const auto& [types, want] : cases) {
    std::vector<PlaylistItem> items;
    for (const auto& t : types) items.push_back(item("k", t));
    EXPECT_EQ(playlistType(items), want) << ::testing::PrintToString(types);
  }
}

TEST(PlaylistRules, DurationFromMetadata) {
  const std::pair<std::optional<std::string>, int32_t> cases[] = {
      {R"({"duration":15.9})", 15}, {R"({"duration":-2.7})", -2},
      {R"({"duration":"20"})", 10}, {R"({"duration":null})", 10},
      {R"({"other":5})", 10},       {std::nullopt, 10},
      {R"({"duration":30})", 30},   {R"({"duration":1e20})", INT32_MAX},
  };
  for (const auto& [meta, want] : cases) {
    std::optional<ordered_json> m;
    if (meta) m = *parseJSON(*meta);
    EXPECT_EQ(playlistDuration(m), want) << meta.value_or("none");
  }
}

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

// ---- "playlist.json" ----

TEST(LocalPlaylistDocument, LayoutTypesTimesAndOmittedKeys) {
  std::vector<PlaylistItem> items = {item("m/3f2b8c1e-7a4d-4e21-9b0c-5d6e7f8a9b0c-a.jpg"), item("m/b.mp4", "video"),
                                     item("m/c.png", "")};
  items[0].ID = "id-a";
  items[0].Order = 1;
  items[0].UpdatedAt = "2026-03-01T10:00:00.500+02:00";
  items[0].QRCode = "https://qr";
  items[1].UpdatedAt = "yesterday";
  items[2].UpdatedAt = "2026-03-01T08:00:00+00:00";
  const auto now = std::chrono::system_clock::now();
  auto doc = encodeLocalPlaylist(items, *parseJSON(R"({"duration":15.9})"), now);
  ASSERT_TRUE(doc);
  EXPECT_NE(doc->back(), '\n');
  EXPECT_THAT(*doc, ::testing::StartsWith("{\n  \"type\": \"mixed\",\n  \"duration\": 15,\n  \"updatedAt\": \""));
  EXPECT_THAT(*doc, HasSubstr("\n  \"items\": [\n    {\n      \"id\": \"id-a\",\n      \"fileName\": \"a.jpg\","));

  auto parsed = parseJSON(*doc);
  ASSERT_TRUE(parsed);
  const auto& list = (*parsed)["items"];
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["updatedAt"], "2026-03-01T10:00:00.5+02:00");  // its own offset kept
  EXPECT_EQ(list[0]["qrCode"], "https://qr");
  EXPECT_FALSE(list[1].contains("id"));
  EXPECT_FALSE(list[1].contains("qrCode"));
  EXPECT_EQ(list[2]["updatedAt"], "2026-03-01T08:00:00Z");
  // An unparsable time becomes the time of saving.
  auto replaced = parseRFC3339(list[1]["updatedAt"].get<std::string>());
  ASSERT_TRUE(replaced);
  EXPECT_LT(std::chrono::abs(*replaced - now), 5s);
  EXPECT_EQ((*parsed)["updatedAt"], formatRFC3339Nano(now));

  auto empty = encodeLocalPlaylist({}, std::nullopt, now);
  ASSERT_TRUE(empty);
  EXPECT_THAT(*empty, HasSubstr("\"type\": \"image\",\n  \"duration\": 10,"));
  EXPECT_THAT(*empty, ::testing::EndsWith("\"items\": []\n}"));

  // What is written reads back.
  auto back = decodeLocalPlaylist(*doc);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->Type, "mixed");
  EXPECT_EQ(back->Duration, 15);
  ASSERT_EQ(back->Items.size(), 3u);
  EXPECT_EQ(back->Items[1].Type, "video");
}

TEST(LocalPlaylistDocument, DecodingRejectsWrongTypes) {
  for (const char* text : {R"({"type":1})", R"({"items":{}})", R"({"items":[{"order":"x"}]})",
                           R"({"updatedAt":"not a time"})", R"({"items":[{"updatedAt":5}]})", "[1]", "{"}) {
    EXPECT_FALSE(decodeLocalPlaylist(text)) << text;
  }
  auto ok = decodeLocalPlaylist(R"({"TYPE":"video","items":[{"fileName":"a"},{"fileName":"b"}],"more":true})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Type, "video");
  EXPECT_EQ(ok->Items.size(), 2u);
}

// ---- where the copy lives ----

TEST_F(Sandbox, TmpDirectoryGetsItsModeWhateverTheUmask) {
  fs::remove_all(paths.etcDir);
  put(paths.etcDir, "not a directory");
  fs::create_directories(paths.tmpDir);
  const mode_t old = ::umask(0);
  const std::string dir = choosePlaylistDir(paths, "");
  ::umask(old);
  EXPECT_EQ(dir, paths.tmpPlaylistDir);
  EXPECT_EQ(fs::status(paths.tmpOrvellaDir).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                fs::perms::others_exec);
}

TEST_F(Sandbox, DirectoryPrefersEtcThenTmp) {
  EXPECT_EQ(choosePlaylistDir(paths, ""), paths.etcPlaylistDir);
  EXPECT_FALSE(fs::exists(paths.etcPlaylistDir + "/.test"));
  EXPECT_EQ(log(), "");

  // /etc/orvella that is no directory: every call falls back to /tmp and says so again.
  fs::remove_all(paths.etcDir);
  put(paths.etcDir, "not a directory");
  fs::create_directories(paths.tmpDir);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(choosePlaylistDir(paths, ""), paths.tmpPlaylistDir);
  EXPECT_EQ(logCount("📁 Verwende temporäres Playlist-Verzeichnis: " + paths.tmpPlaylistDir +
                     " (keine Berechtigung für /etc/orvella/playlist)\n"),
            2u);
  EXPECT_EQ(
      logCount("⚠️  Hinweis: /tmp wird beim Neustart gelöscht - für Produktion sollte /etc/orvella/playlist "
               "verwendet werden\n"),
      2u);
  EXPECT_EQ(choosePlaylistDir(paths, "", false), paths.tmpPlaylistDir);
  EXPECT_EQ(logCount("📁"), 2u);
  EXPECT_EQ(fs::status(paths.tmpPlaylistDir).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                fs::perms::others_exec);
}

TEST_F(Sandbox, DirectoryRefusesTmpDirectoryOthersCanWrite) {
  fs::remove_all(paths.etcDir);
  put(paths.etcDir, "not a directory");
  // Another user's (or everybody's) /tmp/orvella must not become the playlist directory.
  fs::create_directories(paths.tmpOrvellaDir);
  fs::permissions(paths.tmpOrvellaDir, fs::perms::all);
  EXPECT_EQ(choosePlaylistDir(paths, ""), "./playlist");
  EXPECT_TRUE(fs::is_directory(cwd + "/playlist"));
  EXPECT_EQ(logCount("📁 Verwende lokales Playlist-Verzeichnis: ./playlist\n"), 1u);
  EXPECT_EQ(logCount("temporäres"), 0u);

  // So is one that belongs to another user.
  if (::geteuid() == 0) {
    fs::permissions(paths.tmpOrvellaDir, fs::perms::owner_all);
    ASSERT_EQ(::chown(paths.tmpOrvellaDir.c_str(), 65534, 65534), 0);
    EXPECT_EQ(choosePlaylistDir(paths, ""), "./playlist");
    EXPECT_EQ(choosePlaylistHashFile(paths, ""), "./playlist.hash");
  }

  // A link planted in its place is refused the same way.
  fs::remove_all(paths.tmpOrvellaDir);
  fs::create_directories(root + "/elsewhere/playlist");
  fs::create_directory_symlink(root + "/elsewhere", paths.tmpOrvellaDir);
  EXPECT_EQ(choosePlaylistDir(paths, ""), "./playlist");
  EXPECT_EQ(choosePlaylistHashFile(paths, ""), "./playlist.hash");
}

TEST_F(Sandbox, DirectoryLastResortsHomeThenCurrent) {
  fs::remove_all(paths.etcDir);
  put(paths.etcDir, "x");
  put(paths.tmpDir, "x");  // no /tmp directory at all
  put(cwd + "/playlist", "a file in the way");
  const std::string home = root + "/home";
  EXPECT_EQ(choosePlaylistDir(paths, home), home + "/orvella/playlist");
  EXPECT_EQ(logCount("📁 Verwende Home-Verzeichnis für Playlist: " + home + "/orvella/playlist\n"), 1u);
  EXPECT_EQ(choosePlaylistDir(paths, ""), ".");
  EXPECT_EQ(logCount("⚠️  Verwende aktuelles Verzeichnis für Playlist (keine anderen Optionen verfügbar)\n"), 1u);
}

TEST_F(Sandbox, HashFileFallbacks) {
  fs::create_directories(paths.etcDir);
  fs::create_directories(paths.tmpDir);
  EXPECT_EQ(choosePlaylistHashFile(paths, ""), paths.etcPlaylistHashFile);
  EXPECT_FALSE(fs::exists(paths.etcWriteTestFile));

  fs::remove_all(paths.etcDir);
  EXPECT_EQ(choosePlaylistHashFile(paths, ""), paths.tmpPlaylistHashFile);
  EXPECT_TRUE(fs::is_directory(paths.tmpOrvellaDir));

  fs::remove_all(paths.tmpDir);
  EXPECT_EQ(choosePlaylistHashFile(paths, "/home/x"), "./playlist.hash");
  EXPECT_EQ(log(), "");  // the hash file choice logs nothing
}

TEST_F(Sandbox, HashRoundTripAndWriteFailure) {
  Agent agent(Config{}, paths, Context::background(), "");
  fs::create_directories(paths.etcDir);
  EXPECT_EQ(agent.playlist().loadLocalPlaylistHash(), "");
  agent.playlist().saveLocalPlaylistHash("abc");
  EXPECT_EQ(slurp(paths.etcPlaylistHashFile), "abc");
  EXPECT_EQ(fs::status(paths.etcPlaylistHashFile).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  put(paths.etcPlaylistHashFile, "  def \n");
  EXPECT_EQ(agent.playlist().loadLocalPlaylistHash(), "def");

  // The chosen place holds a directory: the write fails and is only logged.
  fs::remove(paths.etcPlaylistHashFile);
  fs::create_directories(paths.etcPlaylistHashFile + "/inside");
  agent.playlist().saveLocalPlaylistHash("zzz");
  EXPECT_EQ(logCount("⚠️  Fehler beim Speichern des Playlist-Hash: "), 1u);
}

// ---- downloads ----

class Downloads : public Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    dir = root + "/media";
    fs::create_directories(dir);
  }
  std::string dir;
};

TEST_F(Downloads, OutcomesAndNoPartialFiles) {
  const std::string big(3 * 1024 * 1024 + 17, 'b');
  testing_http server([&](const std::string& path) {
    if (path == "/ok") return HttpReply{200, "hello", {}};
    if (path == "/empty") return HttpReply{200, "", {}};
    if (path == "/big") return HttpReply{200, big, {}};
    if (path == "/moved") return HttpReply{302, "", {{"Location", "/ok"}}};
    if (path == "/cut") return HttpReply{200, big, {}, 1, 100000};
    return HttpReply{404, "file not found", {}};
  });
  ASSERT_TRUE(server.ok());

  ASSERT_TRUE(downloadFile(server.url("/ok"), dir + "/ok.jpg"));
  EXPECT_EQ(slurp(dir + "/ok.jpg"), "hello");
  ASSERT_TRUE(downloadFile(server.url("/big"), dir + "/big.mp4"));
  EXPECT_EQ(slurp(dir + "/big.mp4"), big);
  ASSERT_TRUE(downloadFile(server.url("/moved"), dir + "/moved.jpg"));
  EXPECT_EQ(slurp(dir + "/moved.jpg"), "hello");
  ASSERT_TRUE(downloadFile(server.url("/empty"), dir + "/empty.jpg"));
  EXPECT_TRUE(fs::exists(dir + "/empty.jpg"));
  EXPECT_EQ(fs::file_size(dir + "/empty.jpg"), 0u);

  struct Case {
    std::string url, dest, error;
  } failures[] = {
      {server.url("/missing"), dir + "/missing.jpg", "download failed: file not found"},
      {server.url("/cut"), dir + "/cut.jpg", "failed to copy data: "},
      {"http://127.0.0.1:1/x", dir + "/refused.jpg", "failed to download: Get \"http://127.0.0.1:1/x\": "},
      {"not a url", dir + "/bad.jpg", "failed to create request: "},
      {server.url("/ok"), dir + "/no/such/dir/x.jpg", "failed to create file: open " + dir + "/no/such/dir/x.jpg: "},
  };
  for (const auto& c : failures) {
    auto st = downloadFile(c.url, c.dest);
    ASSERT_FALSE(st) << c.url;
    EXPECT_THAT(st.error().text(), ::testing::StartsWith(c.error)) << c.url;
    EXPECT_FALSE(fs::exists(c.dest)) << c.url;
  }
  // Only the completed files: no temporary leftovers of the failed ones.
  EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"big.mp4", "empty.jpg", "moved.jpg", "ok.jpg"}));
}

// A transfer that broke is continued by the next attempt when the server honours the range for
// the same file; otherwise the file starts over. Either way the result is the served file.
TEST_F(Downloads, BrokenTransferResumesOrStartsOver) {
  std::string v1(1 << 20, '\0'), v2(1 << 20, '\0');
  for (size_t i = 0; i < v1.size(); ++i) {
    v1[i] = static_cast<char>('a' + i % 23);
    v2[i] = static_cast<char>('A' + i % 19);
  }
  const size_t cut = v1.size() * 6 / 10;
  enum class Server { Ranges, IgnoresRanges, Refuses416, WrongRange };
  struct Case {
    const char* name;
    Server server;
    bool fileChanges;         // a new file (new ETag) between the attempts
    size_t wantRequests;      // by the second attempt
    size_t wantSecondBytes;   // body bytes the server sent for the second attempt
  } cases[] = {
      {"range honoured", Server::Ranges, false, 1, v1.size() - cut},
      {"server ignores ranges", Server::IgnoresRanges, false, 1, v1.size()},
      {"file changed", Server::Ranges, true, 1, v1.size()},
      {"416", Server::Refuses416, false, 2, v1.size()},
      {"range does not continue the file", Server::WrongRange, false, 2, 2 * v1.size()},
  };
  for (const auto& c : cases) {
    std::mutex mu;
    std::string content = v1, etag = "\"v1\"";
    std::vector<std::string> ranges;  // the Range field of each request ("" without)
    size_t sent = 0;
    testing_http server([&](const std::string&, const std::string& head) {
      std::lock_guard lk(mu);
      auto field = [&](const std::string& name) {
        const auto at = head.find("\r\n" + name + ": ");
        if (at == std::string::npos) return std::string();
        const auto from = at + name.size() + 4;
        return head.substr(from, head.find("\r\n", from) - from);
      };
      const std::string range = field("Range");
      ranges.push_back(range);
      HttpReply reply{200, content, {{"ETag", etag}}};
      if (ranges.size() == 1) reply.cutAfter = cut;
      const size_t from = range.empty() ? 0 : std::stoul(range.substr(6));
      if (!range.empty() && c.server == Server::Refuses416) reply = HttpReply{416, "", {}};
      if (!range.empty() && c.server == Server::WrongRange)
        reply = HttpReply{206, content, {{"Content-Range", fmt::format("bytes 0-{}/{}", content.size() - 1, content.size())}}};
      if (!range.empty() && c.server == Server::Ranges && field("If-Range") == etag)
        reply = HttpReply{206, content.substr(from),
                          {{"ETag", etag}, {"Content-Range", fmt::format("bytes {}-{}/{}", from, content.size() - 1, content.size())}}};
      sent += std::min(reply.cutAfter, reply.body.size());
      return reply;
    });
    ASSERT_TRUE(server.ok());
    const std::string dest = dir + "/clip.mp4";
    fs::remove(dest);
    bool broke = false;
    DownloadOptions options;
    options.resume = true;
    options.linkBroke = &broke;
    auto first = stageDownload(server.url("/clip.mp4"), dest, options);
    ASSERT_FALSE(first) << c.name;
    EXPECT_THAT(first.error().text(), ::testing::StartsWith("failed to copy data: ")) << c.name;
    EXPECT_TRUE(broke) << c.name;
    EXPECT_EQ(fs::file_size(dir + "/" + downloadPartName("clip.mp4")), cut) << c.name;
    EXPECT_FALSE(fs::exists(dest)) << c.name;
    {
      std::lock_guard lk(mu);
      if (c.fileChanges) {
        content = v2;
        etag = "\"v2\"";
      }
      sent = 0;
    }
    auto second = stageDownload(server.url("/clip.mp4"), dest, options);
    ASSERT_TRUE(second) << c.name << ": " << second.error().text();
    ASSERT_TRUE(second->publish()) << c.name;
    EXPECT_TRUE(slurp(dest) == (c.fileChanges ? v2 : v1)) << c.name;
    std::lock_guard lk(mu);
    ASSERT_EQ(ranges.size(), 1 + c.wantRequests) << c.name;
    EXPECT_EQ(ranges[1], fmt::format("bytes={}-", cut)) << c.name;  // the second attempt asks for the rest
    EXPECT_EQ(sent, c.wantSecondBytes) << c.name;
    EXPECT_EQ(namesIn(dir), std::vector<std::string>{"clip.mp4"}) << c.name;  // no temporary files left
  }

  // A broken transfer of an item that leaves the playlist goes with it.
  testing_http cutting([&](const std::string&) { return HttpReply{200, v1, {{"ETag", "\"v1\""}}, 1, cut}; });
  Agent agent(Config{}, paths, Context::background(), "");
  const std::string pdir = paths.etcPlaylistDir;
  fs::create_directories(pdir);
  DownloadOptions options;
  options.resume = true;
  ASSERT_FALSE(stageDownload(cutting.url("/gone.mp4"), pdir + "/gone.mp4", options));
  EXPECT_EQ(namesIn(pdir), (std::vector<std::string>{downloadPartName("gone.mp4"), downloadPartInfoName("gone.mp4")}));
  if (auto st = agent.playlist().syncPlaylistFiles({}); !st) FAIL() << st.error().text();
  EXPECT_TRUE(namesIn(pdir).empty());
}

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

TEST_F(Sandbox, SavePlaylistWritesAtomicallyWithMode) {
  Agent agent(Config{}, paths, Context::background(), "");
  const std::string file = paths.etcPlaylistDir + "/playlist.json";
  ASSERT_TRUE(agent.playlist().saveLocalPlaylist({item("m/a.jpg")}, std::nullopt));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_THAT(log(), HasSubstr("💾 Playlist gespeichert: " + file + "\n"));
  // A reader that opened the old file keeps reading the old content whole.
  const int reader = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  const std::string before = slurp(file);
  ASSERT_TRUE(agent.playlist().saveLocalPlaylist({item("m/a.jpg"), item("m/b.mp4", "video")}, std::nullopt));
  std::string seen(before.size() + 64, '\0');
  const ssize_t n = ::pread(reader, seen.data(), seen.size(), 0);
  ::close(reader);
  ASSERT_GE(n, 0);
  seen.resize(static_cast<size_t>(n));
  EXPECT_EQ(seen, before);
  EXPECT_THAT(slurp(file), HasSubstr("\"type\": \"mixed\""));

  fs::remove(file);
  fs::create_directories(file + "/blocked");
  auto st = agent.playlist().saveLocalPlaylist({}, std::nullopt);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), ::testing::StartsWith("failed to write playlist file: "));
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

}  // namespace
