#include "playlist_store.hpp"

#include "playlist_fixture.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent.hpp"
#include "support/timetext.hpp"

namespace {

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
  EXPECT_EQ(agent.playlist().store().loadLocalPlaylistHash(), "");
  agent.playlist().store().saveLocalPlaylistHash("abc");
  EXPECT_EQ(slurp(paths.etcPlaylistHashFile), "abc");
  EXPECT_EQ(fs::status(paths.etcPlaylistHashFile).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  put(paths.etcPlaylistHashFile, "  def \n");
  EXPECT_EQ(agent.playlist().store().loadLocalPlaylistHash(), "def");

  // The chosen place holds a directory: the write fails and is only logged.
  fs::remove(paths.etcPlaylistHashFile);
  fs::create_directories(paths.etcPlaylistHashFile + "/inside");
  agent.playlist().store().saveLocalPlaylistHash("zzz");
  EXPECT_EQ(logCount("⚠️  Fehler beim Speichern des Playlist-Hash: "), 1u);
}

TEST_F(Sandbox, SavePlaylistWritesAtomicallyWithMode) {
  Agent agent(Config{}, paths, Context::background(), "");
  const std::string file = paths.etcPlaylistDir + "/playlist.json";
  ASSERT_TRUE(agent.playlist().store().saveLocalPlaylist({item("m/a.jpg")}, std::nullopt));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_THAT(log(), HasSubstr("💾 Playlist gespeichert: " + file + "\n"));
  // A reader that opened the old file keeps reading the old content whole.
  const int reader = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  const std::string before = slurp(file);
  ASSERT_TRUE(agent.playlist().store().saveLocalPlaylist({item("m/a.jpg"), item("m/b.mp4", "video")}, std::nullopt));
  std::string seen(before.size() + 64, '\0');
  const ssize_t n = ::pread(reader, seen.data(), seen.size(), 0);
  ::close(reader);
  ASSERT_GE(n, 0);
  seen.resize(static_cast<size_t>(n));
  EXPECT_EQ(seen, before);
  EXPECT_THAT(slurp(file), HasSubstr("\"type\": \"mixed\""));

  fs::remove(file);
  fs::create_directories(file + "/blocked");
  auto st = agent.playlist().store().saveLocalPlaylist({}, std::nullopt);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), ::testing::StartsWith("failed to write playlist file: "));
}

}  // namespace
