#pragma once
// What the playlist tests share (store, synchronisation, downloads): playlist items, a sandbox
// for Paths::under with the working directory and HOME moved into it, and a media directory.
//
// The three test files include it first after their own header; it brings the names they all use.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "loopback_http.hpp"
#include "playlist_store.hpp"
#include "support/log.hpp"
#include "support/paths.hpp"
#include "test_util.hpp"

namespace orvella::testing {

inline PlaylistItem item(std::string fileKey, std::string type = "image", std::string url = "") {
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
    std::filesystem::create_directories(cwd);
    oldCwd = std::filesystem::current_path();
    std::filesystem::current_path(cwd);
    // The home directory is a fallback for the playlist: keep it inside the sandbox.
    if (const char* h = std::getenv("HOME")) oldHome = h;
    ::setenv("HOME", (root + "/home").c_str(), 1);
  }
  void TearDown() override {
    if (oldHome) ::setenv("HOME", oldHome->c_str(), 1);
    std::filesystem::current_path(oldCwd);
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
  std::filesystem::path oldCwd;
  std::optional<std::string> oldHome;
  LogCapture logCapture{root + "/agent.log"};
  Paths paths = Paths::under(root);
};

class Downloads : public Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    dir = root + "/media";
    std::filesystem::create_directories(dir);
  }
  std::string dir;
};

}  // namespace orvella::testing

using namespace orvella;  // NOLINT: test files only
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_http = orvella::testing::LoopbackHttpServer;
using namespace orvella::testing;
