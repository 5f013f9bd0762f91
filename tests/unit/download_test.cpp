#include "download.hpp"

#include "playlist_fixture.hpp"

#include <fmt/format.h>

#include <mutex>

#include "agent.hpp"

namespace {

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

}  // namespace
